// Log files that another process fills: its lines are written by writers of their own, a moment
// after the calls that logged them, each under the file's system-wide lock.
#ifndef TESTING_TEST_HOST_LOG_FILES_H_
#define TESTING_TEST_HOST_LOG_FILES_H_

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_host {

// The size of `path` in bytes; 0 when it does not exist.
uint64_t FileSize(const std::wstring& path);

// Waits until none of `files` has changed its size for `quiet`, or `longest` has passed, calling
// `between` (when given, for example to pump messages) every few milliseconds.
void WaitUntilFilesStopGrowing(const std::vector<std::wstring>& files,
                               const std::function<void()>& between = nullptr,
                               std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
                               std::chrono::milliseconds longest = std::chrono::milliseconds(2000));

// Waits until one of `files` is longer than the size given with it (a file that does not exist is
// 0 long), or `longest` has passed, calling `between` as above. The first line written after a mark
// can take longer to come than WaitUntilFilesStopGrowing's quiet spell on a slow machine: waiting
// for it first, and then for quiet, reads every line of a burst. True when a file grew.
bool WaitUntilAFileGrows(const std::vector<std::pair<std::wstring, uint64_t>>& files,
                         const std::function<void()>& between = nullptr,
                         std::chrono::milliseconds longest = std::chrono::milliseconds(2000));

// Holds the lock that every process appending to a log file takes for each line (as a process that
// hung while writing one would), from construction until Release or destruction.
class HeldLogFileLock {
 public:
  explicit HeldLogFileLock(const std::wstring& log_file);
  ~HeldLogFileLock();
  HeldLogFileLock(const HeldLogFileLock&) = delete;
  HeldLogFileLock& operator=(const HeldLogFileLock&) = delete;

  bool held() const { return held_; }
  // Must run on the thread that made the object.
  void Release();

 private:
  HANDLE lock_ = nullptr;
  bool held_ = false;
};

}  // namespace test_host

#endif  // TESTING_TEST_HOST_LOG_FILES_H_
