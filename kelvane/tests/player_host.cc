#include "kelvane/tests/player_host.h"

#include <shlobj.h>

#include <cwchar>
#include <ctime>
#include <vector>

namespace kelvane_test {

namespace {

constexpr wchar_t kHostClass[] = L"KelvaneTestHostWindow";
constexpr UINT kPauseMessage = WM_APP + 40;
constexpr UINT kDestroyMessage = WM_APP + 41;

LRESULT CALLBACK HostWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

HostWindow::HostWindow() {
  ready_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  resume_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  thread_ = std::thread([this]() { Run(); });
  ::WaitForSingleObject(ready_, 10000);
}

HostWindow::~HostWindow() {
  Resume();
  if (thread_id_) ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  if (thread_.joinable()) thread_.join();
  ::CloseHandle(ready_);
  ::CloseHandle(resume_);
}

void HostWindow::Run() {
  thread_id_ = ::GetCurrentThreadId();
  WNDCLASSW wc = {};
  wc.lpfnWndProc = HostWindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kHostClass;
  ::RegisterClassW(&wc);  // a second host window finds it registered
  hwnd_ = ::CreateWindowExW(0, kHostClass, L"kelvane test host",
                            WS_OVERLAPPEDWINDOW | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 1280, 800,
                            nullptr, nullptr, wc.hInstance, nullptr);
  ::SetEvent(ready_);

  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == kPauseMessage) {
      ::SetEvent(ready_);
      ::WaitForSingleObject(resume_, INFINITE);
      continue;
    }
    if (msg.hwnd == nullptr && msg.message == kDestroyMessage) {
      if (hwnd_) ::DestroyWindow(hwnd_);
      ::SetEvent(ready_);
      continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (::IsWindow(hwnd_)) ::DestroyWindow(hwnd_);
}

void HostWindow::Pause() {
  ::PostThreadMessageW(thread_id_, kPauseMessage, 0, 0);
  ::WaitForSingleObject(ready_, 10000);
}

void HostWindow::Resume() {
  ::SetEvent(resume_);
}

void HostWindow::Destroy() {
  ::PostThreadMessageW(thread_id_, kDestroyMessage, 0, 0);
  ::WaitForSingleObject(ready_, 10000);
}

// ---- PlayerProcess ------------------------------------------------------------------------------

PlayerProcess::~PlayerProcess() {
  if (process_) {
    if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(process_, 1);
      ::WaitForSingleObject(process_, 5000);
    }
    ::CloseHandle(process_);
  }
}

bool PlayerProcess::Start(const std::wstring& executable, const std::wstring& arguments,
                          const std::wstring& stderr_file) {
  stderr_file_ = stderr_file;
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE err = ::CreateFileW(stderr_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (err == INVALID_HANDLE_VALUE) return false;

  std::wstring command_line = L"\"" + executable + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
  buffer.push_back(L'\0');

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = err;
  startup.hStdError = err;
  PROCESS_INFORMATION info = {};
  const BOOL ok = ::CreateProcessW(executable.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0,
                                   nullptr, nullptr, &startup, &info);
  ::CloseHandle(err);
  if (!ok) return false;
  ::CloseHandle(info.hThread);
  process_ = info.hProcess;
  pid_ = info.dwProcessId;
  return true;
}

bool PlayerProcess::Wait(std::chrono::milliseconds timeout, DWORD* exit_code) {
  if (!process_) return false;
  if (::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return false;
  }
  DWORD code = 0;
  ::GetExitCodeProcess(process_, &code);
  if (exit_code) *exit_code = code;
  return true;
}

bool PlayerProcess::running() const {
  return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

std::string PlayerProcess::Stderr() const {
  std::string text;
  HANDLE file = ::CreateFileW(stderr_file_.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
  ::CloseHandle(file);
  return text;
}

// ---- Folders ------------------------------------------------------------------------------------

std::wstring AppDataFolder() {
  wchar_t path[MAX_PATH] = {};
  ::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path);
  return path;
}

std::wstring TodayLogFolder() {
  const std::time_t now = std::time(nullptr);
  std::tm local = {};
  localtime_s(&local, &now);
  wchar_t day[64] = {};
  std::wcsftime(day, 64, L"%Y_%m_%d", &local);
  return AppDataFolder() + L"\\OrvoVurazEroz\\log\\" + day;
}

std::wstring DataFolder() {
  return AppDataFolder() + L"\\OrvoVurazEroz\\data";
}

std::wstring MakeTempFolder(const std::wstring& prefix) {
  static int counter = 0;
  wchar_t temp[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, temp);
  std::wstring dir;
  do {
    dir = std::wstring(temp) + prefix + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
          std::to_wstring(++counter);
  } while (!::CreateDirectoryW(dir.c_str(), nullptr));
  return dir;
}

void RemoveFolder(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveFolder(path);
      } else {
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(dir.c_str());
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n,
                        nullptr, nullptr);
  return out;
}

namespace {
struct FindRequest {
  DWORD pid;
  const wchar_t* class_name;
  const wchar_t* title;
  HWND found;
};
BOOL CALLBACK FindWindowOfProcess(HWND hwnd, LPARAM lparam) {
  auto* request = reinterpret_cast<FindRequest*>(lparam);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  if (pid != request->pid) return TRUE;
  wchar_t text[256] = {};
  if (request->title) {
    ::GetWindowTextW(hwnd, text, 256);
    if (std::wcscmp(text, request->title) != 0) return TRUE;
  }
  if (request->class_name) {
    ::GetClassNameW(hwnd, text, 256);
    if (std::wcscmp(text, request->class_name) != 0) return TRUE;
  }
  request->found = hwnd;
  return FALSE;
}
}  // namespace

HWND FindProcessWindow(DWORD pid, const wchar_t* class_name, const wchar_t* title) {
  FindRequest request = {pid, class_name, title, nullptr};
  ::EnumWindows(FindWindowOfProcess, reinterpret_cast<LPARAM>(&request));
  return request.found;
}

}  // namespace kelvane_test
