/*
 * Builds the frames for the pipe benchmarks, times how fast the host reads them, and sets the
 * blocking WriteFile loop as the reference rate. MeasureFramesPerSecond starts a reader thread on
 * the host and then runs the producer on the calling thread. The rate covers the span from just
 * before the thread starts until the reader has taken the last frame. RawWriteFileRate connects
 * these over one fresh pipe and keeps the best of several rounds.
 */
#include "testing/test_host/pipe_bench.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ipc/ipc_message.h"
#include "ipc/process_packet.h"

namespace test_host {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Frames PipeBenchFrames(size_t count) {
  Frames frames;
  frames.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // The payload size is 16 + (i·37) mod 480: i=0 gives 16, i=1 gives 53, and i=13 gives 17, so
    // sizes run from 16 to 495. Each payload is filled with the low byte of i.
    std::vector<char> payload(16 + (i * 37) % 480, static_cast<char>(i));
    frames.push_back(
        ipc::BuildFrame(ipc::EncodeRecord(ipc::ProcessPacket(ipc::Command::VideoPosition, payload))));
  }
  return frames;
}

double AverageFrameSize(const Frames& frames) {
  size_t bytes = 0;
  for (const auto& frame : frames) bytes += frame.size();
  // An empty set returns 0 instead of dividing by zero.
  return frames.empty() ? 0.0 : static_cast<double>(bytes) / frames.size();
}

double MeasureFramesPerSecond(HostPipe& host, size_t frames, const std::function<void()>& produce) {
  std::atomic<bool> reader_ok{true};
  const auto start = Clock::now();
  std::thread reader([&] {
    std::vector<char> body;
    for (size_t i = 0; i < frames; ++i) {
      // Each read may wait 30 s. The first failed read stops the reader, and the whole run then
      // reports 0.
      if (host.ReadFrame(body, 30s) != ReadStatus::kOk) {
        reader_ok = false;
        return;
      }
    }
  });
  produce();
  // The join must come before the elapsed time and `reader_ok` are read, so that both cover the
  // last frame.
  reader.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return reader_ok ? frames / seconds : 0.0;
}

double BestOf(int rounds, const std::function<double()>& run) {
  double best = 0;
  // `best` starts at 0, so a failed run that returns 0 never wins, and zero rounds also give 0.
  for (int i = 0; i < rounds; ++i) best = std::max(best, run());
  return best;
}

double RawWriteFileRate(const Frames& frames, int rounds) {
  const std::string name = UniquePipeName("kv-raw-writefile");
  HostPipe host;
  if (!host.Create(name)) return 0.0;
  HANDLE raw = ::CreateFileA(PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return 0.0;
  double rate = 0.0;
  if (host.WaitForClient()) {
    rate = BestOf(rounds, [&] {
      return MeasureFramesPerSecond(host, frames.size(), [&] {
        for (const auto& frame : frames) {
          DWORD written = 0;
          ::WriteFile(raw, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr);
        }
      });
    });
  }
  ::CloseHandle(raw);
  return rate;
}

}  // namespace test_host
