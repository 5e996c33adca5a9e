/*
 * Reads the system clock as 100-nanosecond ticks since 1601 and returns them as a microsecond
 * Time.
 */
#include "base/time/time.h"

#include <windows.h>

namespace base {

Time Time::Now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);  // 100-nanosecond intervals since 1601-01-01 UTC
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  // Division truncates: 12345678 ticks become 1234567 microseconds.
  return Time(static_cast<int64_t>(ticks / 10));
}

}  // namespace base
