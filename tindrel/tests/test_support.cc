#include "tindrel/tests/test_support.h"

#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "testing/test_host/log_files.h"

namespace tindrel_test {

void PumpMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

bool WaitFor(const std::function<bool()>& done, DWORD timeout_ms) {
  const ULONGLONG start = ::GetTickCount64();
  for (;;) {
    PumpMessages();
    if (done()) return true;
    if (::GetTickCount64() - start > timeout_ms) return done();
    ::Sleep(2);
  }
}

void PumpFor(DWORD ms) {
  const ULONGLONG start = ::GetTickCount64();
  while (::GetTickCount64() - start < ms) {
    PumpMessages();
    ::Sleep(2);
  }
  PumpMessages();
}

int ThreadCount() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD pid = ::GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

int WaitForThreadCount(int expected, DWORD timeout_ms) {
  int count = ThreadCount();
  WaitFor([&] { return (count = ThreadCount()) <= expected; }, timeout_ms);
  return count;
}

std::wstring ExeFolder() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

SYSTEMTIME Today() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return now;
}

LogTail::LogTail(const std::wstring& file_name, DaySource today) : file_name_(file_name), today_(today) {}

std::wstring LogTail::PathOf(const SYSTEMTIME& day, int days_back) const {
  SYSTEMTIME date = day;
  if (days_back != 0) {
    FILETIME time;
    ::SystemTimeToFileTime(&day, &time);
    ULARGE_INTEGER ticks;
    ticks.LowPart = time.dwLowDateTime;
    ticks.HighPart = time.dwHighDateTime;
    ticks.QuadPart -= static_cast<ULONGLONG>(days_back) * 24 * 3600 * 10000000ULL;
    time.dwLowDateTime = ticks.LowPart;
    time.dwHighDateTime = ticks.HighPart;
    ::FileTimeToSystemTime(&time, &date);
  }
  wchar_t app_data[MAX_PATH] = {};
  ::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, app_data);
  wchar_t folder[16];
  std::swprintf(folder, 16, L"%04u_%02u_%02u", date.wYear, date.wMonth, date.wDay);
  return std::wstring(app_data) + L"\\OrvoVurazEroz\\log\\" + folder + L"\\" + file_name_;
}

std::wstring LogTail::path() const {
  return PathOf(today_(), 0);
}

namespace {

std::string ReadFrom(const std::wstring& path, uint64_t offset, uint64_t* end) {
  std::string out;
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    if (end) *end = 0;
    return out;
  }
  LARGE_INTEGER size = {};
  ::GetFileSizeEx(file, &size);
  if (end) *end = static_cast<uint64_t>(size.QuadPart);
  if (static_cast<uint64_t>(size.QuadPart) > offset) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    ::SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
    out.resize(static_cast<size_t>(size.QuadPart - offset));
    DWORD got = 0;
    ::ReadFile(file, &out[0], static_cast<DWORD>(out.size()), &got, nullptr);
    out.resize(got);
  }
  ::CloseHandle(file);
  return out;
}

}  // namespace

void LogTail::Mark() {
  const SYSTEMTIME today = today_();
  test_host::WaitUntilFilesStopGrowing({PathOf(today, 1), PathOf(today, 0)}, &PumpMessages);
  marks_.clear();
  for (int days_back : {1, 0}) {
    uint64_t end = 0;
    std::wstring file = PathOf(today, days_back);
    ReadFrom(file, UINT64_MAX, &end);
    marks_.emplace_back(file, end);
  }
}

std::string LogTail::Read() const {
  // Each marked file from its mark; a day that began after the mark: its file is new, read from
  // its start.
  std::vector<std::pair<std::wstring, uint64_t>> from = marks_;
  const std::wstring now = path();
  if (std::none_of(marks_.begin(), marks_.end(),
                   [&](const std::pair<std::wstring, uint64_t>& mark) { return mark.first == now; })) {
    from.emplace_back(now, 0);
  }
  std::vector<std::wstring> files;
  for (const auto& file : from) files.push_back(file.first);
  // The library's writers take a moment to start: the first line since the mark, then the rest.
  test_host::WaitUntilAFileGrows(from, &PumpMessages);
  test_host::WaitUntilFilesStopGrowing(files, &PumpMessages);
  std::string text;
  for (const auto& file : from) text += ReadFrom(file.first, file.second, nullptr);
  return text;
}

std::vector<std::string> LogTail::Lines(const std::string& text) const {
  std::vector<std::string> lines;
  std::istringstream in(Read());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

bool LogTail::WaitFor(const std::string& text, size_t times, DWORD timeout_ms) const {
  return tindrel_test::WaitFor([&] { return Count(text) >= times; }, timeout_ms);
}

void InjectKey(WORD vk, WORD scan, bool up, bool extended) {
  INPUT input = {};
  input.type = INPUT_KEYBOARD;
  input.ki.wVk = vk;
  input.ki.wScan = scan;
  input.ki.dwFlags = (up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
  ::SendInput(1, &input, sizeof(input));
}

void TapKey(WORD vk, WORD scan, bool extended) {
  InjectKey(vk, scan, false, extended);
  InjectKey(vk, scan, true, extended);
}

int CursorCounter() {
  int shown = ::ShowCursor(TRUE);
  ::ShowCursor(FALSE);
  return shown - 1;
}

void SetCursorCounter(int value) {
  int counter = CursorCounter();
  while (counter < value) counter = ::ShowCursor(TRUE);
  while (counter > value) counter = ::ShowCursor(FALSE);
}

HookThread::Task::Task(std::function<int()> fn) : fn_(std::move(fn)) {
  done_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HookThread::Task::~Task() {
  ::CloseHandle(done_);
}

bool HookThread::Task::Wait(DWORD timeout_ms) {
  return WaitFor([this] { return ::WaitForSingleObject(done_, 0) == WAIT_OBJECT_0; }, timeout_ms);
}

HookThread::HookThread() {
  ready_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread([this] { Loop(); });
  ::WaitForSingleObject(ready_, INFINITE);
}

HookThread::~HookThread() {
  ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
  thread_.join();
  ::CloseHandle(ready_);
}

int HookThread::Run(const std::function<int()>& task) {
  std::shared_ptr<Task> posted = Post(task);
  posted->Wait();
  return posted->result();
}

std::shared_ptr<HookThread::Task> HookThread::Post(const std::function<int()>& task) {
  auto posted = std::make_shared<Task>(task);
  // The thread keeps the task alive until it has run it.
  auto* held = new std::shared_ptr<Task>(posted);
  ::PostThreadMessageW(thread_id_, WM_APP, 0, reinterpret_cast<LPARAM>(held));
  return posted;
}

void HookThread::Loop() {
  MSG msg;
  ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  thread_id_ = ::GetCurrentThreadId();
  ::SetEvent(ready_);
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (msg.hwnd == nullptr && msg.message == WM_APP) {
      std::unique_ptr<std::shared_ptr<Task>> held(reinterpret_cast<std::shared_ptr<Task>*>(msg.lParam));
      Task& task = **held;
      task.result_ = task.fn_();
      ::SetEvent(task.done_);
      continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace tindrel_test
