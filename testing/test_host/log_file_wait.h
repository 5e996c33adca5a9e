// Log files that another process fills: its lines are written by writers of their own, a moment
// after the calls that logged them.
#ifndef TESTING_TEST_HOST_LOG_FILE_WAIT_H_
#define TESTING_TEST_HOST_LOG_FILE_WAIT_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace test_host {

// Waits until none of `files` has changed its size for `quiet`, or `longest` has passed, calling
// `between` (when given, for example to pump messages) every few milliseconds.
void WaitUntilFilesStopGrowing(const std::vector<std::wstring>& files,
                               const std::function<void()>& between = nullptr,
                               std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
                               std::chrono::milliseconds longest = std::chrono::milliseconds(2000));

}  // namespace test_host

#endif  // TESTING_TEST_HOST_LOG_FILE_WAIT_H_
