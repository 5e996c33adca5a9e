// kelvane.exe in a running game: the host's commands reaching the media library (in arrival order,
// on the UI thread, with the decoded values), the media library's events reaching the host (fired
// by the stand-in from threads of its own, compared byte for byte), the live broadcast from start
// to end with its JSON documents, and a stress run of events and commands at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc/process_packet.h"
#include "ipc/ipc_message.h"
#include "kelvane/player_payloads.h"
#include "kelvane/tests/launch_record.h"
#include "kelvane/tests/log_lines.h"
#include "kelvane/tests/player_fixture.h"
#include "stand_in_control.h"
#include "testing/test_host/host_pipe.h"
#include "testing/test_host/log_files.h"

namespace {

using kelvane_test::CountWithPrefix;
using kelvane_test::Dump;
using kelvane_test::FindWithPrefix;
using kelvane_test::Frame;
using kelvane_test::HasInOrder;
using kelvane_test::JceBytes;
using kelvane_test::LogFile;
using kelvane_test::LogLine;
using kelvane_test::PlayerTest;
using kelvane_test::StandIns;
using std::chrono::milliseconds;

namespace entry = standin::entry;

constexpr int32_t kCommandReserved = 1;
constexpr int32_t kCommandTsInfo = 2;
constexpr int32_t kCommandFps = 3;
constexpr int32_t kCommandUpdateResolution = 4;
constexpr int32_t kCommandVideoPosition = 5;
constexpr int32_t kCommandStartLiveStream = 6;
constexpr int32_t kCommandEndLiveStream = 7;
constexpr int32_t kCommandSetMicphoneStatus = 8;
constexpr int32_t kCommandAudioData = 9;
constexpr int32_t kCommandBitrateChanged = 10;
constexpr int32_t kCommandVideoRequireAnIFrame = 11;
constexpr int32_t kCommandPlayEventNotice = 13;
constexpr int32_t kCommandWindowCreated = 14;

// A frame rate no test reports: the packet that follows everything the test fired before it.
constexpr int32_t kMarkerFps = 7777777;

std::string Text(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string G17(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// Milliseconds since 1601-01-01 UTC by this process's clock.
int64_t NowSince1601Ms() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<int64_t>(ticks / 10000);
}

class PlayerRoadTest : public PlayerTest {
 protected:
  // Starts a game with `config` and returns once its start-up is over; the log and the call list
  // are marked there.
  void StartGame(const LaunchConfig& config) {
    LayOut(StandIns().orvosdk, StandIns().dravik);
    ASSERT_TRUE(host_.Create(pipe_name_));
    ASSERT_TRUE(Launch(ArgOf(config)));
    ConnectAndWaitForGame(host_);
    ASSERT_TRUE(WaitForLogLine("call KTMediaCAPI_SetVideoRatio result:"));
    const auto join = control_->WaitForCall(entry::kJoinRoom);
    ASSERT_TRUE(join);
    ui_thread_ = join->tid;
    log_.Mark();
    mark_ = control_->LastSeq();
  }

  void StartGame() { StartGame(Config(window_.hwnd())); }

  // Closes the pipe as the host does at the end; the game ends with exit code 0.
  void EndGame() {
    host_.Close();
    EXPECT_EQ(WaitForExit(), 0u);
  }

  void Send(int32_t command, const std::vector<char>& payload) {
    ASSERT_TRUE(host_.SendPacket(command, payload));
  }

  // The media library's calls since the mark, without callback registrations.
  std::vector<standin::CallRecord> CallsSinceMark() const {
    std::vector<standin::CallRecord> calls;
    for (standin::CallRecord& call : control_->CallsSince(mark_)) {
      if (call.module == standin::kOrvoModule &&
          call.name.rfind("KTMediaCAPI_SetCallback_", 0) != 0) {
        calls.push_back(std::move(call));
      }
    }
    return calls;
  }

  std::vector<std::string> DescribeCallsSinceMark() const {
    std::vector<std::string> described;
    for (const standin::CallRecord& call : CallsSinceMark()) described.push_back(call.Describe());
    return described;
  }

  // The next packet from the player, past the notice that the window exists (which goes out only
  // when the host's hello came first).
  ipc::ProcessPacket NextEvent() {
    ipc::ProcessPacket packet;
    do {
      const test_host::ReadStatus status = host_.ReadPacket(packet);
      if (status != test_host::ReadStatus::kOk) {
        ADD_FAILURE() << "no packet: " << test_host::ToString(status);
        packet.command = -1;
        return packet;
      }
    } while (packet.command == kCommandWindowCreated);
    return packet;
  }

  // Everything the player reported up to a marker event fired now.
  std::vector<ipc::ProcessPacket> EventsUntilMarker() {
    std::vector<ipc::ProcessPacket> events;
    EXPECT_TRUE(control_->FireFps(kMarkerFps).ok);
    for (;;) {
      ipc::ProcessPacket packet = NextEvent();
      if (packet.command == -1) break;
      if (packet.command == kCommandFps &&
          ipc::DecodeRecord<orvo::FpsPayload>(packet.payload.data(), packet.payload.size()).fps ==
              kMarkerFps) {
        break;
      }
      events.push_back(std::move(packet));
    }
    return events;
  }

  HWND PlayerWindow() const { return ::FindWindowExW(window_.hwnd(), nullptr, nullptr, L"PlayerWnd"); }

  test_host::HostPipe host_;
  uint64_t mark_ = 0;
  uint32_t ui_thread_ = 0;
};

// ---- Host commands ------------------------------------------------------------------------------

TEST_F(PlayerRoadTest, CommandsReachTheMediaLibraryInArrivalOrderWithTheDecodedValues) {
  StartGame();

  struct Step {
    int32_t command;
    std::vector<char> payload;
    std::string call;                // the media library's call it makes (Describe), or empty
    std::vector<std::string> lines;  // its log lines after the dispatch line
  };
  // The dispatch lines come from the I/O thread, the tasks' lines from the UI thread: each
  // thread's lines are in order, the two interleave as they may.
  const float float_ratio = 0.3f;
  const std::vector<Step> steps = {
      {kCommandUpdateResolution, JceBytes().Int(0, 2).Double(1, 16.0 / 9.0).bytes(),
       "KTMediaCAPI_SetVideoRatio(mode=2, ratio=" + G17(16.0 / 9.0) + ", result=1)",
       {"update resolution mode:2,ratio:1.77778", "set video ratio mode:2,ratio:1.77778",
        "call KTMediaCAPI_SetVideoRatio result:1"}},
      {kCommandBitrateChanged, JceBytes().Int(1, 6000).bytes(),
       "KTMediaCAPI_VurazerozUpdateBitrate(bitrate=6000)", {"update bitrate:6000"}},
      // Only the ratio, as a float: mode 0 and the float widened.
      {kCommandUpdateResolution, JceBytes().Float(1, float_ratio).bytes(),
       "KTMediaCAPI_SetVideoRatio(mode=0, ratio=" + G17(static_cast<double>(float_ratio)) +
           ", result=1)",
       {"update resolution mode:0,ratio:0.3"}},
      // The bitrate at tag 0 instead of 1: 0 goes to the library all the same.
      {kCommandBitrateChanged, JceBytes().Int(0, 7000).bytes(),
       "KTMediaCAPI_VurazerozUpdateBitrate(bitrate=0)", {"update bitrate:0"}},
      // A ratio of a type the reader refuses: the mode is kept, the ratio is 0.
      {kCommandUpdateResolution, JceBytes().Int(0, -1).String(1, "wide").bytes(),
       "KTMediaCAPI_SetVideoRatio(mode=-1, ratio=0, result=1)",
       {"update resolution mode:-1,ratio:0"}},
      // A field at tag 0 is skipped; a negative bitrate passes unchanged.
      {kCommandBitrateChanged, JceBytes().Int(0, 5).Int(1, -8000).bytes(),
       "KTMediaCAPI_VurazerozUpdateBitrate(bitrate=" +
           std::to_string(static_cast<uint32_t>(-8000)) + ")",
       {"update bitrate:-8000"}},
      // Payloads that do not decode give the defaults.
      {kCommandUpdateResolution, {'\xff'}, "KTMediaCAPI_SetVideoRatio(mode=0, ratio=0, result=1)",
       {"update resolution mode:0,ratio:0"}},
      {kCommandBitrateChanged, JceBytes().Int64Form(1, 9000).bytes(),
       "KTMediaCAPI_VurazerozUpdateBitrate(bitrate=0)", {"update bitrate:0"}},
      // Commands the window does not handle.
      {kCommandReserved, {'x'}, "", {"un-handled protocol:1"}},
      {kCommandVideoPosition, {'x'}, "", {"un-handled protocol:5"}},
      {kCommandAudioData, {'x'}, "", {"un-handled protocol:9"}},
      {kCommandWindowCreated, {'\0'}, "", {"un-handled protocol:14"}},
      {kCommandBitrateChanged, JceBytes().Int(1, 4242).bytes(),
       "KTMediaCAPI_VurazerozUpdateBitrate(bitrate=4242)", {"update bitrate:4242"}},
  };

  std::vector<std::string> expected_calls;
  std::vector<std::string> dispatch_lines;
  std::vector<std::string> task_lines;
  for (const Step& step : steps) {
    Send(step.command, step.payload);
    if (!step.call.empty()) expected_calls.push_back(step.call);
    dispatch_lines.push_back("OnPipeMessagecommand:" + std::to_string(step.command) +
                             ",packet length:" + std::to_string(step.payload.size()));
    std::vector<std::string>& lines = step.call.empty() ? dispatch_lines : task_lines;
    lines.insert(lines.end(), step.lines.begin(), step.lines.end());
  }
  // The launch bitrate, then the five of the commands.
  ASSERT_TRUE(control_->WaitForCallCount(entry::kVurazerozUpdateBitrate, 6));
  ASSERT_TRUE(WaitForLogLine("update bitrate:4242"));

  EXPECT_EQ(DescribeCallsSinceMark(), expected_calls) << kelvane_test::Join(DescribeCallsSinceMark());
  // Every call on the UI thread, where the game was started.
  for (const standin::CallRecord& call : CallsSinceMark()) EXPECT_EQ(call.tid, ui_thread_) << call.name;

  const std::vector<LogLine> lines = Lines();
  std::string missing;
  EXPECT_TRUE(HasInOrder(lines, dispatch_lines, &missing)) << "missing: " << missing << "\n" << Dump(lines);
  EXPECT_TRUE(HasInOrder(lines, task_lines, &missing)) << "missing: " << missing << "\n" << Dump(lines);
  // The command's bitrate goes straight to the library, without the launch bitrate's own line.
  EXPECT_EQ(CountWithPrefix(lines, "update bitrate :"), 0) << Dump(lines);
  // The dispatch's two lines come from the header, where it is written inline.
  const struct {
    const char* prefix;
    const char* file;
  } sources[] = {{"OnPipeMessagecommand:", "orvo_player_window.h"},
                 {"un-handled protocol:", "orvo_player_window.h"},
                 {"update resolution mode:", "orvo_player_window.cc"},
                 {"update bitrate:", "orvo_player_window.cc"}};
  for (const auto& source : sources) {
    const LogLine* line = FindWithPrefix(lines, source.prefix);
    ASSERT_NE(line, nullptr) << source.prefix;
    EXPECT_EQ(line->file, source.file) << line->raw;
    EXPECT_EQ(line->severity, "INFO") << line->raw;
  }

  // Nothing went back to the host.
  EXPECT_TRUE(EventsUntilMarker().empty());
  EndGame();
}

// ---- Events to the host -------------------------------------------------------------------------

TEST_F(PlayerRoadTest, EveryMediaLibraryEventReachesTheHostAsItsExactPayload) {
  StartGame();

  // The eight registrations, in order, before the game started, each with the window as user.
  std::vector<std::string> registrations;
  std::vector<std::string> all_calls = control_->CallNames(standin::kOrvoModule);
  for (const std::string& name : all_calls) {
    if (name.rfind("KTMediaCAPI_SetCallback_", 0) == 0) registrations.push_back(name);
  }
  const std::vector<std::string> expected_registrations = {
      entry::kSetCallbackTsInfo,       entry::kSetCallbackFps,
      entry::kSetCallbackVideoPosition, entry::kSetCallbackPublishReady,
      entry::kSetCallbackCloudStreamTaskRes, entry::kSetCallbackAudioData,
      entry::kSetCallbackVideoRequireAnIFrame, entry::kSetCallbackPlayEventNotice};
  EXPECT_EQ(registrations, expected_registrations) << kelvane_test::Join(all_calls);
  ASSERT_FALSE(all_calls.empty());
  EXPECT_EQ(all_calls[1], entry::kSetCallbackTsInfo) << "registered right after Init2";
  uint64_t user = 0;
  for (const standin::CallRecord& call : control_->Calls()) {
    if (call.name.rfind("KTMediaCAPI_SetCallback_", 0) != 0) continue;
    if (user == 0) user = call.UInt("user");
    EXPECT_EQ(call.UInt("user"), user) << call.Describe();
    EXPECT_NE(call.UInt("user"), 0u) << call.Describe();
    EXPECT_EQ(call.Int("arg2"), 0) << call.Describe();
  }

  struct Event {
    const char* name;
    std::function<standin::FireResult(standin::StandInController&)> fire;
    int32_t command;
    std::string payload;
  };
  const std::vector<Event> events = {
      {"fps 60", [](auto& c) { return c.FireFps(60); }, kCommandFps, Frame({0x00, 0x3C})},
      {"fps 0", [](auto& c) { return c.FireFps(0); }, kCommandFps, Frame({0x0C})},
      {"video position",
       [](auto& c) {
         return c.Fire(standin::FireSpec(standin::Callback::kVideoPosition)
                           .Arg("word2", 99).Arg("top", 10).Arg("left", 20).Arg("width", 1280)
                           .Arg("height", 720));
       },
       kCommandVideoPosition, Frame({0x00, 0x0A, 0x10, 0x14, 0x21, 0x05, 0x00, 0x31, 0x02, 0xD0})},
      {"ts-info", [](auto& c) { return c.FireTsInfo({{1, 30}, {2, 4294967295u}}); }, kCommandTsInfo,
       "1:30#2:4294967295"},
      {"ts-info, fewer items than given",
       [](auto& c) {
         return c.Fire(standin::FireSpec(standin::Callback::kTsInfo)
                           .Items({{7, 0}, {8, 9}}).CountWord(1));
       },
       kCommandTsInfo, "7:0"},
      {"ts-info without items", [](auto& c) { return c.FireTsInfo({}); }, kCommandTsInfo, ""},
      {"key-frame request -1", [](auto& c) { return c.FireVideoRequireAnIFrame(-1); },
       kCommandVideoRequireAnIFrame, Frame({0x00, 0xFF})},
      {"key-frame request 2^32", [](auto& c) { return c.FireVideoRequireAnIFrame(4294967296LL); },
       kCommandVideoRequireAnIFrame, Frame({0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const Event& event : events) {
    SCOPED_TRACE(event.name);
    ASSERT_TRUE(event.fire(*control_).ok);
    const ipc::ProcessPacket packet = NextEvent();
    EXPECT_EQ(packet.command, event.command);
    EXPECT_EQ(Text(packet.payload), event.payload);
  }
  EXPECT_TRUE(WaitForLogLine("on video position changed left:20,top:10,width:1280,height:720"));
  const std::vector<LogLine> position_lines = Lines();
  const LogLine* position = FindWithPrefix(position_lines, "on video position changed");
  ASSERT_NE(position, nullptr);
  EXPECT_EQ(position->file, "orvo_player_window.cc");

  // The cloud-task result sends nothing.
  ASSERT_TRUE(control_->FireCloudStreamTaskRes().ok);
  EXPECT_TRUE(EventsUntilMarker().empty());

  // Audio data: one packet for the whole run, even from eight threads at once.
  const standin::FireResult audio = control_->FireAudioData(4294967296LL, 8, 25);
  ASSERT_TRUE(audio.ok) << audio.error;
  EXPECT_EQ(audio.events, 200);
  std::vector<ipc::ProcessPacket> reported = EventsUntilMarker();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].command, kCommandAudioData);
  EXPECT_EQ(Text(reported[0].payload),
            Frame({0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(control_->FireAudioData(-1).ok);
  EXPECT_TRUE(EventsUntilMarker().empty());

  // Play events: each goes to the host; only 0 shows the window, and only with a window as user.
  // A bitrate command after each event shows when the UI thread has run everything posted before.
  HWND child = PlayerWindow();
  ASSERT_NE(child, nullptr);
  ASSERT_FALSE(::IsWindowVisible(child));
  size_t bitrate_calls = 1;
  auto ui_thread_caught_up = [&]() {
    Send(kCommandBitrateChanged, JceBytes().Int(1, 1).bytes());
    return control_->WaitForCallCount(entry::kVurazerozUpdateBitrate, ++bitrate_calls);
  };

  ASSERT_TRUE(control_->FirePlayEvent(5).ok);
  ipc::ProcessPacket packet = NextEvent();
  EXPECT_EQ(packet.command, kCommandPlayEventNotice);
  EXPECT_EQ(Text(packet.payload), Frame({0x00, 0x05}));
  ASSERT_TRUE(ui_thread_caught_up());
  EXPECT_EQ(CountWithPrefix(Lines(), "on play event notice:5"), 1);
  EXPECT_FALSE(::IsWindowVisible(child));

  ASSERT_TRUE(control_->FirePlayEvent(0, true).ok);
  packet = NextEvent();
  EXPECT_EQ(packet.command, kCommandPlayEventNotice);
  EXPECT_EQ(Text(packet.payload), Frame({0x0C}));
  ASSERT_TRUE(ui_thread_caught_up());
  EXPECT_EQ(CountWithPrefix(Lines(), "on play event notice:0"), 0);
  EXPECT_FALSE(::IsWindowVisible(child));

  ASSERT_TRUE(control_->FirePlayEvent(0).ok);
  packet = NextEvent();
  EXPECT_EQ(packet.command, kCommandPlayEventNotice);
  EXPECT_EQ(Text(packet.payload), Frame({0x0C}));
  ASSERT_TRUE(ui_thread_caught_up());
  EXPECT_TRUE(::IsWindowVisible(child));
  EXPECT_EQ(::GetAncestor(child, GA_PARENT), window_.hwnd());

  const std::vector<LogLine> lines = Lines();
  // One line per play event that had a window to go to: 5, then 0.
  EXPECT_EQ(CountWithPrefix(lines, "on play event notice:"), 2) << Dump(lines);
  EXPECT_TRUE(HasInOrder(lines, {"on play event notice:5", "on play event notice:0"}));
  EXPECT_EQ(CountWithPrefix(lines, "send process packet error:"), 0) << Dump(lines);
  EndGame();
}

// ---- Live broadcast -----------------------------------------------------------------------------

constexpr uint64_t kPublishStreamId = 0x0000000900000003ull;  // 38654705667
constexpr uint64_t kSecondPublishStreamId = 0x0000000A00000001ull;
constexpr uint64_t kLeftOverStreamId = 0x0000000B00000002ull;

std::vector<char> StartPayload(const std::string& name, int64_t live_id) {
  return JceBytes().String(0, name).Int(1, live_id).bytes();
}

std::vector<char> MicPayload(int32_t status) { return JceBytes().Int(0, status).bytes(); }

std::string StreamCall(const char* name, uint64_t stream_id) {
  return std::string(name) + "(stream_id=" + std::to_string(stream_id) + ")";
}

std::vector<std::string> PublishReadyCalls(uint64_t stream_id) {
  return {StreamCall(entry::kStartMicCaputre, stream_id), "KTMediaCAPI_SetInputMute(mute=0)",
          "KTMediaCAPI_SetAECEnabled(enabled=0)",
          std::string(entry::kStartEncodedAudioUpload) + "(stream_id=" + std::to_string(stream_id) +
              ", arg2=2, arg3=44100)"};
}

std::vector<std::string> EndCalls(uint64_t stream_id) {
  return {StreamCall(entry::kStopMicCaputre, stream_id),
          StreamCall(entry::kCloseOrvoPublishStream, stream_id),
          StreamCall(entry::kStopEncodedAudioUpload, stream_id)};
}

// The JSON texts escaped as the cloud receives them (the names here need only \" and \\).
std::string JsonText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(PlayerRoadTest, LiveBroadcastFromStartThroughPublishReadyAndMicrophoneToEnd) {
  // A uid whose low word is 0x80000000.
  LaunchConfig config = Config(window_.hwnd());
  config.uid = 0x180000000LL;
  StartGame(config);

  // A live name with a quote and a backslash: passed unescaped to the library, escaped in JSON.
  const std::string live = "cup\"final\\2024";
  const std::string source = live + "-src";
  control_->QueueNewStreamIdAnswer({true, kPublishStreamId});
  Send(kCommandStartLiveStream, StartPayload(live, 7000000001LL));
  const auto open = control_->WaitForCall(entry::kOpenOrvoPublishStream);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Describe(),
            "KTMediaCAPI_OpenOrvoPublishStream(stream_id=38654705667, live_id=7000000001, off8=1, "
            "off9=0, off10=0, off11=0, off12=100, off16=0, off20=0, off22=0, off24=\"\", "
            "off28=\"\", off32=\"\", result=1)");
  const auto new_id = control_->WaitForCall(entry::kNewStreamId, milliseconds(0), 2);
  ASSERT_TRUE(new_id);
  EXPECT_EQ(new_id->Text("name"), source);
  EXPECT_EQ(new_id->UInt("id_before"), 0u);
  EXPECT_EQ(new_id->tid, ui_thread_);

  // Publish ready, on the library's thread: microphone, audio upload, then the cloud tasks.
  const int64_t before = NowSince1601Ms();
  const standin::FireResult ready = control_->FirePublishReady();
  const int64_t after = NowSince1601Ms();
  ASSERT_TRUE(ready.ok) << ready.error;
  const auto modify = control_->WaitForCall(entry::kCloudStreamTaskModify, milliseconds(0));
  ASSERT_TRUE(modify);
  ASSERT_EQ(ready.thread_ids.size(), 1u);
  EXPECT_EQ(modify->tid, ready.thread_ids[0]);
  EXPECT_NE(modify->tid, ui_thread_);

  // The mix name's time stamp: milliseconds since 1601, taken while the event was handled.
  const std::string& mix_json = modify->Text("task0_json");
  const std::string infix = "-smooth-mix-";
  const size_t at = mix_json.find(infix);
  ASSERT_NE(at, std::string::npos) << mix_json;
  const size_t digits_end = mix_json.find('"', at);
  const std::string stamp = mix_json.substr(at + infix.size(), digits_end - at - infix.size());
  ASSERT_EQ(stamp.size(), 14u) << stamp;
  const int64_t stamp_ms = std::stoll(stamp);
  EXPECT_GE(stamp_ms, before);
  EXPECT_LE(stamp_ms, after);
  const std::string mix = live + infix + stamp;

  const std::string expected_mix =
      "{\"input_stream_list\":["
      "{\"content\":\"room-42\",\"mix_type\":0,\"type\":\"av_stream\",\"volume\":100},"
      "{\"content\":\"" + JsonText(source) + "\",\"cover_mode\":0,\"mix_type\":1,"
      "\"type\":\"av_stream\",\"volume\":100,\"z_order\":0}],"
      "\"node_type\":108,\"out_stream\":{\"stream_name\":\"" + JsonText(mix) + "\"},"
      "\"timeout_internal\":180,\"uid\":-2147483648}";
  const std::string expected_repub =
      "{\"input_stream_list\":[{\"stream_name\":\"" + JsonText(mix) + "\"}],"
      "\"node_type\":107,\"output_stream\":{\"stream_name\":\"" + JsonText(live) + "\"}}";
  const std::string expected_config = "{\"business_type\":65}";
  EXPECT_EQ(modify->Text("source"), source);
  EXPECT_EQ(modify->Int("count"), 2);
  EXPECT_EQ(modify->Text("task0_type"), "mix");
  EXPECT_EQ(modify->Text("task0_json"), expected_mix);
  EXPECT_EQ(modify->Text("task1_type"), "repub");
  EXPECT_EQ(modify->Text("task1_json"), expected_repub);
  EXPECT_EQ(modify->Text("config"), expected_config);

  // Microphone on and off, and a payload that does not decode, which counts as off.
  Send(kCommandSetMicphoneStatus, MicPayload(1));
  Send(kCommandSetMicphoneStatus, MicPayload(0));
  Send(kCommandSetMicphoneStatus, MicPayload(-1));
  Send(kCommandSetMicphoneStatus, {'\xff'});
  ASSERT_TRUE(control_->WaitForCallCount(entry::kStopMicCaputre, 2));
  // The end, and a microphone command after it: no capture for a stream that has ended.
  Send(kCommandEndLiveStream, {'\x2a'});
  Send(kCommandSetMicphoneStatus, MicPayload(3));
  const std::string no_stream =
      "set microphone status failed, no open upload stream:" + std::to_string(kPublishStreamId);
  ASSERT_TRUE(WaitForLogLine(no_stream));

  std::vector<std::string> expected = {
      "KTMediaCAPI_NewStreamId(name=\"cup\\\"final\\\\2024-src\", id_before=0, result=1, "
      "id_written=38654705667)",
      open->Describe()};
  for (const std::string& call : PublishReadyCalls(kPublishStreamId)) expected.push_back(call);
  expected.push_back(modify->Describe());
  expected.push_back(StreamCall(entry::kStartMicCaputre, kPublishStreamId));
  expected.push_back(StreamCall(entry::kStopMicCaputre, kPublishStreamId));
  expected.push_back(StreamCall(entry::kStartMicCaputre, kPublishStreamId));
  expected.push_back(StreamCall(entry::kStopMicCaputre, kPublishStreamId));
  for (const std::string& call : EndCalls(kPublishStreamId)) expected.push_back(call);
  EXPECT_EQ(DescribeCallsSinceMark(), expected) << kelvane_test::Join(DescribeCallsSinceMark());

  ASSERT_TRUE(WaitForLogLine("on end live stream."));
  const std::vector<LogLine> lines = Lines();
  std::string missing;
  EXPECT_TRUE(HasInOrder(lines,
                         {"OnPipeMessagecommand:6,packet length:",
                          "on start live stream name:" + live + ",live id:7000000001",
                          "Start live stream name:" + source + ",live_id:7000000001",
                          "on public stream ready.",
                          "generate mix json stream name: " + live,
                          "mix json:" + expected_mix,
                          "generate republish json stream name:" + live,
                          "generate republish json:" + expected_repub,
                          "generate config json:" + expected_config,
                          "mix:" + expected_mix + ",repub:" + expected_repub + ",config:" +
                              expected_config,
                          "OnPipeMessagecommand:7,packet length:1", "on end live stream.",
                          no_stream},
                         &missing))
      << "missing: " << missing << "\n" << Dump(lines);
  // The window's lines (all but the packet layer's) are INFO lines of its source file, but for
  // the refused microphone.
  for (const LogLine& line : lines) {
    if (line.message.rfind("on pipe message buffer size:", 0) == 0) continue;
    EXPECT_EQ(line.severity, line.message == no_stream ? "ERROR" : "INFO") << line.raw;
    const bool dispatch = line.message.rfind("OnPipeMessage", 0) == 0;
    EXPECT_EQ(line.file, dispatch ? "orvo_player_window.h" : "orvo_player_window.cc") << line.raw;
  }
  // Nothing of the broadcast is answered to the host.
  EXPECT_TRUE(EventsUntilMarker().empty());
  EndGame();
}

TEST_F(PlayerRoadTest, LiveBroadcastRefusesInvalidParametersAndKeepsGoingAfterFailedCalls) {
  StartGame();

  // Before any start: no stream id, so the microphone and publish ready refuse, and the end still
  // makes its three calls with id 0.
  Send(kCommandSetMicphoneStatus, MicPayload(1));
  ASSERT_TRUE(WaitForLogLine("set microphone status failed on invalid upload stream id:0"));
  ASSERT_TRUE(control_->FirePublishReady().ok);
  ASSERT_TRUE(WaitForLogLine("upload stream id invalid:0"));
  Send(kCommandEndLiveStream, {'\x00'});
  ASSERT_TRUE(control_->WaitForCall(entry::kStopEncodedAudioUpload));
  EXPECT_EQ(DescribeCallsSinceMark(), EndCalls(0)) << kelvane_test::Join(DescribeCallsSinceMark());

  // Start commands that are refused: nothing is called.
  const struct {
    const char* name;
    std::vector<char> payload;
    std::string line;
  } refused[] = {
      {"live id 0", StartPayload("cup", 0), "live id:0,stream name:cup"},
      {"empty name", StartPayload("", 12), "live id:12,stream name:"},
      {"no live id", JceBytes().String(0, "cup").bytes(), "live id:0,stream name:cup"},
      {"a name the reader refuses ends the decoding", JceBytes().Int(0, 5).Int(1, 9).bytes(),
       "live id:0,stream name:"},
      {"nothing that decodes", {'\xff'}, "live id:0,stream name:"},
      // The library would receive the name cut at the NUL, the cloud's documents the whole of it.
      // The log line shows the NUL escaped, so that it stays a line of text.
      {"a name with a NUL byte", StartPayload(std::string("a\0b", 3), 5),
       "live id:5,stream name:a\\0b"},
  };
  uint64_t before_refused = control_->LastSeq();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    Send(kCommandStartLiveStream, c.payload);
    const std::string line = "start live stream failed on invalid param, " + c.line;
    ASSERT_TRUE(WaitForLogLine(line));
    const std::vector<LogLine> lines = Lines();
    const LogLine* found = FindWithPrefix(lines, line);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->message, line);
    EXPECT_EQ(found->raw.find('\0'), std::string::npos) << "a raw NUL byte in the log";
    EXPECT_EQ(found->severity, "ERROR");
    EXPECT_EQ(found->file, "orvo_player_window.cc");
  }
  EXPECT_TRUE(control_->CallsSince(before_refused).empty());

  // A negative live id is valid. The library refuses the id, though it leaves one behind: nothing
  // is stored, so a publish-ready report still finds no stream.
  log_.Mark();
  mark_ = control_->LastSeq();
  control_->QueueNewStreamIdAnswer({false, kLeftOverStreamId});
  Send(kCommandStartLiveStream, StartPayload("second", -3));
  ASSERT_TRUE(WaitForLogLine("create new stream id failedsecond-src"));
  ASSERT_TRUE(control_->FirePublishReady().ok);
  ASSERT_TRUE(WaitForLogLine("upload stream id invalid:0"));
  std::vector<std::string> expected = {
      "KTMediaCAPI_NewStreamId(name=\"second-src\", id_before=0, result=0, id_written=" +
      std::to_string(kLeftOverStreamId) + ")"};
  EXPECT_EQ(DescribeCallsSinceMark(), expected) << kelvane_test::Join(DescribeCallsSinceMark());
  EXPECT_EQ(CountWithPrefix(Lines(), "Start live stream name:second-src,live_id:-3"), 1);

  // An id is given but the stream does not open: the new id stays and is what the end uses, but
  // a publish-ready report for the stream that never opened starts nothing.
  log_.Mark();
  mark_ = control_->LastSeq();
  control_->QueueNewStreamIdAnswer({true, kSecondPublishStreamId});
  control_->QueueResult(entry::kOpenOrvoPublishStream, false);
  Send(kCommandStartLiveStream, StartPayload("third", -3));
  ASSERT_TRUE(WaitForLogLine("start live failed on call open publish stream"));
  const auto open = control_->WaitForCall(entry::kOpenOrvoPublishStream, milliseconds(0));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Int("live_id"), -3);
  EXPECT_EQ(open->UInt("stream_id"), kSecondPublishStreamId);
  ASSERT_TRUE(control_->FirePublishReady().ok);
  ASSERT_TRUE(WaitForLogLine("publish ready ignored, the upload stream is not open:" +
                             std::to_string(kSecondPublishStreamId)));
  // A report with no window as user is only logged.
  const uint64_t before_null = control_->LastSeq();
  ASSERT_TRUE(control_->FirePublishReady(true).ok);
  EXPECT_TRUE(control_->CallsSince(before_null).empty());
  Send(kCommandEndLiveStream, {'\x01'});
  ASSERT_TRUE(control_->WaitForCallCount(entry::kStopEncodedAudioUpload, 2));

  expected = {"KTMediaCAPI_NewStreamId(name=\"third-src\", id_before=0, result=1, id_written=" +
                  std::to_string(kSecondPublishStreamId) + ")",
              open->Describe()};
  for (const std::string& call : EndCalls(kSecondPublishStreamId)) expected.push_back(call);
  EXPECT_EQ(DescribeCallsSinceMark(), expected) << kelvane_test::Join(DescribeCallsSinceMark());

  const std::vector<LogLine> lines = Lines();
  EXPECT_TRUE(HasInOrder(lines, {"on start live stream name:third,live id:-3",
                                 "Start live stream name:third-src,live_id:-3",
                                 "start live failed on call open publish stream",
                                 "on public stream ready.", "publish ready ignored",
                                 "on public stream ready.", "on end live stream."}))
      << Dump(lines);
  EXPECT_EQ(CountWithPrefix(lines, "on public stream ready."), 2) << Dump(lines);
  EXPECT_EQ(CountWithPrefix(lines, "mix:"), 0) << Dump(lines);
  EndGame();
}

// A call of the live broadcast by its name and the stream it concerns: the id, or the name it asks
// an id for or hands the cloud tasks to.
std::string Brief(const standin::CallRecord& call) {
  if (call.Has("stream_id")) return call.name + " " + std::to_string(call.UInt("stream_id"));
  if (call.Has("source")) return call.name + " " + call.Text("source");
  if (call.Has("name")) return call.name + " " + call.Text("name");
  return call.name;
}

std::vector<std::string> BriefSince(const standin::StandInController& control, uint64_t seq) {
  std::vector<std::string> calls;
  for (const standin::CallRecord& call : control.CallsSince(seq)) {
    if (call.module == standin::kOrvoModule) calls.push_back(Brief(call));
  }
  return calls;
}

std::vector<std::string> BriefPublishReady(uint64_t stream_id, const std::string& source) {
  return {std::string(entry::kStartMicCaputre) + " " + std::to_string(stream_id), entry::kSetInputMute,
          entry::kSetAECEnabled, std::string(entry::kStartEncodedAudioUpload) + " " + std::to_string(stream_id),
          std::string(entry::kCloudStreamTaskModify) + " " + source};
}

std::vector<std::string> BriefEnd(uint64_t stream_id) {
  const std::string id = " " + std::to_string(stream_id);
  return {entry::kStopMicCaputre + id, entry::kCloseOrvoPublishStream + id, entry::kStopEncodedAudioUpload + id};
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const std::vector<std::string>& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class LiveBroadcastTest : public PlayerRoadTest {
 protected:
  // A bitrate command behind what was sent before: true once the UI thread has run everything.
  bool UiThreadCaughtUp() {
    const size_t before = control_->Calls(entry::kVurazerozUpdateBitrate).size();
    Send(kCommandBitrateChanged, JceBytes().Int(1, 1).bytes());
    return control_->WaitForCallCount(entry::kVurazerozUpdateBitrate, before + 1);
  }

  // Starts the game; the next two publish streams get kPublishStreamId, then kSecondPublishStreamId.
  void StartGameWithTwoStreamIds() {
    StartGame();
    control_->QueueNewStreamIdAnswer({true, kPublishStreamId});
    control_->QueueNewStreamIdAnswer({true, kSecondPublishStreamId});
  }

  // Fires publish-ready on a thread of the library's and holds it inside its microphone start
  // while `meanwhile` runs (which returns once the UI thread has done its part); then lets it
  // finish.
  void PublishReadyHeldAtTheMicrophoneDuring(const std::function<void()>& meanwhile) {
    control_->HoldCalls(entry::kStartMicCaputre);
    const uint64_t ticket = control_->FireAsync(standin::FireSpec(standin::Callback::kPublishReady));
    ASSERT_TRUE(control_->WaitForCall(entry::kStartMicCaputre));
    meanwhile();
    control_->ReleaseCalls(entry::kStartMicCaputre);
    ASSERT_TRUE(control_->WaitFire(ticket).ok);
  }

  // Fires publish-ready (which returns once the callback has) and expects what it called.
  void ExpectPublishReadyCalls(const std::vector<std::string>& expected) {
    const uint64_t before = control_->LastSeq();
    ASSERT_TRUE(control_->FirePublishReady().ok);
    EXPECT_EQ(BriefSince(*control_, before), expected) << kelvane_test::Join(BriefSince(*control_, before));
  }
};

TEST_F(LiveBroadcastTest, SecondStartEndsTheStreamStillPublishingBeforeOpeningItsOwn) {
  StartGameWithTwoStreamIds();
  Send(kCommandStartLiveStream, StartPayload("first", 11));
  ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
  ASSERT_TRUE(control_->FirePublishReady().ok);
  // A start that is refused changes nothing: the first stream goes on.
  Send(kCommandStartLiveStream, StartPayload("", 12));
  Send(kCommandStartLiveStream, StartPayload("second", 12));
  ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream, standin::kDefaultWait, 2));
  Send(kCommandEndLiveStream, {'\x01'});
  ASSERT_TRUE(control_->WaitForCallCount(entry::kStopEncodedAudioUpload, 2));

  const std::string new_id = std::string(entry::kNewStreamId) + " ";
  const std::string open = std::string(entry::kOpenOrvoPublishStream) + " ";
  EXPECT_EQ(BriefSince(*control_, mark_),
            Concat({{new_id + "first-src", open + std::to_string(kPublishStreamId)},
                    BriefPublishReady(kPublishStreamId, "first-src"),
                    BriefEnd(kPublishStreamId),
                    {new_id + "second-src", open + std::to_string(kSecondPublishStreamId)},
                    BriefEnd(kSecondPublishStreamId)}))
      << kelvane_test::Join(BriefSince(*control_, mark_));
  EndGame();
}

TEST_F(LiveBroadcastTest, PublishReadyForAStreamThatHasEndedIsLoggedAndIgnored) {
  StartGameWithTwoStreamIds();
  Send(kCommandStartLiveStream, StartPayload("first", 11));
  Send(kCommandEndLiveStream, {'\x01'});
  ASSERT_TRUE(control_->WaitForCall(entry::kStopEncodedAudioUpload));
  ExpectPublishReadyCalls({});
  ASSERT_TRUE(WaitForLogLine("publish ready ignored, the upload stream is not open:" +
                             std::to_string(kPublishStreamId)));
  const std::vector<LogLine> lines = Lines();
  const LogLine* ignored = FindWithPrefix(lines, "publish ready ignored");
  ASSERT_NE(ignored, nullptr);
  EXPECT_EQ(ignored->severity, "WARNING");
  EXPECT_EQ(ignored->file, "orvo_player_window.cc");
  EXPECT_TRUE(HasInOrder(lines, {"on end live stream.", "on public stream ready.", "publish ready ignored"}))
      << Dump(lines);

  // A new stream is served again.
  Send(kCommandStartLiveStream, StartPayload("second", 12));
  ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream, standin::kDefaultWait, 2));
  ExpectPublishReadyCalls(BriefPublishReady(kSecondPublishStreamId, "second-src"));
  EndGame();
}

// An end that runs while publish-ready is still starting the microphone (its stop calls come
// before the starts they were meant to undo): the microphone and the upload still end stopped,
// and the closed stream gets no cloud task.
TEST_F(LiveBroadcastTest, EndDuringPublishReadyStillLeavesTheMicrophoneStopped) {
  StartGameWithTwoStreamIds();
  Send(kCommandStartLiveStream, StartPayload("first", 11));
  ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
  const uint64_t before = control_->LastSeq();
  PublishReadyHeldAtTheMicrophoneDuring([&] {
    Send(kCommandEndLiveStream, {'\x01'});
    ASSERT_TRUE(control_->WaitForCall(entry::kStopEncodedAudioUpload));
  });

  const std::string id = " " + std::to_string(kPublishStreamId);
  EXPECT_EQ(BriefSince(*control_, before),
            Concat({{entry::kStartMicCaputre + id},
                    BriefEnd(kPublishStreamId),
                    {entry::kSetInputMute, entry::kSetAECEnabled, entry::kStartEncodedAudioUpload + id,
                     entry::kStopMicCaputre + id, entry::kStopEncodedAudioUpload + id}}))
      << kelvane_test::Join(BriefSince(*control_, before));
  EXPECT_TRUE(WaitForLogLine("publish ready ignored, the upload stream is not open:" +
                             std::to_string(kPublishStreamId)));
  EndGame();
}

// While a second start waits for its stream id, a publish-ready report sees the earlier stream's
// id and name together, never one of each.
TEST_F(LiveBroadcastTest, PublishReadyDuringASecondStartSeesOneStreamsIdAndName) {
  const struct {
    const char* name;
    bool first_opens;
    std::vector<std::string> during_the_start;  // what publish-ready does meanwhile
  } cases[] = {
      // The first stream is ended before the second one asks for its id.
      {"the first stream publishes", true, {}},
      // A stream that did not open gets no microphone or upload.
      {"the first stream did not open", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase(L"kelvane-live");
    StartGameWithTwoStreamIds();
    if (!c.first_opens) control_->QueueResult(entry::kOpenOrvoPublishStream, false);
    Send(kCommandStartLiveStream, StartPayload("first", 11));
    ASSERT_TRUE(UiThreadCaughtUp());

    control_->HoldCalls(entry::kNewStreamId);
    Send(kCommandStartLiveStream, StartPayload("second", 12));
    // The third: the game stream's, the first stream's, then this one.
    ASSERT_TRUE(control_->WaitForCall(entry::kNewStreamId, standin::kDefaultWait, 3));
    ExpectPublishReadyCalls(c.during_the_start);
    control_->ReleaseCalls(entry::kNewStreamId);
    ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream, standin::kDefaultWait, 2));

    // The second stream, once stored, is what the next report uses.
    ExpectPublishReadyCalls(BriefPublishReady(kSecondPublishStreamId, "second-src"));
    EndGame();
  }
}

// A start whose stream-id request fails stores nothing: the stream that has ended stays ended, so
// a publish-ready report that comes late for it opens nothing and starts no microphone, upload or
// cloud task.
TEST_F(LiveBroadcastTest, StartWhoseIdRequestFailsLeavesTheEndedStreamEnded) {
  const struct {
    const char* name;
    bool end_command;  // else the failing start itself ends the stream still publishing
  } cases[] = {
      {"the host's end, then a start whose id request fails", true},
      {"a second start whose id request fails", false},
  };
  const std::string id = std::to_string(kPublishStreamId);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase(L"kelvane-live-refused-id");
    StartGame();
    control_->QueueNewStreamIdAnswer({true, kPublishStreamId});
    control_->QueueNewStreamIdAnswer({false, std::nullopt});
    Send(kCommandStartLiveStream, StartPayload("first", 11));
    ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
    if (c.end_command) Send(kCommandEndLiveStream, {'\x01'});
    Send(kCommandStartLiveStream, StartPayload("second", 12));
    ASSERT_TRUE(WaitForLogLine("create new stream id failedsecond-src"));

    // The first stream's publish-ready, late.
    ExpectPublishReadyCalls({});
    EXPECT_TRUE(WaitForLogLine("publish ready ignored, the upload stream is not open:" + id));
    const std::string new_id = std::string(entry::kNewStreamId) + " ";
    EXPECT_EQ(BriefSince(*control_, mark_),
              Concat({{new_id + "first-src", std::string(entry::kOpenOrvoPublishStream) + " " + id},
                      BriefEnd(kPublishStreamId),
                      {new_id + "second-src"}}))
        << kelvane_test::Join(BriefSince(*control_, mark_));
    // The refused start still says so.
    const std::vector<LogLine> lines = Lines();
    const LogLine* refused = FindWithPrefix(lines, "create new stream id failedsecond-src");
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->severity, "ERROR");
    EXPECT_EQ(refused->file, "orvo_player_window.cc");
    EndGame();
  }
}

// The library hands the second stream the first one's id. A publish-ready report for the first
// stream that is still starting the microphone while the second start stores its stream must not
// go on to the cloud tasks under the first stream's name: the id alone cannot tell them apart.
TEST_F(LiveBroadcastTest, PublishReadyOverlappingANewerStartWithTheSameIdStopsShort) {
  StartGame();
  control_->QueueNewStreamIdAnswer({true, kPublishStreamId});
  control_->QueueNewStreamIdAnswer({true, kPublishStreamId});
  Send(kCommandStartLiveStream, StartPayload("first", 11));
  ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
  const uint64_t before = control_->LastSeq();
  PublishReadyHeldAtTheMicrophoneDuring([&] {
    Send(kCommandStartLiveStream, StartPayload("second", 12));
    ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream, standin::kDefaultWait, 2));
  });

  // What the report started belongs to the second stream now, whose end stops it.
  const std::string id = " " + std::to_string(kPublishStreamId);
  EXPECT_EQ(BriefSince(*control_, before),
            Concat({{entry::kStartMicCaputre + id},
                    BriefEnd(kPublishStreamId),
                    {entry::kNewStreamId + std::string(" second-src"), entry::kOpenOrvoPublishStream + id},
                    {entry::kSetInputMute, entry::kSetAECEnabled, entry::kStartEncodedAudioUpload + id}}))
      << kelvane_test::Join(BriefSince(*control_, before));
  EXPECT_TRUE(WaitForLogLine("publish ready ignored, the upload stream is not open:" +
                             std::to_string(kPublishStreamId)));

  // The second stream's own report is served in full.
  ExpectPublishReadyCalls(BriefPublishReady(kPublishStreamId, "second-src"));
  EndGame();
}

// What the player left running by the time the media library was shut down (or by now): the
// stream ids whose microphone capture or audio upload was started and not stopped afterwards.
std::string LeftRunning(const standin::StandInController& control, uint64_t seq) {
  std::set<uint64_t> mic;
  std::set<uint64_t> upload;
  for (const standin::CallRecord& call : control.CallsSince(seq)) {
    if (call.module != standin::kOrvoModule) continue;
    if (call.name == entry::kUninit) break;
    if (call.name == entry::kStartMicCaputre) mic.insert(call.UInt("stream_id"));
    if (call.name == entry::kStopMicCaputre) mic.erase(call.UInt("stream_id"));
    if (call.name == entry::kStartEncodedAudioUpload) upload.insert(call.UInt("stream_id"));
    if (call.name == entry::kStopEncodedAudioUpload) upload.erase(call.UInt("stream_id"));
  }
  std::string running;
  for (uint64_t id : mic) running += " microphone " + std::to_string(id);
  for (uint64_t id : upload) running += " upload " + std::to_string(id);
  return running;
}

// Whatever the opening, publish-ready and the host's commands did, no microphone capture or audio
// upload is left running for a stream that is not open: not after the stream's opening was
// refused, not after a later start replaced it, not after the end, and not once the player ends.
TEST_F(LiveBroadcastTest, NoMicrophoneOrUploadRunsWithoutAnOpenStream) {
  const std::string first = std::to_string(kPublishStreamId);
  const struct {
    const char* name;
    std::function<void()> steps;
    bool game_ended;                 // the steps end the game themselves
    std::string line;                // a log line the steps must leave, when set
  } cases[] = {
      {"the opening is refused, publish-ready comes all the same, a second start, the end",
       [this] {
         control_->QueueResult(entry::kOpenOrvoPublishStream, false);
         Send(kCommandStartLiveStream, StartPayload("first", 11));
         ASSERT_TRUE(WaitForLogLine("start live failed on call open publish stream"));
         ASSERT_TRUE(control_->FirePublishReady().ok);
         Send(kCommandStartLiveStream, StartPayload("second", 12));
         ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream, standin::kDefaultWait, 2));
         ASSERT_TRUE(control_->FirePublishReady().ok);
         Send(kCommandEndLiveStream, {'\x01'});
         ASSERT_TRUE(UiThreadCaughtUp());
       },
       false, "publish ready ignored, the upload stream is not open:" + first},
      {"publish-ready comes while the opening that is then refused is under way",
       [this] {
         control_->QueueResult(entry::kOpenOrvoPublishStream, false);
         control_->HoldCalls(entry::kOpenOrvoPublishStream);
         Send(kCommandStartLiveStream, StartPayload("first", 11));
         ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
         ASSERT_TRUE(control_->FirePublishReady().ok);
         ASSERT_TRUE(control_->WaitForCall(entry::kCloudStreamTaskModify));
         control_->ReleaseCalls(entry::kOpenOrvoPublishStream);
         ASSERT_TRUE(UiThreadCaughtUp());
         // Nothing of that stream starts again.
         ExpectPublishReadyCalls({});
         Send(kCommandSetMicphoneStatus, MicPayload(1));
         ASSERT_TRUE(UiThreadCaughtUp());
       },
       false, "set microphone status failed, no open upload stream:" + first},
      {"a microphone-on command after the end",
       [this] {
         Send(kCommandStartLiveStream, StartPayload("first", 11));
         ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
         ASSERT_TRUE(control_->FirePublishReady().ok);
         Send(kCommandEndLiveStream, {'\x01'});
         Send(kCommandSetMicphoneStatus, MicPayload(1));
         ASSERT_TRUE(UiThreadCaughtUp());
       },
       false, "set microphone status failed, no open upload stream:" + first},
      {"the host ends the game while the broadcast is live and the microphone on",
       [this] {
         Send(kCommandStartLiveStream, StartPayload("first", 11));
         ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
         ASSERT_TRUE(control_->FirePublishReady().ok);
         Send(kCommandSetMicphoneStatus, MicPayload(0));
         Send(kCommandSetMicphoneStatus, MicPayload(1));
         ASSERT_TRUE(UiThreadCaughtUp());
         EndGame();
       },
       true, "end live stream as the player ends, upload stream id:" + first},
      {"the host ends the game with the microphone on before publish-ready",
       [this] {
         Send(kCommandStartLiveStream, StartPayload("first", 11));
         Send(kCommandSetMicphoneStatus, MicPayload(1));
         ASSERT_TRUE(control_->WaitForCall(entry::kStartMicCaputre));
         EndGame();
       },
       true, "end live stream as the player ends, upload stream id:" + first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase(L"kelvane-live-mic");
    StartGameWithTwoStreamIds();
    // A case that fails goes on to the checks and the next case all the same.
    c.steps();
    if (!c.game_ended) {
      EXPECT_EQ(LeftRunning(*control_, mark_), "") << kelvane_test::Join(BriefSince(*control_, mark_));
      EndGame();
    }
    EXPECT_EQ(LeftRunning(*control_, mark_), "") << kelvane_test::Join(BriefSince(*control_, mark_));
    if (!c.line.empty()) {
      const std::vector<LogLine> lines = Lines();
      const LogLine* found = FindWithPrefix(lines, c.line);
      if (found == nullptr) {
        ADD_FAILURE() << "no line " << c.line << "\n" << Dump(lines);
        continue;
      }
      EXPECT_EQ(found->message, c.line);
      EXPECT_EQ(found->file, "orvo_player_window.cc");
    }
  }
}

// The player's memory in use (committed), in bytes.
uint64_t CommittedBytes(uint32_t process_id) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process_id);
  if (!process) return 0;
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  const BOOL ok = ::GetProcessMemoryInfo(process, &counters, sizeof(counters));
  ::CloseHandle(process);
  return ok ? counters.PagefileUsage : 0;
}

// The longest broadcast name the player takes, in bytes.
constexpr size_t kMaxLiveNameBytes = 256;

// A name at the length limit is served; one byte more, or a name that fills the largest frame the
// pipe takes (control bytes throughout), is refused with one short line, and the player goes on
// with what it had, memory and log barely growing, even with publish-ready reports on two threads.
TEST_F(LiveBroadcastTest, NamesBeyondTheLimitAreRefusedWithOneShortLineAndThePlayerGoesOn) {
  StartGameWithTwoStreamIds();
  const std::string at_limit(kMaxLiveNameBytes, 'n');
  Send(kCommandStartLiveStream, StartPayload(at_limit, 11));
  ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
  ASSERT_TRUE(control_->FirePublishReady().ok);
  ASSERT_EQ(control_->Calls(entry::kCloudStreamTaskModify).size(), 1u);

  // The largest payload a frame holds: the frame's body is the packet record around it.
  std::string control_bytes;
  const size_t huge = ipc::kMaxFrameBodyLength - 64;
  control_bytes.reserve(huge);
  for (size_t i = 0; control_bytes.size() < huge; ++i) control_bytes += static_cast<char>(i % 32);
  const struct {
    const char* name;
    std::string live_name;
    int repeat;
  } cases[] = {
      {"one byte beyond the limit", at_limit + "n", 1},
      {"a name that fills the frame", control_bytes, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(UiThreadCaughtUp());
    log_.Mark();
    const uint64_t calls_before = control_->LastSeq();
    const uint64_t log_before = test_host::FileSize(log_.path());
    const uint64_t memory_before = CommittedBytes(player_->process_id());
    for (int round = 0; round < c.repeat; ++round) {
      Send(kCommandStartLiveStream, StartPayload(c.live_name, 5));
      ASSERT_TRUE(UiThreadCaughtUp());
      ASSERT_TRUE(control_->Fire(standin::FireSpec(standin::Callback::kPublishReady).Threads(2)).ok);
    }
    const uint64_t memory_after = CommittedBytes(player_->process_id());
    // The stream before goes on: each report served it, and only it.
    std::vector<std::string> expected;
    for (int report = 0; report < 2 * c.repeat; ++report) {
      for (const std::string& call : BriefPublishReady(kPublishStreamId, at_limit + "-src")) {
        expected.push_back(call);
      }
    }
    std::vector<std::string> calls = BriefSince(*control_, calls_before);
    calls.erase(std::remove(calls.begin(), calls.end(), std::string(entry::kVurazerozUpdateBitrate)),
                calls.end());
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(calls == expected) << kelvane_test::Join(calls);

    const std::vector<LogLine> lines = Lines();
    std::string line = "start live stream failed on a name longer than 256 bytes, live id:5,name length:" +
                       std::to_string(c.live_name.size()) + ",name begins:";
    if (c.repeat == 1) {
      line += std::string(64, 'n');
    } else {
      for (int i = 0; i < 64; ++i) {
        const int byte = i % 32;
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", byte);
        line += byte == 0 ? "\\0" : byte == 9 ? "\\t" : byte == 10 ? "\\n" : byte == 13 ? "\\r" : hex;
      }
    }
    EXPECT_EQ(CountWithPrefix(lines, line), c.repeat) << Dump(lines);
    for (const LogLine& logged : lines) EXPECT_LT(logged.raw.size(), 4096u) << logged.raw.substr(0, 200);
    // A few hundred bytes of log per command beside the lines of the two reports, and no memory
    // kept.
    EXPECT_LT(test_host::FileSize(log_.path()) - log_before, 16384u * c.repeat);
    if (memory_before != 0 && memory_after != 0) {
      EXPECT_LT(static_cast<int64_t>(memory_after) - static_cast<int64_t>(memory_before), 48ll << 20)
          << memory_before << " -> " << memory_after;
    }
  }

  // The player still takes the next command.
  Send(kCommandStartLiveStream, StartPayload("next", 12));
  ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream, standin::kDefaultWait, 2));
  ExpectPublishReadyCalls(BriefPublishReady(kSecondPublishStreamId, "next-src"));
  EndGame();
}

// Text from the host and the launch parameters goes into log lines with its control characters
// escaped: a line break in it can never begin a line that passes for the player's own.
TEST_F(LiveBroadcastTest, HostTextNeverBeginsALogLineOfItsOwn) {
  const std::string forged = "[1215/000000.000:ERROR:kelvane.cc(1)] forged";
  LaunchConfig config = Config(window_.hwnd());
  config.room_id = "room\r\n" + forged;
  config.ua = std::string("ua\n\0", 4) + forged;
  config.game_id = "game\x1b[31m\t";
  config.game_type = "type\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\\";
  LogFile whole(log_.path(), LogFile::Writer::kAnotherProcess);
  whole.Mark();
  StartGame(config);

  const std::string live = "live\r\n" + forged + "\x01";
  const std::string live_escaped = "live\\r\\n" + forged + "\\x01";
  Send(kCommandStartLiveStream, StartPayload(live, 11));  // served
  ASSERT_TRUE(control_->WaitForCall(entry::kOpenOrvoPublishStream));
  ASSERT_TRUE(control_->FirePublishReady().ok);
  Send(kCommandStartLiveStream, StartPayload(live, 0));  // refused
  ASSERT_TRUE(UiThreadCaughtUp());
  EndGame();

  const std::vector<LogLine> lines = whole.NewLines();
  for (const LogLine& line : lines) {
    EXPECT_TRUE(line.parsed) << "a line that is not the player's own: " << line.raw;
    EXPECT_EQ(line.raw.find_first_of(std::string("\r\0", 2)), std::string::npos) << line.raw;
  }
  const std::string room = "room\\r\\n" + forged;
  const std::string type = "type\\x7F\\u0085\\u2028\\u2029\xc3\xa9\\";
  for (const std::string& expected :
       {"room id:" + room + ",uid:10001",
        "join room app_id:1234 login_mode:3 session_id:5000000001 uid:10001 ua:ua\\n\\0" + forged +
            " is_debug:1",
        "game_id:game\\x1B[31m\\t,game_type:" + type + ",game_level:-2",
        "on start live stream name:" + live_escaped + ",live id:11",
        "Start live stream name:" + live_escaped + "-src,live_id:11",
        "generate mix json stream name: " + live_escaped,
        "generate republish json stream name:" + live_escaped,
        "start live stream failed on invalid param, live id:0,stream name:" + live_escaped}) {
    const LogLine* found = FindWithPrefix(lines, expected);
    ASSERT_NE(found, nullptr) << expected << "\n" << Dump(lines);
    EXPECT_EQ(found->message, expected);
  }
  // The cloud's documents are JSON already: the log shows them as the cloud gets them.
  const auto modify = control_->WaitForCall(entry::kCloudStreamTaskModify, milliseconds(0));
  ASSERT_TRUE(modify);
  const LogLine* mix = FindWithPrefix(lines, "mix json:");
  ASSERT_NE(mix, nullptr);
  EXPECT_EQ(mix->message, "mix json:" + modify->Text("task0_json"));
}

// ---- Stress -------------------------------------------------------------------------------------

TEST_F(PlayerRoadTest, EventsFromFourThreadsAndHostCommandsAtOnceArriveWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  constexpr int64_t kThreadStride = 100000;
  constexpr int kCommands = 200;
  constexpr int32_t kFirstBitrate = 1000;
  StartGame();

  // Thread t reports the frame rates t * 100000 + i, for i = 0, 1, 2...
  const uint64_t ticket = control_->FireAsync(standin::FireSpec(standin::Callback::kFps)
                                                  .Threads(kThreads)
                                                  .Count(kPerThread)
                                                  .Vary("fps", kThreadStride, 1));
  std::atomic<bool> sent_all{true};
  std::thread commands([&]() {
    for (int i = 0; i < kCommands; ++i) {
      if (!host_.SendPacket(kCommandBitrateChanged, JceBytes().Int(1, kFirstBitrate + i).bytes())) {
        sent_all = false;
      }
    }
  });

  std::vector<int64_t> next(kThreads, 0);
  int received = 0;
  std::string problem;
  while (received < kThreads * kPerThread && problem.empty()) {
    ipc::ProcessPacket packet;
    const test_host::ReadStatus status = host_.ReadPacket(packet);
    if (status != test_host::ReadStatus::kOk) {
      problem = std::string("read: ") + test_host::ToString(status);
      break;
    }
    if (packet.command == kCommandWindowCreated) continue;
    if (packet.command != kCommandFps) {
      problem = "command " + std::to_string(packet.command);
      break;
    }
    const int32_t fps =
        ipc::DecodeRecord<orvo::FpsPayload>(packet.payload.data(), packet.payload.size()).fps;
    const int64_t thread = fps / kThreadStride;
    const int64_t index = fps % kThreadStride;
    if (thread < 0 || thread >= kThreads || index != next[thread]) {
      problem = "fps " + std::to_string(fps) + " out of order";
      break;
    }
    ++next[thread];
    ++received;
  }
  commands.join();
  EXPECT_TRUE(problem.empty()) << problem << " after " << received << " events";
  const standin::FireResult fired = control_->WaitFire(ticket);
  ASSERT_TRUE(fired.ok) << fired.error;
  EXPECT_EQ(fired.events, kThreads * kPerThread);
  EXPECT_EQ(fired.thread_ids.size(), static_cast<size_t>(kThreads));
  EXPECT_TRUE(sent_all.load());

  // Every command reached the library, in order.
  ASSERT_TRUE(control_->WaitForCallCount(entry::kVurazerozUpdateBitrate, 1 + kCommands));
  std::vector<int64_t> bitrates;
  for (const standin::CallRecord& call : CallsSinceMark()) {
    if (call.name == entry::kVurazerozUpdateBitrate) bitrates.push_back(call.Int("bitrate"));
  }
  ASSERT_EQ(bitrates.size(), static_cast<size_t>(kCommands));
  for (int i = 0; i < kCommands; ++i) ASSERT_EQ(bitrates[i], kFirstBitrate + i) << i;

  EXPECT_TRUE(EventsUntilMarker().empty());
  EndGame();
  EXPECT_EQ(CountWithPrefix(Lines(), "send process packet error:"), 0);
}

}  // namespace
