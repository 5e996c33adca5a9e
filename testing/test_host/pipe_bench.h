// Shared pieces of the pipe benchmarks: the frames they write, an end-to-end rate measured at the
// host's reader, and the plain blocking WriteFile loop every figure is compared with.
#ifndef TESTING_TEST_HOST_PIPE_BENCH_H_
#define TESTING_TEST_HOST_PIPE_BENCH_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "testing/test_host/host_pipe.h"

namespace test_host {

using Frames = std::vector<std::vector<char>>;

// `count` video-position packets with payloads of 16 to 495 bytes, framed.
Frames PipeBenchFrames(size_t count);

// Average size of a frame, header included.
double AverageFrameSize(const Frames& frames);

// Runs `produce` while the host reads `frames` frames from its pipe; frames per second from the
// start of `produce` until the last frame was read, or 0 when the host's read failed.
double MeasureFramesPerSecond(HostPipe& host, size_t frames, const std::function<void()>& produce);

// The best of `rounds` runs.
double BestOf(int rounds, const std::function<double()>& run);

// The reference loop: one thread writing `frames` with blocking WriteFile on a client handle of a
// pipe served by a fresh host. Best of `rounds` runs; 0 when the pipe could not be set up.
double RawWriteFileRate(const Frames& frames, int rounds);

}  // namespace test_host

#endif  // TESTING_TEST_HOST_PIPE_BENCH_H_
