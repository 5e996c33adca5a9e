/*
 * Helpers for the base tests: the program's folder, a temporary folder that deletes itself, raw
 * file reads and writes, a sorted recursive listing, UTF-8 narrowing, line splitting and a reader
 * of the system debug-output stream. DebugOutputMonitor claims the named buffer and two events
 * that OutputDebugString writers use, copies each message into messages_ on a background thread
 * under lock_, and lets tests poll with WaitFor or take a copy with Messages. If another reader
 * already holds those objects, the monitor stays unavailable and collects nothing.
 */
#include "base/tests/test_util.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/logging.h"

namespace base_test {

std::wstring ExeDir() {
  wchar_t buffer[MAX_PATH * 4] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
  // A failed call returns length 0, giving an empty path.
  std::wstring path(buffer, length);
  // Cuts at the last separator of either kind; with none, npos makes substr return the whole path.
  return path.substr(0, path.find_last_of(L"\\/"));
}

void LogOnlyToTheDebugger() {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_SYSTEM_DEBUG_LOG;
  // The result is ignored: with no file in the settings there is nothing to open.
  logging::InitLogging(settings);
}

std::wstring BesideExe(const std::wstring& name) {
  return ExeDir() + L"\\" + name;
}

namespace {

void RemoveTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..")
        continue;
      const std::wstring child = path + L"\\" + name;
      // Folders are emptied by recursion first, since RemoveDirectoryW removes only an empty
      // folder; read-only is cleared so DeleteFileW can remove a file; failures are ignored.
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(child);
      } else {
        ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(path.c_str());
}

void ListInto(const std::wstring& root, const std::wstring& relative, std::vector<std::wstring>* out) {
  WIN32_FIND_DATAW data;
  const std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
  HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE)
    return;
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..")
      continue;
    // Entries are relative to root and each folder is listed before its contents.
    const std::wstring child = relative.empty() ? name : relative + L"\\" + name;
    out->push_back(child);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
      ListInto(root, child, out);
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

}  // namespace

ScopedTempDir::ScopedTempDir() {
  wchar_t temp[MAX_PATH + 1] = {};
  ::GetTempPathW(MAX_PATH + 1, temp);
  // Shared by every instance in the process, so two folders made in the same tick still get
  // different names.
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const std::wstring candidate = std::wstring(temp) + L"base_tests_" + std::to_wstring(::GetCurrentProcessId()) +
                                   L"_" + std::to_wstring(counter++) + L"_" + std::to_wstring(::GetTickCount());
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = candidate;
      // Long names (never the 8.3 form) so that paths compare as text.
      wchar_t full[MAX_PATH * 4] = {};
      // Returns 0 on failure, which keeps the name as created.
      if (::GetLongPathNameW(path_.c_str(), full, MAX_PATH * 4))
        path_ = full;
      return;
    }
    // Only a name clash retries; any other error leaves path_ empty, and the destructor then
    // deletes nothing.
    if (::GetLastError() != ERROR_ALREADY_EXISTS)
      return;
  }
}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty())
    RemoveTree(path_);
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  // CREATE_ALWAYS has already truncated the file, so empty content needs no write; otherwise every
  // byte must be written.
  const bool ok = bytes.empty() || (::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                                    written == bytes.size());
  ::CloseHandle(file);
  return ok;
}

std::string ReadFileBytes(const std::wstring& path) {
  // Sharing read, write and delete lets a log be read while the logging code still holds it open.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return std::string();
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  // A successful read of zero bytes marks the end of the file.
  while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0)
    bytes.append(buffer, got);
  ::CloseHandle(file);
  return bytes;
}

unsigned long long CreationTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    return 0;
  // FILETIME halves joined into one count of 100-nanosecond intervals; 0 means the attributes
  // could not be read.
  return (static_cast<unsigned long long>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
}

std::vector<std::wstring> ListTree(const std::wstring& root) {
  std::vector<std::wstring> entries;
  ListInto(root, std::wstring(), &entries);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty())
    return std::string();
  // The first call measures the UTF-8 length and the second fills the string of exactly that size.
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], length, nullptr, nullptr);
  return out;
}

// "a\r\n\nb\n" gives "a", "" and "b": a final newline adds no empty line, and a carriage return
// before a newline is dropped.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

DebugOutputMonitor::DebugOutputMonitor(DWORD delay_ms) : delay_ms_(delay_ms) {
  // Auto-reset events; ERROR_ALREADY_EXISTS means another debug-output reader owns the name, so
  // the monitor gives up but keeps the handle for the destructor to close.
  buffer_ready_ = ::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY");
  if (!buffer_ready_ || ::GetLastError() == ERROR_ALREADY_EXISTS)
    return;
  data_ready_ = ::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY");
  if (!data_ready_ || ::GetLastError() == ERROR_ALREADY_EXISTS)
    return;
  mapping_ = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER");
  if (!mapping_ || ::GetLastError() == ERROR_ALREADY_EXISTS)
    return;
  view_ = static_cast<const char*>(::MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 4096));
  if (!view_)
    return;
  available_ = true;
  // The thread starts only after every handle and the view are in place, since Run uses all of
  // them.
  reader_ = std::thread([this] { Run(); });
}

DebugOutputMonitor::~DebugOutputMonitor() {
  // Run checks stop_ after each wait of at most 20 ms, so the join finishes soon after.
  stop_ = true;
  if (reader_.joinable())
    reader_.join();
  if (view_)
    ::UnmapViewOfFile(view_);
  for (HANDLE handle : {mapping_, data_ready_}) {
    if (handle)
      ::CloseHandle(handle);
  }
  if (buffer_ready_) {
    // A writer in another process that found the buffer just before it closed waits for this
    // event (for seconds): release it; its text then goes nowhere.
    if (available_)
      ::SetEvent(buffer_ready_);
    ::CloseHandle(buffer_ready_);
  }
}

void DebugOutputMonitor::Run() {
  // Layout of the buffer: the writer's process id, then its NUL-terminated text.
  ::SetEvent(buffer_ready_);
  while (!stop_) {
    if (::WaitForSingleObject(data_ready_, 20) != WAIT_OBJECT_0)
      continue;
    // strnlen bounds the text to the mapped 4096 bytes even if a writer left no terminator.
    std::string text(view_ + sizeof(DWORD), strnlen(view_ + sizeof(DWORD), 4096 - sizeof(DWORD)));
    {
      std::lock_guard<std::mutex> lock(lock_);
      messages_.push_back(text);
    }
    // An optional pause keeps the buffer busy longer before a writer may fill it again.
    if (delay_ms_ > 0)
      ::Sleep(delay_ms_);
    ::SetEvent(buffer_ready_);
  }
}

bool DebugOutputMonitor::WaitFor(const std::string& marker, DWORD timeout_ms) {
  // Scans every collected message each 10 ms; false comes only after a full scan past the
  // deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      for (const std::string& message : messages_) {
        if (message.find(marker) != std::string::npos)
          return true;
      }
    }
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    ::Sleep(10);
  }
}

std::vector<std::string> DebugOutputMonitor::Messages() {
  std::lock_guard<std::mutex> lock(lock_);
  // A copy taken under the lock, so the caller can iterate while the reader keeps appending.
  return messages_;
}

}  // namespace base_test
