// Packets per second through the endpoint's Send, from 1 and from 8 threads, against a plain blocking
// WriteFile loop writing the same frames, all on one pipe served by the test host, which reads and
// counts every frame. Each figure is end to end: from the first write until the host has read the
// last frame (and, for Send, every completion has run). Best of three runs each.
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/async_pipe.h"
#include "ipc/end_point.h"
#include "ipc/ipc_message.h"
#include "ipc/process_packet.h"
#include "testing/test_host/host_pipe.h"
#include "testing/test_host/pipe_bench.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kFrames = 40000;
constexpr int kThreads = 8;
constexpr int kRounds = 3;

double Measure(test_host::HostPipe& host, const std::function<void()>& write_all) {
  return test_host::MeasureFramesPerSecond(host, kFrames, write_all);
}

double Best(const std::function<double()>& run) {
  return test_host::BestOf(kRounds, run);
}

// Splits the frames into kThreads interleaved shares and runs `write_share(t)` on kThreads threads.
void OnThreads(const std::function<void(int)>& write_share) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(write_share, t);
  for (std::thread& thread : threads) thread.join();
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main() {
  const test_host::Frames frames = test_host::PipeBenchFrames(kFrames);
  size_t bytes = 0;
  for (const auto& frame : frames) bytes += frame.size();
  const std::string name = test_host::UniquePipeName("kv-ipc-bench");

  test_host::HostPipe host;
  if (!host.Create(name)) {
    std::fprintf(stderr, "cannot create the pipe: %lu\n", host.last_error());
    return 1;
  }

  // --- Plain blocking WriteFile on a client handle of the pipe ---------------------------------------
  HANDLE raw = CreateFileA(test_host::PipePath(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (raw == INVALID_HANDLE_VALUE || !host.WaitForClient()) {
    std::fprintf(stderr, "raw client failed: %lu\n", GetLastError());
    return 1;
  }
  auto raw_write = [&](const std::vector<char>& frame) {
    DWORD written = 0;
    return WriteFile(raw, frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr) &&
           written == frame.size();
  };
  const double raw_1 = Best([&] {
    return Measure(host, [&] {
      for (const auto& frame : frames) raw_write(frame);
    });
  });
  std::mutex raw_lock;  // frames from several threads must not interleave
  const double raw_8 = Best([&] {
    return Measure(host, [&] {
      OnThreads([&](int t) {
        for (size_t i = t; i < kFrames; i += kThreads) {
          std::lock_guard<std::mutex> lock(raw_lock);
          raw_write(frames[i]);
        }
      });
    });
  });
  CloseHandle(raw);
  host.Disconnect();

  // --- The endpoint on the same pipe -------------------------------------------------------------------
  auto service = std::make_shared<ipc::AsyncPipe>();
  service->Start();
  auto endpoint = std::shared_ptr<ipc::EndPoint>(new ipc::EndPoint(service->GetIoContext(), name));
  std::future<bool> connected = std::async(std::launch::async, [&] { return host.WaitForClient(); });
  std::this_thread::sleep_for(100ms);  // the host listens again before the endpoint opens
  std::atomic<int> pipe_errors{0};
  asio::post(service->GetIoContext(), [endpoint, &pipe_errors] {
    endpoint->Open([&pipe_errors](const std::error_code&) { ++pipe_errors; }, [](const char*, size_t) {});
  });
  if (!connected.get() || !host.ReadAndCheckHello().ok || !host.SendHello() ||
      !WaitUntil([&] { return endpoint->CanSend(); }, 10s)) {
    std::fprintf(stderr, "endpoint handshake failed\n");
    return 1;
  }

  auto completed = std::make_shared<std::atomic<size_t>>(0);
  auto send = [&](const std::vector<char>& frame) {
    endpoint->Send(std::vector<char>(frame), [completed](const std::error_code&, size_t) { ++*completed; });
  };
  auto all_completed = [&] { return WaitUntil([&] { return *completed == kFrames; }, 30s); };
  const double ep_1 = Best([&] {
    *completed = 0;
    return Measure(host, [&] {
      for (const auto& frame : frames) send(frame);
      all_completed();
    });
  });
  const double ep_8 = Best([&] {
    *completed = 0;
    return Measure(host, [&] {
      OnThreads([&](int t) {
        for (size_t i = t; i < kFrames; i += kThreads) send(frames[i]);
      });
      all_completed();
    });
  });

  std::printf("%zu frames per run, %.0f bytes each on average, best of %d runs, one pipe\n", kFrames,
              static_cast<double>(bytes) / kFrames, kRounds);
  std::printf("  %-44s %10.0f packets/s\n", "raw blocking WriteFile, 1 thread", raw_1);
  std::printf("  %-44s %10.0f packets/s   ratio %.2fx\n", "endpoint Send, 1 thread", ep_1, ep_1 / raw_1);
  std::printf("  %-44s %10.0f packets/s\n", "raw blocking WriteFile, 8 threads (locked)", raw_8);
  std::printf("  %-44s %10.0f packets/s   ratio %.2fx\n", "endpoint Send, 8 threads", ep_8, ep_8 / raw_8);
  std::printf("  %-44s %10.2fx\n", "endpoint 8 threads vs raw 1 thread", ep_8 / raw_1);

  host.Close();
  WaitUntil([&] { return pipe_errors.load() != 0; }, 5s);
  service->Stop();
  return 0;
}
