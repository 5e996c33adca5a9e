// The example host (kelvane/examples) driving the real kelvane.exe with the stand-in media
// library: the launch record it builds, every host command it sends reaching the library in order
// with its values, and every event the library fires reaching the host decoded, then a normal end.
// The example is written from the README alone, so this also checks that the README is enough.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/tests/test_util.h"
#include "kelvane/tests/player_host.h"
#include "stand_in_control.h"
#include "testing/test_host/child_process.h"

namespace {

namespace entry = standin::entry;
using std::chrono::milliseconds;

constexpr milliseconds kStepWait{30000};
// The host's own bound is 60 s for the events plus what the player needs to exit.
constexpr milliseconds kHostExitWait{150000};

// Stream ids above 32 bits, so that a truncated id shows.
constexpr uint64_t kGameStreamId = 0x0000000500000007ull;
constexpr uint64_t kPublishStreamId = 0x0000000900000003ull;

constexpr int64_t kAudioValue = 0x0000001234567890ll;
constexpr int64_t kIFrameValue = -0x100000001ll;

std::string Number(double d) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", d);
  return text;
}

// The calls that the launch record and the host's commands cause, with the values that matter.
std::vector<std::string> GameAndCommandCalls(const standin::StandInController& control) {
  std::vector<std::string> calls;
  for (const standin::CallRecord& c : control.Calls()) {
    const std::string id = " " + std::to_string(c.Has("stream_id") ? c.UInt("stream_id") : 0);
    if (c.name == entry::kNewStreamId) {
      calls.push_back("new stream id " + c.Text("name"));
    } else if (c.name == entry::kVurazerozUpdateBitrate) {
      calls.push_back("bitrate " + std::to_string(c.Int("bitrate")));
    } else if (c.name == entry::kSetVideoRatio) {
      calls.push_back("video ratio " + std::to_string(c.Int("mode")) + " " +
                      Number(c.Double("ratio")));
    } else if (c.name == entry::kOpenOrvoPublishStream) {
      calls.push_back("open publish" + id + " live " + std::to_string(c.Int("live_id")));
    } else if (c.name == entry::kStartMicCaputre) {
      calls.push_back("start mic" + id);
    } else if (c.name == entry::kStopMicCaputre) {
      calls.push_back("stop mic" + id);
    } else if (c.name == entry::kCloseOrvoPublishStream) {
      calls.push_back("close publish" + id);
    } else if (c.name == entry::kStopEncodedAudioUpload) {
      calls.push_back("stop upload" + id);
    }
  }
  return calls;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

class ExampleHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_.ExportToProcess();
    control_.QueueNewStreamIdAnswer({true, kGameStreamId});
    control_.QueueNewStreamIdAnswer({true, kPublishStreamId});
    folder_ = kelvane_test::MakeTempFolder(L"kelvane-example-host");
    ASSERT_TRUE(standin::LayOutProgramFolder(folder_, standin::ToWindowsPath(KELVANE_EXE),
                                             standin::ToWindowsPath(ORVOSDK_STAND_IN), L""));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- example host output ----\n%s\n----\n", host_.Output().c_str());
    }
    host_.Terminate();
    kelvane_test::RemoveFolder(folder_);
  }

  standin::StandInController control_;
  std::wstring folder_;
  test_host::ChildProcess host_;
};

TEST_F(ExampleHostTest, SendsEveryCommandPrintsEveryEventAndEndsTheGame) {
  // Standard error goes to NUL, not to a captured pipe: the first window created in the prefix
  // makes Wine start its desktop process (explorer.exe) with the creator's standard error, and
  // that process outlives the test, so a captured pipe would never end. The host prints its own
  // errors to standard output.
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  test_host::ChildProcess::Options options;
  options.capture_output = true;
  options.standard_error = nul;
  const bool started = host_.Start(standin::ToWindowsPath(EXAMPLE_HOST_EXE),
                                   L"\"" + folder_ + L"\\kelvane.exe\" --timeout=60", options);
  ::CloseHandle(nul);
  ASSERT_TRUE(started) << host_.last_error();
  ASSERT_TRUE(host_.WaitForOutput("hello done", kStepWait));

  // Every command's effect, in the order sent: 4, 10, 6, 8 on, 8 off, 7. The last call of 7 ends it.
  ASSERT_TRUE(control_.WaitForCall(entry::kStopEncodedAudioUpload, kStepWait))
      << "the game's calls so far:\n" << JoinLines(GameAndCommandCalls(control_));
  const std::string p = " " + std::to_string(kPublishStreamId);
  EXPECT_EQ(JoinLines(GameAndCommandCalls(control_)),
            JoinLines({"new stream id room-1001", "bitrate 8000", "video ratio 1 1.5",
                       "video ratio 2 1.75", "bitrate 6000", "new stream id live-42-src",
                       "open publish" + p + " live 9001", "start mic" + p, "stop mic" + p,
                       "stop mic" + p, "close publish" + p, "stop upload" + p}));

  // The launch record reached the library (the game starts before the commands are carried out).
  const auto join = control_.WaitForCall(entry::kJoinRoom, milliseconds(0));
  ASSERT_TRUE(join);
  EXPECT_EQ(join->Int("app_id"), 1001);
  EXPECT_EQ(join->Int("session_id"), 1700000000123ll);
  EXPECT_EQ(join->Int("uid"), 123456789);
  EXPECT_EQ(join->Text("ua"), "pc/1.0");
  const auto open = control_.WaitForCall(entry::kOpenOrvoDownlinkStream, milliseconds(0));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Text("game_id"), "g-100");
  EXPECT_EQ(open->Text("game_type"), "pc");

  // Every event the host waits for.
  const standin::FireResult fired[] = {
      control_.FireTsInfo({{1, 30}, {2, 4294967295u}}),
      control_.FireFps(60),
      control_.FireVideoPosition(10, 20, 1280, 720),
      control_.FireAudioData(kAudioValue),
      control_.FireVideoRequireAnIFrame(kIFrameValue),
      control_.FirePlayEvent(0),
  };
  for (const standin::FireResult& f : fired) EXPECT_TRUE(f.ok) << f.error;

  DWORD code = 0xDEAD;
  ASSERT_TRUE(host_.Wait(kHostExitWait, &code)) << "the example host did not end";
  EXPECT_EQ(code, 0u);

  // The host's lines: its own steps in order, the events (whose order across the library's
  // threads is free) each exactly once and all before "all events". Command 14 may or may not
  // come, depending on whether the hello was accepted before the player's window existed.
  const std::vector<std::string> lines = base_test::SplitLines(host_.Output());
  std::vector<std::string> steps;
  std::vector<std::string> events;
  size_t last_event = 0;
  bool window_created = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("event ", 0) != 0) {
      steps.push_back(lines[i]);
    } else if (lines[i] == "event 14" && events.empty() && !window_created) {
      window_created = true;  // only ever the first packet, and at most once
    } else {
      events.push_back(lines[i]);
      last_event = i;
    }
  }
  EXPECT_EQ(JoinLines(steps),
            JoinLines({"hello done", "sent 4", "sent 10", "sent 6", "sent 8", "sent 8", "sent 7",
                       "all events", "exit code 0"}));
  std::sort(events.begin(), events.end());
  EXPECT_EQ(JoinLines(events),
            JoinLines({"event 11 value=" + std::to_string(kIFrameValue), "event 13 event=0",
                       "event 2 text=1:30#2:4294967295", "event 3 fps=60",
                       "event 5 top=10 left=20 width=1280 height=720",
                       "event 9 value=" + std::to_string(kAudioValue)}));
  const auto all = std::find(lines.begin(), lines.end(), "all events");
  EXPECT_GT(static_cast<size_t>(all - lines.begin()), last_event);
}

}  // namespace
