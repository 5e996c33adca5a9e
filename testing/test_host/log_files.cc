/*
 * Waits on log files that another process writes, by polling their sizes through
 * GetFileAttributesExW, and holds the lock handle that logging::OpenLogFileLock returns. Both wait
 * functions call `between` and then sleep 5 ms on each turn, and both measure time on the steady
 * clock. HeldLogFileLock takes the lock once, without waiting, when it is constructed, and gives
 * it up before it closes the handle.
 */
#include "testing/test_host/log_files.h"

#include <windows.h>

#include <cstdint>
#include <thread>

#include "base/logging.h"

namespace test_host {

uint64_t FileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // The two 32-bit halves join into one size: a high part of 1 and a low part of 5 give
  // 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void WaitUntilFilesStopGrowing(const std::vector<std::wstring>& files, const std::function<void()>& between,
                               std::chrono::milliseconds quiet, std::chrono::milliseconds longest) {
  auto sizes = [&] {
    std::vector<uint64_t> all;
    for (const std::wstring& file : files) all.push_back(FileSize(file));
    return all;
  };
  const auto start = std::chrono::steady_clock::now();
  auto quiet_since = start;
  std::vector<uint64_t> last = sizes();
  for (;;) {
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto now = std::chrono::steady_clock::now();
    std::vector<uint64_t> current = sizes();
    // Any change in any file restarts the quiet spell, whether the file grew, shrank or
    // disappeared.
    if (current != last) {
      last.swap(current);
      quiet_since = now;
    }
    // This test runs only after at least one 5 ms sleep, so even a `quiet` of 0 polls the files
    // once.
    if (now - quiet_since >= quiet || now - start >= longest) return;
  }
}

bool WaitUntilAFileGrows(const std::vector<std::pair<std::wstring, uint64_t>>& files,
                         const std::function<void()>& between, std::chrono::milliseconds longest) {
  auto grown = [&] {
    for (const auto& file : files) {
      if (FileSize(file.first) > file.second) return true;
    }
    return false;
  };
  const auto start = std::chrono::steady_clock::now();
  // Growth is checked before the deadline, so a file that has already grown returns true without
  // calling `between`.
  while (!grown()) {
    if (std::chrono::steady_clock::now() - start >= longest) return false;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

HeldLogFileLock::HeldLogFileLock(const std::wstring& log_file)
    : lock_(static_cast<HANDLE>(logging::OpenLogFileLock(log_file))),
      held_(lock_ && WaitForSingleObject(lock_, 0) == WAIT_OBJECT_0) {}

HeldLogFileLock::~HeldLogFileLock() {
  Release();
  // Release runs first because ReleaseMutex needs the handle to still be open.
  if (lock_) CloseHandle(lock_);
}

void HeldLogFileLock::Release() {
  if (held_) ReleaseMutex(lock_);
  held_ = false;
}

}  // namespace test_host
