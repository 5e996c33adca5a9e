// Events per second from the media library's callback threads to the host's reader through
// kelvane.exe, against a plain blocking WriteFile loop on a pipe served the same way (the pipe
// benchmark's raw loop, testing/test_host/pipe_bench.h, run here again so that both figures come
// from the same machine and the same moment).
//
// The events are frame-rate reports: the stand-in media library calls kelvane's registered
// callback from 1 or 4 threads of its own, kelvane encodes each report and writes it to the pipe,
// and the host reads every frame. Each figure is end to end: from the request to fire until the
// host has read the last frame. The raw loop is measured twice: with the pipe benchmark's frames
// (16 to 495 payload bytes) and with frames of the size kelvane writes for a frame rate. Best of
// three runs each.
//
// Run it under Wine with a display (the player window needs a parent window), for example:
//   testing/wine/wine-session.sh start build/win64/wine
//   build/win64/wine-run.sh build/win64/kelvane/bench/kelvane_bench.exe
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_message.h"
#include "ipc/process_packet.h"
#include "kelvane/launch_config.h"
#include "kelvane/player_payloads.h"
#include "kelvane/tests/launch_record.h"
#include "kelvane/tests/player_host.h"
#include "stand_in_control.h"
#include "testing/test_host/child_process.h"
#include "testing/test_host/host_pipe.h"
#include "testing/test_host/pipe_bench.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kEvents = 40000;
constexpr int kRounds = 3;
constexpr int32_t kMarkerFps = 7777777;

std::vector<char> FpsFrame(int32_t fps) {
  orvo::FpsPayload payload;
  payload.fps = fps;
  return ipc::BuildFrame(
      ipc::EncodeRecord(ipc::ProcessPacket(ipc::Command::Fps, ipc::EncodeRecord(payload))));
}

// Frames as kelvane writes them for the frame rates 0, 1, 2...
test_host::Frames FpsFrames() {
  test_host::Frames frames;
  frames.reserve(kEvents);
  for (size_t i = 0; i < kEvents; ++i) frames.push_back(FpsFrame(static_cast<int32_t>(i)));
  return frames;
}

double Measure(test_host::HostPipe& host, const std::function<void()>& produce) {
  return test_host::MeasureFramesPerSecond(host, kEvents, produce);
}

double Best(const std::function<double()>& run) {
  return test_host::BestOf(kRounds, run);
}

// kelvane.exe in a running game, with the stand-in media library.
class Game {
 public:
  bool Start() {
    control_.ExportToProcess();
    folder_ = kelvane_test::MakeTempFolder(L"kelvane-bench");
    if (!standin::LayOutProgramFolder(folder_, standin::ToWindowsPath(KELVANE_EXE),
                                      standin::ToWindowsPath(ORVOSDK_STAND_IN),
                                      standin::ToWindowsPath(DRAVIK_STAND_IN))) {
      return Fail("cannot lay out the program folder");
    }
    const std::string pipe = test_host::UniquePipeName("kv-kelvane-bench");
    if (!host_.Create(pipe)) return Fail("cannot create the pipe");

    LaunchConfig config;
    config.parent_window = static_cast<int64_t>(reinterpret_cast<intptr_t>(window_.hwnd()));
    config.width = 640;
    config.height = 360;
    config.dpi_scale = 1;
    config.pipe_name = pipe;
    config.uid = 1;
    config.room_id = "bench-room";
    config.game_id = "bench-game";
    const std::string arg =
        kelvane_test::Base64Encode(kelvane_test::EncodeLaunchConfig(config));
    // Its log lines on standard error are captured, not mixed into the figures.
    test_host::ChildProcess::Options capture;
    capture.capture_output = true;
    if (!player_.Start(folder_ + L"\\kelvane.exe", L"--arg=" + std::wstring(arg.begin(), arg.end()),
                       capture)) {
      return Fail("cannot start kelvane.exe");
    }
    if (!host_.WaitForClient() || !host_.ReadAndCheckHello().ok || !host_.SendHello() ||
        !control_.WaitForCall(standin::entry::kSetVideoRatio)) {
      return Fail("the game did not start");
    }
    // Past the notice of the window, if it went out: everything up to a marker report.
    if (!control_.FireFps(kMarkerFps).ok) return Fail("cannot fire");
    std::vector<char> body;
    for (;;) {
      if (host_.ReadFrame(body) != test_host::ReadStatus::kOk) return Fail("no marker");
      if (body == Body(kMarkerFps)) break;
    }
    return true;
  }

  // Frame-rate reports from `threads` callback threads, kEvents in all.
  double Events(int threads) {
    return Best([&] {
      uint64_t ticket = 0;
      const double rate = Measure(host_, [&] {
        ticket = control_.FireAsync(standin::FireSpec(standin::Callback::kFps)
                                        .Threads(threads)
                                        .Count(static_cast<int64_t>(kEvents) / threads));
      });
      const standin::FireResult result = control_.WaitFire(ticket);
      if (!result.ok || result.events != static_cast<int64_t>(kEvents)) {
        std::fprintf(stderr, "fire failed: %s\n", result.error.c_str());
        return 0.0;
      }
      return rate;
    });
  }

  void End() {
    host_.Close();
    DWORD code = 0;
    if (!player_.Wait(20s, &code) || code != 0) std::fprintf(stderr, "kelvane.exe did not end with 0\n");
  }

  ~Game() {
    if (!folder_.empty()) kelvane_test::RemoveFolder(folder_);
  }

 private:
  static std::vector<char> Body(int32_t fps) {
    std::vector<char> frame = FpsFrame(fps);
    return std::vector<char>(frame.begin() + 4, frame.end());
  }

  bool Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return false;
  }

  kelvane_test::HostWindow window_;
  standin::StandInController control_;
  std::wstring folder_;
  test_host::HostPipe host_;
  test_host::ChildProcess player_;
};

}  // namespace

int main() {
  const test_host::Frames bench_frames = test_host::PipeBenchFrames(kEvents);
  const test_host::Frames fps_frames = FpsFrames();
  const double raw_bench = test_host::RawWriteFileRate(bench_frames, kRounds);
  const double raw_fps = test_host::RawWriteFileRate(fps_frames, kRounds);

  Game game;
  if (!game.Start()) return 1;
  const double events_1 = game.Events(1);
  const double events_4 = game.Events(4);
  game.End();

  std::printf("%zu frames per run, best of %d runs, one pipe each\n", kEvents, kRounds);
  std::printf("  %-58s %10.0f frames/s  (%.0f bytes a frame)\n",
              "raw blocking WriteFile, pipe benchmark's frames", raw_bench,
              test_host::AverageFrameSize(bench_frames));
  std::printf("  %-58s %10.0f frames/s  (%.0f bytes a frame)\n",
              "raw blocking WriteFile, frame-rate frames", raw_fps, test_host::AverageFrameSize(fps_frames));
  std::printf("  %-58s %10.0f events/s\n", "kelvane.exe, frame-rate reports from 1 callback thread",
              events_1);
  std::printf("  %-58s %10.0f events/s\n", "kelvane.exe, frame-rate reports from 4 callback threads",
              events_4);
  std::printf("  ratio to raw (pipe benchmark's frames):  1 thread %.2fx, 4 threads %.2fx\n",
              events_1 / raw_bench, events_4 / raw_bench);
  std::printf("  ratio to raw (frame-rate frames):        1 thread %.2fx, 4 threads %.2fx\n",
              events_1 / raw_fps, events_4 / raw_fps);
  return 0;
}
