#include "base/time/time.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

int64_t SystemMillisecondsSince1601() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return static_cast<int64_t>(((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) / 10000);
}

// Whole milliseconds since 1601-01-01 UTC, as the live-broadcast mix name uses them.
TEST(TimeTest, MillisecondsSinceWindowsEpoch) {
  for (int i = 0; i < 100; ++i) {
    const int64_t before = SystemMillisecondsSince1601();
    const int64_t now = base::Time::Now().ToDeltaSinceWindowsEpoch().InMilliseconds();
    const int64_t after = SystemMillisecondsSince1601();
    ASSERT_GE(now, before);
    ASSERT_LE(now, after);
  }
  // Sanity: some time after 2020-01-01 (13222310400000 ms after 1601-01-01).
  EXPECT_GT(base::Time::Now().ToDeltaSinceWindowsEpoch().InMilliseconds(), 13222310400000);
  EXPECT_EQ(base::TimeDelta().InMilliseconds(), 0);
}

}  // namespace
