/*
 * Gives player tests a host. HostWindow owns a thread that registers the window class, creates a
 * visible top-level window and pumps its messages, and the constructor blocks on ready_ until that
 * window exists. Pause, Destroy and the destructor reach that thread through thread messages and
 * two auto-reset events: ready_ answers each request, and resume_ releases a pause. Free functions
 * build the per-user folder paths, make and delete scratch folders, convert UTF-16 to UTF-8, and
 * find a top-level window owned by a given process.
 */
#include "kelvane/tests/player_host.h"

#include <shlobj.h>

#include <cwchar>
#include <ctime>

namespace kelvane_test {

namespace {

constexpr wchar_t kHostClass[] = L"KelvaneTestHostWindow";
constexpr UINT kPauseMessage = WM_APP + 40;
constexpr UINT kDestroyMessage = WM_APP + 41;

// Pause and destroy requests arrive as thread messages, so the window itself needs only default
// handling.
LRESULT CALLBACK HostWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

// Both events are auto-reset, so each SetEvent releases one wait. That lets ready_ serve for
// startup and again for every later request. The wait gives up after ten seconds rather than
// hanging a test.
HostWindow::HostWindow() {
  ready_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  resume_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  thread_ = std::thread([this]() { Run(); });
  ::WaitForSingleObject(ready_, 10000);
}

// Resume comes first so that a paused thread leaves its wait and can read WM_QUIT. The join then
// waits for Run to return.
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
    // Messages posted with PostThreadMessageW carry no window, so DispatchMessageW would deliver
    // them nowhere; they are caught here instead.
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
  // Destroy may already have destroyed the window, hence the IsWindow check.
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

// The counter is shared by every call in the process. A name that already exists makes
// CreateDirectoryW fail, so the loop tries the next number; with prefix "run" in process 1234 the
// first try is <temp>run-1234-1.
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

// Works depth-first: files are deleted and subfolders emptied by recursion before the folder
// itself is removed. "." and ".." are skipped, or the recursion would never end.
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

// Converts in two passes: the first call only measures the UTF-8 length and the second fills a
// string of that size, so L"é" gives 2 bytes. Empty input returns early, since a zero-length
// conversion reports failure.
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
// EnumWindows calls this once per top-level window. TRUE continues and FALSE stops at the first
// window whose process, title and class all match. A null title or class matches any window, and
// each text is read into 256 wide chars.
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
