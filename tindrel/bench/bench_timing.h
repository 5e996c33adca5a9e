// The clock and the statistics of tindrel's benchmarks.
#ifndef TINDREL_BENCH_BENCH_TIMING_H_
#define TINDREL_BENCH_BENCH_TIMING_H_

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tindrel_bench {

inline LONGLONG Now() {
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return now.QuadPart;
}

inline double Micros(LONGLONG ticks) {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(frequency);
}

// The value below which a share `p` (0 to 1) of the values lie; 0 for none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

}  // namespace tindrel_bench

#endif  // TINDREL_BENCH_BENCH_TIMING_H_
