#ifndef BASE_TESTS_TEST_UTIL_H_
#define BASE_TESTS_TEST_UTIL_H_

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base_test {

// Sends this process's later log lines to the debugger only (and closes the files of earlier
// settings): what a test that logged to its own file leaves behind.
void LogOnlyToTheDebugger();

// Folder of the running test program (the helper programs and the test DLL lie beside it).
std::wstring ExeDir();

// Full path of a file beside the test program.
std::wstring BesideExe(const std::wstring& name);

// A fresh folder under the temporary folder, removed with its contents when destroyed.
class ScopedTempDir {
 public:
  ScopedTempDir();
  ~ScopedTempDir();
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring Join(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

bool IsDirectory(const std::wstring& path);
bool IsFile(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);
std::string ReadFileBytes(const std::wstring& path);
// Creation time of a file or folder (0 when it does not exist).
unsigned long long CreationTime(const std::wstring& path);
// Every entry below `root`, relative paths sorted.
std::vector<std::wstring> ListTree(const std::wstring& root);

std::string Narrow(const std::wstring& text);  // UTF-8
std::vector<std::string> SplitLines(const std::string& text);

// Collects what processes of this session write with OutputDebugString while it lives, through the
// system's debug-output buffer (the one that DebugView reads). Only one reader can exist at a time:
// available() is false when another one already runs. With a delay, each message is taken only
// that long after it arrived (every writer waits meanwhile): a debugger that is slow to read.
class DebugOutputMonitor {
 public:
  explicit DebugOutputMonitor(DWORD delay_ms = 0);
  ~DebugOutputMonitor();
  DebugOutputMonitor(const DebugOutputMonitor&) = delete;
  DebugOutputMonitor& operator=(const DebugOutputMonitor&) = delete;

  bool available() const { return available_; }
  // Waits until a message containing `marker` arrives (true) or the timeout passes (false).
  bool WaitFor(const std::string& marker, DWORD timeout_ms = 5000);
  std::vector<std::string> Messages();

 private:
  void Run();

  const DWORD delay_ms_;
  bool available_ = false;
  HANDLE buffer_ready_ = nullptr;
  HANDLE data_ready_ = nullptr;
  HANDLE mapping_ = nullptr;
  const char* view_ = nullptr;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> messages_;
  std::thread reader_;
};

}  // namespace base_test

#endif  // BASE_TESTS_TEST_UTIL_H_
