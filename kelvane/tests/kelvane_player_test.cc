// kelvane.exe started as the host starts it: a real parent window pumped on a thread of its own,
// the switch "arg" with the Base64 text of a launch record, the host's end of the pipe, and a
// program folder holding kelvane.exe, Dravik.dll and orvosdk\orvosdk.dll (stand-ins whose every
// call the test reads back, with the records decoded field by field).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/test_util.h"
#include "ipc/ipc_message.h"
#include "kelvane/launch_config.h"
#include "kelvane/tests/launch_record.h"
#include "kelvane/tests/log_lines.h"
#include "kelvane/tests/player_fixture.h"
#include "kelvane/tests/player_host.h"
#include "stand_in_control.h"
#include "testing/test_host/host_pipe.h"

namespace {

using kelvane_test::HasInOrder;
using kelvane_test::LogFile;
using kelvane_test::LogLine;
using kelvane_test::Utf8;
using kelvane_test::Frame;
using kelvane_test::Join;
using kelvane_test::kExitFailure;
using kelvane_test::kGameStreamId;
using kelvane_test::OrvoCalls;
using kelvane_test::PlayerTest;
using kelvane_test::StandIns;
using std::chrono::milliseconds;

namespace entry = standin::entry;

// ---- A whole game -------------------------------------------------------------------------------

TEST_F(PlayerTest, RunsTheGameInTheHostWindowUntilTheHostClosesThePipe) {
  LayOut(StandIns().orvosdk, StandIns().dravik);
  test_host::HostPipe host;
  // The host's end of the pipe must exist before the launch: the launch record made by Config
  // carries the pipe name, and the player connects to it as it starts.
  ASSERT_TRUE(host.Create(pipe_name_));

  // While the host window does not answer, no child window can be made in it: the host's hello is
  // in before the player window exists, so the notice that it exists goes out. A packet is logged
  // only once the hello before it has been accepted: its line shows that moment.
  window_.Pause();
  // The launch record names the paused host window as the parent, and ArgOf turns the record into
  // the switch "arg" that the player parses.
  ASSERT_TRUE(Launch(ArgOf(Config(window_.hwnd()))));
  ASSERT_TRUE(host.WaitForClient());
  // The player writes its hello first. The check reports in problem what did not match, and the
  // process id carried in the hello must be that of the launched process.
  const test_host::HelloCheck hello = host.ReadAndCheckHello();
  ASSERT_TRUE(hello.ok) << hello.problem;
  EXPECT_EQ(static_cast<DWORD>(hello.hello.process_id), player_->process_id());
  // The host's hello goes out while the host window still does not answer, so no child window can
  // exist yet.
  ASSERT_TRUE(host.SendHello());
  // Command 16 is out of range. The player logs it only once the hello before it has been
  // accepted, so the wait on the next line marks that moment.
  ASSERT_TRUE(host.SendPacket(16, {'p'}));
  ASSERT_TRUE(WaitForLogLine("invalid ipc command:16"));
  // Once the host window answers again the player window can be made, and the notice that it
  // exists goes out after the accepted hello.
  window_.Resume();

  // The notice: command 14 with the one payload byte 00, as one frame.
  EXPECT_EQ(ReadBytes(host, 11), Frame({0x07, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x1D, 0x00, 0x00, 0x01, 0x00}));

  // The start's last recorded call. A call is recorded before its answer reaches the player, so
  // this wait alone does not mean the start has finished.
  ASSERT_TRUE(control_->WaitForCall(entry::kSetVideoRatio));
  // The exact order of media library calls during the start, from initialisation to the video
  // ratio.
  const std::vector<std::string> start_calls = {
      entry::kInit2, entry::kSetVideoDecodeMode, entry::kJoinRoom, entry::kNewStreamId,
      entry::kOpenOrvoDownlinkStream, entry::kVurazerozUpdateBitrate, entry::kSetVideoRatio};
  // OrvoCalls holds only the media library's calls. Joining them into the message shows the whole
  // sequence when the order differs.
  EXPECT_EQ(OrvoCalls(*control_), start_calls) << Join(OrvoCalls(*control_));
  ASSERT_FALSE(control_->CallNames().empty());
  EXPECT_EQ(control_->CallNames().front(), entry::kDravikInit);

  // The player window: a hidden child of the host window, 1280.4 x 720 scaled by 1.5 and truncated.
  HWND child = ::FindWindowExW(window_.hwnd(), nullptr, nullptr, L"PlayerWnd");
  ASSERT_NE(child, nullptr);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(child, &owner);
  EXPECT_EQ(owner, player_->process_id());
  // GA_PARENT gives the real parent rather than the owner, so this checks the window's place in
  // the host's window tree.
  EXPECT_EQ(::GetAncestor(child, GA_PARENT), window_.hwnd());
  // Both the visibility query and the style bit are checked. IsWindowVisible also depends on the
  // parent's visibility, while WS_VISIBLE is the child's own flag.
  EXPECT_FALSE(::IsWindowVisible(child));
  const LONG style = ::GetWindowLongW(child, GWL_STYLE);
  // WS_CHILD is tested as a bit, since the style holds other flags as well.
  EXPECT_TRUE(style & WS_CHILD);
  EXPECT_FALSE(style & WS_VISIBLE);
  // GetWindowRect returns screen coordinates. The mapping below moves them into the host window's
  // client coordinates, so 0,0 means the top-left corner of the host's client area.
  RECT rect;
  ASSERT_TRUE(::GetWindowRect(child, &rect));
  ::MapWindowPoints(nullptr, window_.hwnd(), reinterpret_cast<POINT*>(&rect), 2);
  EXPECT_EQ(rect.left, 0);
  EXPECT_EQ(rect.top, 0);
  // 1280.4 times 1.5 is 1920.6, and truncation gives 1920. 720 times 1.5 is exactly 1080.
  EXPECT_EQ(rect.right - rect.left, 1920);
  EXPECT_EQ(rect.bottom - rect.top, 1080);
  // Both sides are cast to UINT because GetClassLongPtrW returns a pointer-sized value. The class
  // style must be exactly these three flags, no more.
  EXPECT_EQ(static_cast<UINT>(::GetClassLongPtrW(child, GCL_STYLE)),
            static_cast<UINT>(CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS));

  // What the media library received.
  const auto init = control_->WaitForCall(entry::kInit2);
  ASSERT_TRUE(init);
  // The media library's log file lies in the log folder the test expects for the current day.
  const std::wstring log_dir = kelvane_test::TodayLogFolder();
  EXPECT_EQ(init->Text("log_file"), Utf8(log_dir + L"\\orvosdk.log"));
  EXPECT_EQ(init->Text("log_dir"), Utf8(log_dir));
  EXPECT_EQ(init->Text("data_dir"), Utf8(kelvane_test::DataFolder()));
  // Each text field comes with two lengths that must agree.
  EXPECT_EQ(init->UInt("log_file_len"), init->UInt("log_file_units"));
  EXPECT_EQ(init->UInt("log_dir_len"), init->UInt("log_dir_units"));
  EXPECT_EQ(init->UInt("data_dir_len"), init->UInt("data_dir_units"));
  // The log folder's length must equal the wide path's wchar_t count, tying those length fields to
  // UTF-16 units of the original path.
  EXPECT_EQ(init->UInt("log_dir_len"), log_dir.size());

  const auto decode = control_->WaitForCall(entry::kSetVideoDecodeMode);
  ASSERT_TRUE(decode);
  // The decode mode is 2, and the window handed to the library is the player window, compared as
  // an integer handle.
  EXPECT_EQ(decode->Int("mode"), 2);
  EXPECT_EQ(decode->UInt("window"), reinterpret_cast<uintptr_t>(child));

  const auto join = control_->WaitForCall(entry::kJoinRoom);
  ASSERT_TRUE(join);
  // Describe renders every field of the record, so this single comparison pins the whole join-room
  // record, including the fields known only by their offsets.
  EXPECT_EQ(join->Describe(),
            "KTMediaCAPI_JoinRoom(off0=0, off4=0, login_mode=3, app_id=1234, "
            "session_id=5000000001, session_id_2=5000000001, uid=10001, off40=1, off48=0, "
            "off56=\"pc_game_mix\", ua=\"ua-test/2\", off64=\"\", off68=0, off72=0, is_debug=1, "
            "off77=0, off80=0)");

  const auto new_id = control_->WaitForCall(entry::kNewStreamId);
  ASSERT_TRUE(new_id);
  // The stream name comes from the room named in the launch record, and the same room appears
  // later in the "room id:" log line.
  EXPECT_EQ(new_id->Text("name"), "room-42");

  const auto open = control_->WaitForCall(entry::kOpenOrvoDownlinkStream);
  ASSERT_TRUE(open);
  // The whole open-stream record, including the game id and type that also appear in the
  // "game_id:" log line.
  EXPECT_EQ(open->Describe(),
            "KTMediaCAPI_OpenOrvoDownlinkStream(stream_id=21474836487, arg2=1, off0=0, off4=101, "
            "off8=0, off12=1, off13=0, off16=\"\", game_id=\"game-7\", game_type=\"cloud\", "
            "off28=30000, result=1)");

  const auto bitrate = control_->WaitForCall(entry::kVurazerozUpdateBitrate);
  ASSERT_TRUE(bitrate);
  // The first bitrate sent at start, which also appears in the "update bitrate :4500" line.
  EXPECT_EQ(bitrate->UInt("bitrate"), 4500u);
  const auto ratio = control_->WaitForCall(entry::kSetVideoRatio);
  ASSERT_TRUE(ratio);
  EXPECT_EQ(ratio->Int("mode"), 1);
  // Exact equality on a double works here because 1.5 is exactly representable in binary.
  EXPECT_EQ(ratio->Double("ratio"), 1.5);

  // A call is recorded before its answer reaches the player: the start is over once the answer of
  // the last call is logged.
  ASSERT_TRUE(WaitForLogLine("call KTMediaCAPI_SetVideoRatio result:1"));

  // Packets from the host: out of range and empty ones are dropped, an accepted one reaches the
  // window, which does not handle command 1.
  ASSERT_TRUE(host.SendPacket(15, {'x'}));
  // An empty payload is dropped and logged as "payload is empty", just as command 15 is dropped as
  // out of range.
  ASSERT_TRUE(host.SendPacket(7, {}));
  // Command 1 is in range and has a payload, so it passes the pipe checks and reaches the window,
  // which logs it as unhandled.
  ASSERT_TRUE(host.SendPacket(1, {'x'}));
  EXPECT_TRUE(WaitForLogLine("un-handled protocol:1"));

  // The host closes the pipe: the game ends, the window goes, the library is unloaded. The window
  // is looked at while the process still runs, held in the library's shutdown.
  const uint64_t before_close = control_->LastSeq();
  // Holding the library's shutdown call keeps the process alive after the pipe closes, so the
  // window can be checked while the player still runs.
  control_->HoldCalls(entry::kUninit);
  host.Close();
  ASSERT_TRUE(control_->WaitForCall(entry::kUninit));
  // Proves the window check below happens inside the player's shutdown, not after the process has
  // ended.
  EXPECT_TRUE(player_->running());
  // The player window is already destroyed before the library's shutdown returns.
  EXPECT_FALSE(::IsWindow(child));
  // Without this release the held call never returns and the player never exits.
  control_->ReleaseCalls(entry::kUninit);
  EXPECT_EQ(WaitForExit(), 0u);

  std::vector<std::string> end_calls;
  for (const standin::CallRecord& call : control_->CallsSince(before_close)) {
    end_calls.push_back(call.name);
  }
  const std::vector<std::string> expected_end = {entry::kCloseOrvoDownlinkStream, entry::kLeaveRoom,
                                                 entry::kUninit, entry::kDravikUnInit};
  EXPECT_EQ(end_calls, expected_end) << Join(end_calls);
  const auto close = control_->WaitForCall(entry::kCloseOrvoDownlinkStream);
  ASSERT_TRUE(close);
  // The stream that is closed is the game stream that was opened at start.
  EXPECT_EQ(close->UInt("stream_id"), kGameStreamId);

  const std::vector<LogLine> lines = Lines();
  std::string missing;
  // HasInOrder matches message prefixes in order without requiring them to be adjacent.
  // "UnInitialize sdk." must appear twice, once before the message loop exits and once after the
  // library is unloaded.
  EXPECT_TRUE(HasInOrder(lines,
                         {"load orvosdk.", "Initialize sdk.",
                          "log path:" + Utf8(log_dir),
                          "log file:" + Utf8(log_dir + L"\\orvosdk.log"),
                          "data path:" + Utf8(kelvane_test::DataFolder()),
                          "room id:room-42,uid:10001",
                          "join room app_id:1234 login_mode:3 session_id:5000000001 uid:10001 "
                          "ua:ua-test/2 is_debug:1",
                          "stream id:21474836487",
                          "game_id:game-7,game_type:cloud,game_level:-2",
                          "update bitrate :4500",
                          "set video ratio mode:1,ratio:1.5",
                          "call KTMediaCAPI_SetVideoRatio result:1",
                          "on pipe message buffer size:",
                          "invalid ipc command:15",
                          "payload is empty",
                          "OnPipeMessagecommand:1,packet length:1",
                          "un-handled protocol:1",
                          "on pipe error:109,message: ",
                          "Stop game; is pull stream:1,stream id:21474836487",
                          "UnInitialize sdk.",
                          "message loop exiting,code:0",
                          "unload orvosdk.",
                          "UnInitialize sdk."},
                         &missing))
      << "missing: " << missing << "\n" << kelvane_test::Dump(lines);
  // With the host's hello in before the notice, no send of the player was refused.
  EXPECT_EQ(kelvane_test::CountWithPrefix(lines, "send process packet error:"), 0);

  // Every line carries the base library's prefix and one of the player's source files.
  for (const LogLine& line : lines) {
    // ASSERT stops at the first line without the prefix, since its file and severity would mean
    // nothing.
    ASSERT_TRUE(line.parsed) << line.raw;
    EXPECT_TRUE(line.file == "kelvane.cc" || line.file == "kelvane_instance.cc" ||
                line.file == "orvo_sdk_wrapper.cc" || line.file == "orvo_player_window.cc" ||
                line.file == "orvo_player_window.h")
        << line.raw;
  }
  // For each prefix, the first line that has it must come from the given source file with the
  // given severity.
  const struct {
    const char* prefix;
    const char* file;
    const char* severity;
  } sources[] = {
      {"load orvosdk.", "kelvane_instance.cc", "INFO"},
      {"Initialize sdk.", "orvo_sdk_wrapper.cc", "INFO"},
      {"room id:", "orvo_player_window.cc", "INFO"},
      {"OnPipeMessage", "orvo_player_window.h", "INFO"},
      {"invalid ipc command:", "kelvane_instance.cc", "ERROR"},
      {"on pipe error:", "kelvane_instance.cc", "WARNING"},
      {"message loop exiting", "kelvane_instance.cc", "INFO"},
  };
  for (const auto& source : sources) {
    // FindWithPrefix gives the first matching line or null, and a null result ends the test before
    // it is dereferenced.
    const LogLine* line = kelvane_test::FindWithPrefix(lines, source.prefix);
    ASSERT_NE(line, nullptr) << source.prefix;
    EXPECT_EQ(line->file, source.file) << line->raw;
    EXPECT_EQ(line->severity, source.severity) << line->raw;
  }
}

TEST_F(PlayerTest, LaunchSizesBeyondTheInt32RangeOrNotANumberStillMakeTheWindow) {
  const struct {
    const char* name;
    double width;
    double height;
    double scale;
    LONG expected_width;
    LONG expected_height;
  } cases[] = {
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 720, 1.5, 0, 1080},
      {"beyond the range", 1e12, 3e9, 1, 2147483647, 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase(L"kelvane-size");
    LayOut(StandIns().orvosdk, StandIns().dravik);
    test_host::HostPipe host;
    ASSERT_TRUE(host.Create(pipe_name_));
    // Only the size and scale differ from the default launch record, so any other start-up failure
    // would show up as a wrong case.
    LaunchConfig config = Config(window_.hwnd());
    config.width = c.width;
    config.height = c.height;
    config.dpi_scale = c.scale;
    ASSERT_TRUE(Launch(ArgOf(config)));
    ConnectAndWaitForGame(host);
    HWND child = ::FindWindowExW(window_.hwnd(), nullptr, nullptr, L"PlayerWnd");
    ASSERT_NE(child, nullptr);
    RECT rect;
    // Only the width and height are compared, so the window's position on screen does not matter
    // here.
    ASSERT_TRUE(::GetWindowRect(child, &rect));
    EXPECT_EQ(rect.right - rect.left, c.expected_width);
    EXPECT_EQ(rect.bottom - rect.top, c.expected_height);
    host.Close();
    EXPECT_EQ(WaitForExit(), 0u);
  }
}

TEST_F(PlayerTest, NoticeOfTheWindowIsDroppedWhenTheHostsHelloComesLate) {
  LayOut(StandIns().orvosdk, StandIns().dravik);
  test_host::HostPipe host;
  ASSERT_TRUE(host.Create(pipe_name_));
  ASSERT_TRUE(Launch(ArgOf(Config(window_.hwnd()))));
  ASSERT_TRUE(host.WaitForClient());
  // The player's hello is read, but the host's reply is held back on purpose.
  ASSERT_TRUE(host.ReadAndCheckHello().ok);
  // The room is joined after the notice was sent: the host's hello comes only now.
  ASSERT_TRUE(control_->WaitForCall(entry::kJoinRoom));
  ASSERT_TRUE(host.SendHello());
  ASSERT_TRUE(control_->WaitForCall(entry::kSetVideoRatio));
  // For 500 ms no byte arrives, so the refused notice is neither queued nor sent again once the
  // hello is in.
  EXPECT_TRUE(host.ExpectSilence(milliseconds(500))) << "the notice was not dropped";

  host.Close();
  EXPECT_EQ(WaitForExit(), 0u);
  const std::vector<LogLine> lines = Lines();
  const LogLine* refused = kelvane_test::FindWithPrefix(lines, "send process packet error:");
  ASSERT_NE(refused, nullptr) << kelvane_test::Dump(lines);
  // The message ends with the system text for the same code that the log line reports.
  EXPECT_EQ(refused->message,
            "send process packet error:10057,message:" + std::system_category().message(10057));
  EXPECT_EQ(refused->severity, "ERROR");
  // The refused notice comes before the room step, which fixes when it was attempted during the
  // start.
  EXPECT_TRUE(HasInOrder(lines, {"send process packet error:", "room id:"}));
}

TEST_F(PlayerTest, ZeroLengthFrameEndsTheGameWhileTheHostKeepsThePipeOpen) {
  test_host::HostPipe host;
  ASSERT_NO_FATAL_FAILURE(LaunchAndConnect(host, StandIns().dravik));
  const uint64_t before = control_->LastSeq();

  // The host's end of the session; its handle stays open until the player has gone.
  ASSERT_TRUE(host.WriteHeader(0));
  // A frame header of length 0 alone ends the game with exit code 0, even though the host never
  // closes its handle.
  EXPECT_EQ(WaitForExit(), 0u);
  // The player closed its own end as it exited.
  EXPECT_TRUE(host.WaitForPeerClose());

  std::vector<std::string> end_calls;
  for (const standin::CallRecord& call : control_->CallsSince(before)) end_calls.push_back(call.name);
  // The teardown is the same one that closing the pipe causes.
  EXPECT_EQ(end_calls, (std::vector<std::string>{entry::kCloseOrvoDownlinkStream, entry::kLeaveRoom,
                                                 entry::kUninit, entry::kDravikUnInit}))
      << Join(end_calls);
  const std::vector<LogLine> lines = Lines();
  // The logged code and text come from the pipe's own error category for a zero-length frame, not
  // from the system.
  EXPECT_TRUE(HasInOrder(lines, {"on pipe error:2,message: " +
                                     std::error_code(ipc::PipeError::kZeroLengthFrame).message(),
                                 "Stop game; is pull stream:1", "UnInitialize sdk.",
                                 "message loop exiting,code:0"}))
      << kelvane_test::Dump(lines);
}

// ---- Start-up failures --------------------------------------------------------------------------

enum class Library { kFull, kMissing, kWithoutInit2, kWithoutSetOutputVolume };

struct StartFailure {
  const char* name;
  Library library;
  // The command line, given the fixture and the host window.
  std::function<std::wstring(PlayerTest*, HWND)> arguments;
  // Answers set before the start (may be empty).
  std::function<void(standin::StandInController&)> answers;
  // Log lines, in order (message prefixes); the last one is start-up's own.
  std::vector<std::string> lines;
  // Message prefixes that must not appear in the log at all.
  std::vector<std::string> absent;
  // The exact media library calls, in order. An empty list means the library was never called.
  std::vector<std::string> orvo_calls;
  // Whether kelvane.exe connected to the host's pipe; unset once the endpoint was made, since the
  // connection then races the process's end.
  std::optional<bool> pipe_opened;
};

class PlayerStartTest : public PlayerTest {
 public:
  // Starts from the default record for this parent and lets the case change one field before
  // encoding.
  std::wstring Arg(HWND parent, const std::function<void(LaunchConfig&)>& change) {
    LaunchConfig config = Config(parent);
    change(config);
    return ArgOf(config);
  }
  std::wstring DefaultArg(HWND parent) { return ArgOf(Config(parent)); }
  std::wstring Folder() const { return folder_; }

  // Lays out, launches, expects the failure exit code, then checks the log, the calls and, if
  // asked, the pipe. The optional during hook runs between the launch and the wait for exit.
  void Run(const StartFailure& c, kelvane_test::HostWindow& window,
           const std::function<void()>& during = nullptr) {
    switch (c.library) {
      case Library::kFull: LayOut(StandIns().orvosdk, StandIns().dravik); break;
      // An empty path lays out no media library at all.
      case Library::kMissing: LayOut(L"", StandIns().dravik); break;
      case Library::kWithoutInit2: LayOut(StandIns().orvosdk_without_init2, StandIns().dravik); break;
      case Library::kWithoutSetOutputVolume:
        LayOut(StandIns().orvosdk_without_set_output_volume, StandIns().dravik);
        break;
    }
    // Answers are set before the launch so that even the first call gets them.
    if (c.answers) c.answers(*control_);
    test_host::HostPipe host;
    ASSERT_TRUE(host.Create(pipe_name_));
    log_.Mark();
    ASSERT_TRUE(Launch(c.arguments(this, window.hwnd())));
    // Runs while the player may still be starting, for example to remove the parent window halfway
    // through.
    if (during) during();
    EXPECT_EQ(WaitForExit(), kExitFailure);

    const std::vector<LogLine> lines = Lines();
    std::string missing;
    EXPECT_TRUE(HasInOrder(lines, c.lines, &missing))
        << "missing: " << missing << "\n" << kelvane_test::Dump(lines);
    for (const std::string& absent : c.absent) {
      EXPECT_EQ(kelvane_test::CountWithPrefix(lines, absent), 0) << absent;
    }
    ASSERT_FALSE(lines.empty());
    // The last line must equal the case's last entry exactly, so that entry is a whole message
    // rather than a prefix.
    EXPECT_EQ(lines.back().message, c.lines.back()) << kelvane_test::Dump(lines);
    EXPECT_EQ(lines.back().severity, "ERROR");
    EXPECT_EQ(lines.back().file, "kelvane.cc");

    EXPECT_EQ(OrvoCalls(*control_), c.orvo_calls) << Join(OrvoCalls(*control_));
    // The crash-dump client is initialised before and shut down after everything else.
    const std::vector<std::string> dravik = control_->CallNames(standin::kDravikModule);
    EXPECT_EQ(dravik, (std::vector<std::string>{entry::kDravikInit, entry::kDravikUnInit}));
    if (c.pipe_opened) {
      // A zero wait only polls, so this reports whether a connection already happened by the time
      // of exit.
      EXPECT_EQ(host.WaitForClient(milliseconds(0)), *c.pipe_opened);
    }
  }
};

TEST_F(PlayerStartTest, EachFailedStartUpStepEndsTheProcessWithMinusOne) {
  const std::string sdk_path = "load orvosdk failed path:";
  // A handle that named a window once.
  HWND gone = ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ::DestroyWindow(gone);
  const std::vector<StartFailure> cases = {
      {"no switch arg", Library::kFull, [](PlayerTest*, HWND) { return std::wstring(); }, nullptr,
       {"arg is null or empty.", "parsing command line failed."}, {"load orvosdk."}, {}, false},
      {"arg without a value", Library::kFull, [](PlayerTest*, HWND) { return std::wstring(L"--arg="); },
       nullptr, {"arg is null or empty.", "parsing command line failed."}, {}, {}, false},
      {"arg that is not Base64", Library::kFull,
       [](PlayerTest*, HWND) { return std::wstring(L"--arg=AB*D"); }, nullptr,
       {"parsing command line failed."}, {"arg is null or empty."}, {}, false},
      {"arg with text outside ASCII", Library::kFull,
       [](PlayerTest*, HWND) { return std::wstring(L"--arg=AAAA\u00e9"); }, nullptr,
       {"parsing command line failed."}, {"arg is null or empty."}, {}, false},
      {"no parent window", Library::kFull,
       [](PlayerTest* t, HWND parent) {
         return static_cast<PlayerStartTest*>(t)->Arg(parent, [](LaunchConfig& c) { c.parent_window = 0; });
       },
       nullptr, {"parsing command line failed."}, {"arg is null or empty."}, {}, false},
      {"parent handle that names no window", Library::kFull,
       [gone](PlayerTest* t, HWND parent) {
         return static_cast<PlayerStartTest*>(t)->Arg(parent, [gone](LaunchConfig& c) {
           // The handle of a destroyed window, widened through intptr_t into the record's 64-bit
           // field.
           c.parent_window = static_cast<int64_t>(reinterpret_cast<intptr_t>(gone));
         });
       },
       nullptr, {"parsing command line failed."}, {}, {}, false},
      {"empty pipe name", Library::kFull,
       [](PlayerTest* t, HWND parent) {
         return static_cast<PlayerStartTest*>(t)->Arg(parent, [](LaunchConfig& c) { c.pipe_name.clear(); });
       },
       nullptr, {"parsing command line failed."}, {}, {}, false},
      {"no orvosdk.dll", Library::kMissing,
       [](PlayerTest* t, HWND parent) { return static_cast<PlayerStartTest*>(t)->DefaultArg(parent); },
       nullptr, {"load orvosdk.", "Initialize sdk.", sdk_path, "load orvo SDK failed."}, {}, {}, false},
      {"orvosdk.dll without KTMediaCAPI_Init2", Library::kWithoutInit2,
       [](PlayerTest* t, HWND parent) { return static_cast<PlayerStartTest*>(t)->DefaultArg(parent); },
       nullptr,
       {"load orvosdk.", "Initialize sdk.", "load function errorKTMediaCAPI_Init2", "load orvo SDK failed."},
       {"log path:"}, {}, false},
      {"orvosdk.dll without KTMediaCAPI_SetOutputVolume", Library::kWithoutSetOutputVolume,
       [](PlayerTest* t, HWND parent) { return static_cast<PlayerStartTest*>(t)->DefaultArg(parent); },
       nullptr,
       {"load orvosdk.", "Initialize sdk.", "load function errorKTMediaCAPI_SetOutputVolume",
        "load orvo SDK failed."},
       {"log path:"}, {}, false},
      {"KTMediaCAPI_Init2 fails", Library::kFull,
       [](PlayerTest* t, HWND parent) { return static_cast<PlayerStartTest*>(t)->DefaultArg(parent); },
       [](standin::StandInController& c) { c.SetInit2Result(false); },
       {"log path:", "log file:", "data path:", "call KTMediaCAPI_Init2 failed", "load orvo SDK failed."},
       {}, {entry::kInit2}, false},
      {"KTMediaCAPI_NewStreamId fails", Library::kFull,
       [](PlayerTest* t, HWND parent) { return static_cast<PlayerStartTest*>(t)->DefaultArg(parent); },
       [](standin::StandInController& c) { c.SetNewStreamIdAnswer({false, std::nullopt}); },
       {"join room", "call KTMediaCAPI_NewStreamId failed.", "start game failed", "quit player.",
        "Stop game; is pull stream:0,stream id:0", "UnInitialize sdk.", "Create player windows failed"},
       {"unload orvosdk.", "stream id:"},
       {entry::kInit2, entry::kSetVideoDecodeMode, entry::kJoinRoom, entry::kNewStreamId, entry::kUninit},
       std::nullopt},
      {"the game stream does not open", Library::kFull,
       [](PlayerTest* t, HWND parent) { return static_cast<PlayerStartTest*>(t)->DefaultArg(parent); },
       [](standin::StandInController& c) { c.SetOpenDownlinkResult(false); },
       {"game_id:game-7,game_type:cloud,game_level:-2",
        "call KTMediaCAPI_OpenOrvoDownlinkStream failed,game_id:game-7,game_type:cloud,game_level:-2",
        "start game failed", "quit player.", "Stop game; is pull stream:0,stream id:21474836487",
        "UnInitialize sdk.", "Create player windows failed"},
       {"unload orvosdk.", "update bitrate"},
       {entry::kInit2, entry::kSetVideoDecodeMode, entry::kJoinRoom, entry::kNewStreamId,
        entry::kOpenOrvoDownlinkStream, entry::kUninit},
       std::nullopt},
  };

  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    NextCase(L"kelvane-start");
    Run(c, window_);
    // A missing library also gets its full path line checked: the program folder's
    // orvosdk\orvosdk.dll with the load error code, logged by the SDK wrapper.
    if (c.library == Library::kMissing) {
      const std::vector<LogLine> lines = Lines();
      const LogLine* line = kelvane_test::FindWithPrefix(lines, sdk_path);
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->message, sdk_path + Utf8(folder_ + L"\\orvosdk\\orvosdk.dll") + ",error code:126");
      EXPECT_EQ(line->file, "orvo_sdk_wrapper.cc");
    }
  }
}

TEST_F(PlayerStartTest, ParentWindowGoneBeforeThePlayerWindowIsMade) {
  // The parent passes the check of the launch parameters and is gone when the window is made:
  // nothing of the game starts, and the media library is left loaded.
  kelvane_test::HostWindow doomed;
  // The start stops inside the library's initialisation, after the launch parameters and the
  // parent were checked.
  control_->HoldCalls(entry::kInit2);
  // Only the failure to create the window follows. There is no quit, no library shutdown and no
  // unload, so the library stays loaded.
  const StartFailure c = {
      "parent window gone", Library::kFull,
      [](PlayerTest* t, HWND parent) { return static_cast<PlayerStartTest*>(t)->DefaultArg(parent); },
      nullptr, {"load orvosdk.", "Create player windows failed"},
      {"quit player.", "unload orvosdk.", "UnInitialize sdk.", "room id:"}, {entry::kInit2},
      std::nullopt};
  // Destroy the parent only once Init2 is in, then let the start go on to make the window.
  Run(c, doomed, [&]() {
    ASSERT_TRUE(control_->WaitForCall(entry::kInit2));
    doomed.Destroy();
    control_->ReleaseCalls(entry::kInit2);
  });
}

TEST_F(PlayerTest, PacketsAfterAFailedStartReachNeitherTheGoneInstanceNorItsWindow) {
  // The game stream does not open, so start-up fails once the endpoint and the window exist; the
  // stand-in holds the process between the game instance's destruction and its exit.
  LayOut(StandIns().orvosdk, StandIns().dravik);
  // The game stream fails to open, so start-up fails after the pipe endpoint and the window exist.
  control_->SetOpenDownlinkResult(false);
  // The crash-dump client's shutdown is the last call, so holding it keeps the process alive after
  // the game instance is gone.
  control_->HoldCalls(entry::kDravikUnInit);
  // Without a buffer, a write completes only once the player has read all of it.
  test_host::HostPipe host;
  test_host::HostPipe::ServerOptions unbuffered;
  unbuffered.buffer_size = 0;
  // With a buffer size of 0, each write completes only once the player has read all of it.
  ASSERT_TRUE(host.Create(pipe_name_, unbuffered));
  ASSERT_TRUE(Launch(ArgOf(Config(window_.hwnd()))));
  ASSERT_TRUE(host.WaitForClient());
  ASSERT_TRUE(host.ReadAndCheckHello().ok);
  ASSERT_TRUE(host.SendHello());
  ASSERT_TRUE(control_->WaitForCall(entry::kDravikUnInit));

  // The I/O thread still reads. The second packet is read only after the first one was handled.
  ASSERT_TRUE(host.SendPacket(4, kelvane_test::JceBytes().Int(0, 1).Double(1, 2.0).bytes()));
  // The second write completes only after the player has read it, and that happens only after the
  // first packet was handled. So when this returns, both packets have met the gone instance.
  ASSERT_TRUE(host.SendPacket(7, {'x'}));
  control_->ReleaseCalls(entry::kDravikUnInit);
  EXPECT_EQ(WaitForExit(), kExitFailure);

  const std::vector<LogLine> lines = Lines();
  std::string missing;
  ASSERT_TRUE(HasInOrder(lines, {"start game failed", "quit player.", "Create player windows failed"}, &missing))
      << "missing: " << missing << "\n" << kelvane_test::Dump(lines);
  EXPECT_EQ(lines.back().message, "Create player windows failed") << kelvane_test::Dump(lines);
  // Neither packet reached the instance's or the window's handlers, which would have logged these
  // lines.
  EXPECT_EQ(kelvane_test::CountWithPrefix(lines, "on pipe message buffer size:"), 0) << kelvane_test::Dump(lines);
  EXPECT_EQ(kelvane_test::CountWithPrefix(lines, "OnPipeMessage"), 0) << kelvane_test::Dump(lines);
  EXPECT_EQ(OrvoCalls(*control_),
            (std::vector<std::string>{entry::kInit2, entry::kSetVideoDecodeMode, entry::kJoinRoom,
                                      entry::kNewStreamId, entry::kOpenOrvoDownlinkStream, entry::kUninit}))
      << Join(OrvoCalls(*control_));
}

// ---- The crash-dump client ----------------------------------------------------------------------

TEST_F(PlayerTest, WithoutTheCrashDumpClientTheGameStartsAfterOneErrorLine) {
  test_host::HostPipe host;
  // An empty path lays out no crash-dump client.
  ASSERT_NO_FATAL_FAILURE(LaunchAndConnect(host, L""));
  host.Close();
  EXPECT_EQ(WaitForExit(), 0u);
  EXPECT_TRUE(control_->CallNames(standin::kDravikModule).empty());

  // Written before logging is set up: to standard error (and the debugger), not to the log file.
  const std::string expected =
      "load dump client failed path:" + Utf8(folder_ + L"\\Dravik.dll") + ",error code:126";
  int dump_lines = 0;
  // The failure is written before logging is set up, so it goes only to standard error, never to
  // the log file.
  const std::string err = player_->Error();
  for (const std::string& raw : base_test::SplitLines(err)) {
    const LogLine line = kelvane_test::ParseLogLine(raw);
    if (line.message == expected) {
      ++dump_lines;
      EXPECT_EQ(line.file, "kelvane.cc");
      EXPECT_EQ(line.severity, "ERROR");
    }
  }
  // The line appears exactly once on standard error.
  EXPECT_EQ(dump_lines, 1) << err;
  EXPECT_EQ(kelvane_test::CountWithPrefix(Lines(), "load dump client failed"), 0);
  // The game still started and ended normally without the crash-dump client.
  EXPECT_TRUE(HasInOrder(Lines(), {"load orvosdk.", "message loop exiting,code:0"}));
}

TEST_F(PlayerTest, CrashDumpClientWithoutUnInitIsNeitherInitialisedNorShutDown) {
  test_host::HostPipe host;
  // A crash-dump client lacking its shutdown entry is not used at all, and its absence is not
  // reported as a load failure.
  ASSERT_NO_FATAL_FAILURE(LaunchAndConnect(host, StandIns().dravik_without_uninit));
  host.Close();
  EXPECT_EQ(WaitForExit(), 0u);
  EXPECT_TRUE(control_->CallNames(standin::kDravikModule).empty());
  EXPECT_EQ(player_->Error().find("load dump client failed"), std::string::npos);
}

// ---- The debug pause ----------------------------------------------------------------------------

TEST_F(PlayerTest, DebugSwitchShowsTheProcessIdBeforeAnythingStarts) {
  LayOut(StandIns().orvosdk, StandIns().dravik);
  test_host::HostPipe host;
  ASSERT_TRUE(host.Create(pipe_name_));
  // The debug switch comes before the record switch on the command line.
  ASSERT_TRUE(Launch(L"--debug " + ArgOf(Config(window_.hwnd()))));

  HWND box = nullptr;
  // Polls for up to 500 times 20 ms, that is 10 s, for a box titled "Note" owned by the player
  // process.
  for (int i = 0; i < 500 && !box; ++i) {
    box = kelvane_test::FindProcessWindow(player_->process_id(), nullptr, L"Note");
    if (!box) std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(box, nullptr) << "no message box";
  // Its text is the process id. Under Wine the box's title appears before its text: look until the
  // text is there.
  auto box_text = [box]() {
    std::wstring text;
    for (HWND item = ::GetWindow(box, GW_CHILD); item; item = ::GetWindow(item, GW_HWNDNEXT)) {
      wchar_t class_name[64] = {};
      ::GetClassNameW(item, class_name, 64);
      if (std::wstring(class_name) == L"Static") {
        wchar_t buffer[64] = {};
        ::GetWindowTextW(item, buffer, 64);
        if (buffer[0]) text = buffer;
      }
    }
    return text;
  };
  const std::wstring pid = std::to_wstring(player_->process_id());
  std::wstring text = box_text();
  // Polls for up to 500 times 10 ms, that is 5 s, until the text equals the process id.
  for (int i = 0; i < 500 && text != pid; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    text = box_text();
  }
  EXPECT_EQ(text, pid);
  // Nothing has started: no crash-dump client, no log line, no pipe.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(control_->Calls().empty());
  EXPECT_TRUE(Lines().empty()) << kelvane_test::Dump(Lines());
  // A zero wait only polls: the player has not connected to the pipe yet.
  EXPECT_FALSE(host.WaitForClient(milliseconds(0)));

  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  // Once the box is answered, the start goes on as usual.
  ConnectAndWaitForGame(host);
  host.Close();
  EXPECT_EQ(WaitForExit(), 0u);
  // The crash-dump client is still the first thing called after the pause.
  EXPECT_EQ(control_->CallNames().front(), entry::kDravikInit);
}

}  // namespace
