#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <cstdint>

namespace base {

class Time;

// A span of time, held in microseconds.
class TimeDelta {
 public:
  constexpr TimeDelta() = default;

  // Whole milliseconds, truncated toward zero.
  constexpr int64_t InMilliseconds() const { return microseconds_ / 1000; }

 private:
  friend class Time;
  constexpr explicit TimeDelta(int64_t microseconds) : microseconds_(microseconds) {}

  int64_t microseconds_ = 0;
};

// A point on the wall clock (UTC), held in microseconds since 1601-01-01 00:00:00 UTC, the
// Windows epoch.
class Time {
 public:
  constexpr Time() = default;

  static Time Now();

  constexpr TimeDelta ToDeltaSinceWindowsEpoch() const { return TimeDelta(microseconds_); }

 private:
  constexpr explicit Time(int64_t microseconds) : microseconds_(microseconds) {}

  int64_t microseconds_ = 0;
};

}  // namespace base

#endif  // BASE_TIME_TIME_H_
