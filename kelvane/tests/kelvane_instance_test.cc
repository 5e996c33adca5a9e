// In-process tests of the game instance: the task queue and the message loop (on this test's main
// thread, which plays the UI thread), the packets the host sends before the window exists, the
// refusal of packets that cannot go out, the teardown after a pipe failure, and the decoding of
// the launch parameters.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "asio/io_context.hpp"
#include "asio/post.hpp"
#include "base/at_exit.h"
#include "base/logging.h"
#include "common/jce_field_writer.h"
#include "ipc/async_pipe.h"
#include "ipc/end_point.h"
#include "ipc/ipc_message.h"
#include "ipc/process_packet.h"
#include "kelvane/kelvane_instance.h"
#include "kelvane/launch_config.h"
#include "kelvane/orvo_player_window.h"
#include "kelvane/tests/launch_record.h"
#include "kelvane/tests/log_lines.h"

namespace {

using kelvane_test::HasInOrder;
using kelvane_test::LogFile;
using kelvane_test::LogLine;

// The file this test program logs to (set up in main).
std::wstring g_log_path;

// ---- A trace of what the UI thread does ---------------------------------------------------------
// Task runs are recorded by the tasks; message retrievals by a WH_GETMESSAGE hook, which the system
// calls for every message that PeekMessageW or GetMessageW hands out, and tells whether it was
// removed (GetMessageW) or only looked at (PeekMessageW with PM_NOREMOVE).
std::vector<std::string>* g_trace = nullptr;

std::string MessageName(UINT message) {
  switch (message) {
    case WM_NULL: return "WM_NULL";
    case WM_QUIT: return "WM_QUIT";
    case WM_MOUSEMOVE: return "WM_MOUSEMOVE";
    case WM_NCMOUSEMOVE: return "WM_NCMOUSEMOVE";
    case WM_PAINT: return "WM_PAINT";
    case 0x0118: return "WM_SYSTIMER";
    case WM_APP: return "WM_APP";
    case WM_APP + 1: return "WM_APP+1";
    case WM_APP + 2: return "WM_APP+2";
    default: return "0x" + std::to_string(message);
  }
}

LRESULT CALLBACK GetMessageHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && g_trace) {
    const MSG* msg = reinterpret_cast<const MSG*>(lparam);
    g_trace->push_back(std::string((wparam & PM_REMOVE) ? "get " : "peek ") +
                       MessageName(msg->message));
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

void DrainMessages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

std::vector<char> PacketBody(int32_t command, const std::vector<char>& payload) {
  qov::JceFieldWriter writer;
  writer.writeInt32(command, 0);
  writer.writeBytes(payload, 1);
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

// WM_APP posts WM_APP + 1, which asks the loop to quit with 3.
LRESULT CALLBACK ScriptWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_APP) {
    ::PostMessageW(hwnd, WM_APP + 1, 0, 0);
    return 0;
  }
  if (message == WM_APP + 1) {
    ::PostQuitMessage(3);
    return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

class PlayerInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A GUI thread has a message queue; the first message call makes it. Left-overs of an earlier
    // test go.
    DrainMessages();
    instance_ = std::make_unique<orvo::OrvoPlayerInstance>();
    log_.Mark();
  }

  void TearDown() override {
    StopTrace();
    instance_->async_pipe->Stop();
    instance_.reset();
    DrainMessages();
  }

  void StartTrace() {
    trace_.clear();
    g_trace = &trace_;
    hook_ = ::SetWindowsHookExW(WH_GETMESSAGE, GetMessageHook, nullptr, ::GetCurrentThreadId());
    ASSERT_NE(hook_, nullptr);
  }

  void StopTrace() {
    if (hook_) ::UnhookWindowsHookEx(hook_);
    hook_ = nullptr;
    g_trace = nullptr;
  }

  std::string TraceText() const {
    std::string text;
    for (const std::string& event : trace_) text += "  " + event + "\n";
    return text;
  }

  std::vector<LogLine> NewLines() const { return log_.NewLines(); }

  std::unique_ptr<orvo::OrvoPlayerInstance> instance_;
  std::vector<std::string> trace_;
  HHOOK hook_ = nullptr;
  LogFile log_{g_log_path};
};

// ---- Task queue ---------------------------------------------------------------------------------

TEST_F(PlayerInstanceTest, FirstPassRunsQueuedTasksBeforeAnyMessageAndLaterTasksOnePassLater) {
  orvo::OrvoPlayerInstance* instance = instance_.get();
  ::PostThreadMessageW(::GetCurrentThreadId(), WM_APP, 0, 0);
  instance->PostTask([this, instance]() {
    trace_.push_back("task A");
    instance->PostTask([this]() {
      trace_.push_back("task B");
      ::PostQuitMessage(0);
    });
  });

  StartTrace();
  const int code = instance->RunMessageLoop();
  StopTrace();

  EXPECT_EQ(code, 0);
  // A runs before the message that was waiting; B, posted by A, runs in the next pass, after that
  // pass has handled exactly one message.
  ASSERT_GE(trace_.size(), 4u) << TraceText();
  EXPECT_EQ(trace_[0], "task A") << TraceText();
  EXPECT_EQ(trace_[1], "peek WM_APP") << TraceText();
  EXPECT_EQ(trace_[2], "get WM_APP") << TraceText();
  EXPECT_EQ(trace_[3], "task B") << TraceText();
  EXPECT_TRUE(HasInOrder(NewLines(), {"message loop exiting,code:0"})) << kelvane_test::Dump(NewLines());
}

TEST_F(PlayerInstanceTest, TasksRunOnTheUiThreadInTheOrderTheyWereQueuedWhicheverThreadPosted) {
  constexpr int kThreads = 4;
  constexpr int kTasksPerThread = 2000;
  orvo::OrvoPlayerInstance* instance = instance_.get();
  const DWORD ui_thread = ::GetCurrentThreadId();

  // The ticket is taken together with the post, so ticket order is queue order.
  std::mutex post_mutex;
  int next_ticket = 0;
  std::vector<int> ran;                 // UI thread only
  std::atomic<int> off_thread_runs{0};

  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&]() {
      for (int i = 0; i < kTasksPerThread; ++i) {
        std::lock_guard<std::mutex> lock(post_mutex);
        const int ticket = next_ticket++;
        instance->PostTask([&ran, &off_thread_runs, ticket, ui_thread]() {
          if (::GetCurrentThreadId() != ui_thread) ++off_thread_runs;
          ran.push_back(ticket);
        });
      }
    });
  }
  std::thread closer([&]() {
    for (std::thread& poster : posters) poster.join();
    instance->PostTask([]() { ::PostQuitMessage(0); });
  });

  EXPECT_EQ(instance->RunMessageLoop(), 0);
  closer.join();

  EXPECT_EQ(off_thread_runs.load(), 0);
  ASSERT_EQ(ran.size(), static_cast<size_t>(kThreads * kTasksPerThread));
  for (size_t i = 0; i < ran.size(); ++i) {
    ASSERT_EQ(ran[i], static_cast<int>(i)) << "task " << ran[i] << " ran in place " << i;
  }
}

TEST_F(PlayerInstanceTest, TasksLeftWhenTheLoopEndsAreDestroyedWithoutRunning) {
  orvo::OrvoPlayerInstance* instance = instance_.get();
  auto left_behind = std::make_shared<int>(0);
  auto after_loop = std::make_shared<int>(0);
  bool left_behind_ran = false;

  // Queued behind the quit message, in the same pass: the loop ends before a pass takes it.
  instance->PostTask([&]() {
    DrainMessages();
    ::PostThreadMessageW(::GetCurrentThreadId(), WM_QUIT, 5, 0);
    instance->PostTask([&left_behind_ran, keep = left_behind]() { left_behind_ran = true; });
  });

  EXPECT_EQ(instance->RunMessageLoop(), 5);
  EXPECT_FALSE(left_behind_ran);
  EXPECT_EQ(left_behind.use_count(), 1) << "the task was not destroyed";
  {
    std::lock_guard<std::mutex> lock(instance->task_mutex);
    EXPECT_TRUE(instance->tasks.empty());
  }
  EXPECT_FALSE(instance->loop_running.load());

  // A task posted once the loop has ended waits in the queue until the instance goes.
  instance->PostTask([keep = after_loop]() {});
  EXPECT_EQ(after_loop.use_count(), 2);
  instance->async_pipe->Stop();
  instance_.reset();
  EXPECT_EQ(after_loop.use_count(), 1);
  instance_ = std::make_unique<orvo::OrvoPlayerInstance>();  // for TearDown
}

// ---- Message loop -------------------------------------------------------------------------------

// Which retrievals the loop peeks at first tells its peek flag: set, it looks at the queue with
// PeekMessageW before GetMessageW; clear, it goes straight to GetMessageW. The flag starts set,
// is cleared when a peek finds nothing, is set again by any message but mouse moves, non-client
// mouse moves, paint and the caret timer, which leave it as it is.
TEST_F(PlayerInstanceTest, PeekFlagFollowsTheMessagesHandled) {
  orvo::OrvoPlayerInstance* instance = instance_.get();
  const DWORD ui_thread = ::GetCurrentThreadId();

  // A window whose messages continue the script from inside the loop's dispatch, so that what
  // follows is queued before the loop decides whether to peek.
  static const wchar_t kClass[] = L"KelvanePeekFlagTestWindow";
  WNDCLASSW wc = {};
  wc.lpfnWndProc = ScriptWindowProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  ::RegisterClassW(&wc);
  HWND window = ::CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  // First, flag set (as the loop starts): every retrieval is peeked at first, mouse moves and
  // paint included, and the flag stays set through them.
  for (UINT message : {UINT{WM_MOUSEMOVE}, UINT{WM_PAINT}}) ::PostThreadMessageW(ui_thread, message, 0, 0);

  // Then, flag clear: once the queue is empty the loop blocks in GetMessageW; messages that
  // arrive then are taken without a peek as long as they are the ones that leave the flag alone.
  // WM_APP sets it: its successor is peeked at again.
  // The poster cannot see the loop block; it gives it ample time to empty the queue first.
  std::thread poster([&]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (UINT message : {UINT{WM_MOUSEMOVE}, UINT{WM_NCMOUSEMOVE}, UINT{WM_PAINT}, UINT{0x0118}}) {
      ::PostThreadMessageW(ui_thread, message, 0, 0);
    }
    ::PostMessageW(window, WM_APP, 0, 0);
  });

  StartTrace();
  const int code = instance->RunMessageLoop();
  StopTrace();
  poster.join();
  ::DestroyWindow(window);

  EXPECT_EQ(code, 3);
  const std::vector<std::string> expected = {
      "peek WM_MOUSEMOVE", "get WM_MOUSEMOVE",  // flag set: peeked
      "peek WM_PAINT",     "get WM_PAINT",      // still set after a mouse move
      // the queue is empty: the peek finds nothing, the flag is cleared, the loop blocks
      "get WM_MOUSEMOVE", "get WM_NCMOUSEMOVE", "get WM_PAINT", "get WM_SYSTIMER",
      "get WM_APP",                             // sets the flag
      "peek WM_APP+1",     "get WM_APP+1",      // set: peeked
      "peek WM_QUIT",      "get WM_QUIT"};
  EXPECT_EQ(trace_, expected) << TraceText();
}

TEST_F(PlayerInstanceTest, QuitRequestEndsTheLoopAtAPeekThatFindsNothing) {
  orvo::OrvoPlayerInstance* instance = instance_.get();
  instance->PostTask([this, instance]() {
    DrainMessages();  // this task's own wake-up: the queue is empty when the pass peeks
    trace_.assign({"task"});
    instance->Quit();
  });

  StartTrace();
  instance->RunMessageLoop();
  StopTrace();

  // Nothing was retrieved after the task, and no WM_QUIT ended the loop.
  EXPECT_EQ(trace_, std::vector<std::string>{"task"}) << TraceText();
  EXPECT_FALSE(instance->loop_running.load());
  const std::vector<LogLine> lines = NewLines();
  EXPECT_TRUE(HasInOrder(lines, {"quit player.", "UnInitialize sdk."})) << kelvane_test::Dump(lines);
  EXPECT_EQ(kelvane_test::CountWithPrefix(lines, "message loop exiting"), 0);
}

TEST_F(PlayerInstanceTest, QuitBeforeTheLoopRunsLeavesNoQuitRequest) {
  instance_->Quit();
  EXPECT_FALSE(instance_->quit_requested.load());
  // The loop then runs until its WM_QUIT.
  ::PostQuitMessage(9);
  EXPECT_EQ(instance_->RunMessageLoop(), 9);
  EXPECT_TRUE(HasInOrder(NewLines(), {"quit player.", "UnInitialize sdk.", "message loop exiting,code:9"}));
}

// ---- Pipe failure -------------------------------------------------------------------------------

TEST_F(PlayerInstanceTest, PipeFailureTearsDownThenQuitsWithCodeZero) {
  orvo::OrvoPlayerInstance* instance = instance_.get();
  const std::error_code broken(ERROR_BROKEN_PIPE, std::system_category());
  // Reported from another thread, as the I/O thread does, before the loop runs: the teardown task
  // waits for the first pass.
  std::thread([&]() { instance->OnPipeError(broken); }).join();

  EXPECT_EQ(instance->RunMessageLoop(), 0);
  const std::vector<LogLine> lines = NewLines();
  const std::string error_line = "on pipe error:109,message: " + broken.message();
  EXPECT_TRUE(HasInOrder(lines, {error_line, "UnInitialize sdk.", "message loop exiting,code:0"}))
      << kelvane_test::Dump(lines);
  const LogLine* warning = kelvane_test::FindWithPrefix(lines, error_line);
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->severity, "WARNING");
  EXPECT_EQ(warning->file, "kelvane_instance.cc");
}

TEST_F(PlayerInstanceTest, DeathOfTheIoThreadTearsDownThenQuitsWithCodeZero) {
  orvo::OrvoPlayerInstance* instance = instance_.get();
  // An endpoint waiting for its host, then a handler that throws on the I/O thread.
  instance->config.pipe_name = "kelvane-io-end-" + std::to_string(::GetCurrentProcessId());
  ASSERT_TRUE(instance->CreateEndPoint());
  asio::post(instance->async_pipe->GetIoContext(), []() { throw std::runtime_error("handler failure"); });

  // Should the game never end, this ends the loop with a code of its own.
  const DWORD ui_thread = ::GetCurrentThreadId();
  std::mutex mutex;
  std::condition_variable done;
  bool loop_ended = false;
  std::thread watchdog([&]() {
    std::unique_lock<std::mutex> lock(mutex);
    if (!done.wait_for(lock, std::chrono::seconds(10), [&] { return loop_ended; })) {
      ::PostThreadMessageW(ui_thread, WM_QUIT, 99, 0);
    }
  });
  const int code = instance->RunMessageLoop();
  {
    std::lock_guard<std::mutex> lock(mutex);
    loop_ended = true;
  }
  done.notify_all();
  watchdog.join();

  EXPECT_EQ(code, 0);
  const std::vector<LogLine> lines = NewLines();
  const std::error_code ended = ipc::PipeError::kIoThreadEnded;
  EXPECT_TRUE(HasInOrder(lines, {"on pipe error:3,message: " + ended.message(), "UnInitialize sdk.",
                                 "message loop exiting,code:0"}))
      << kelvane_test::Dump(lines);
  EXPECT_FALSE(instance->endpoint->CanSend());
}

// ---- Packets from the host ----------------------------------------------------------------------

struct PipeDataCase {
  const char* name;
  std::vector<char> body;
  const char* expected_error;  // null: the packet passes the checks
};

TEST_F(PlayerInstanceTest, PacketsOutsideTheCommandRangeOrWithoutPayloadAreLoggedAndDropped) {
  const std::vector<PipeDataCase> cases = {
      {"undecodable body", {'\xff'}, "invalid ipc command:0"},
      {"empty body", {}, "invalid ipc command:0"},
      {"command 0 without payload: the range comes first", PacketBody(0, {}), "invalid ipc command:0"},
      {"command -1", PacketBody(-1, {'x'}), "invalid ipc command:-1"},
      {"command 15", PacketBody(15, {'x'}), "invalid ipc command:15"},
      {"command 1000", PacketBody(1000, {'x'}), "invalid ipc command:1000"},
      {"command 7 with an empty payload", PacketBody(7, {}), "payload is empty"},
      {"command 1, no window yet", PacketBody(1, {'x'}), nullptr},
      {"command 14, no window yet", PacketBody(14, {'\0'}), nullptr},
  };
  for (const PipeDataCase& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Mark();
    instance_->OnPipeData(c.body.data(), c.body.size());
    const std::vector<LogLine> lines = NewLines();
    std::vector<std::string> expected = {"on pipe message buffer size:" + std::to_string(c.body.size())};
    if (c.expected_error) expected.push_back(c.expected_error);
    // Exactly these lines: a packet that passes has no window to go to yet and vanishes silently.
    EXPECT_EQ(kelvane_test::Messages(lines), expected) << kelvane_test::Dump(lines);
    if (c.expected_error && lines.size() == 2) {
      EXPECT_EQ(lines[1].severity, "ERROR");
      EXPECT_EQ(lines[1].file, "kelvane_instance.cc");
    }
  }
}

// ---- Packets to the host ------------------------------------------------------------------------

TEST_F(PlayerInstanceTest, PacketsThatCannotGoOutAreDropped) {
  const ipc::ProcessPacket packet(ipc::Command::Fps, {'\x00', '\x3c'});

  // No endpoint yet: nothing at all.
  instance_->SendPacket(packet);
  EXPECT_TRUE(NewLines().empty()) << kelvane_test::Dump(NewLines());

  // An endpoint whose pipe nobody serves: it waits for a client, no hello has come, so the packet
  // is refused at once with "not connected".
  instance_->config.pipe_name = "kelvane-instance-test-" + std::to_string(::GetCurrentProcessId());
  EXPECT_TRUE(instance_->CreateEndPoint());
  log_.Mark();
  instance_->SendPacket(packet);
  const std::vector<LogLine> lines = NewLines();
  const std::string expected =
      "send process packet error:10057,message:" + std::system_category().message(10057);
  ASSERT_EQ(kelvane_test::Messages(lines), std::vector<std::string>{expected}) << kelvane_test::Dump(lines);
  EXPECT_EQ(lines[0].severity, "ERROR");
}

// ---- Media library callbacks after the teardown --------------------------------------------------

// The media library may still report once the at-exit teardown has destroyed the game instance:
// such reports are dropped, and no new instance (with an I/O thread of its own) is made for them.
TEST(MediaLibraryCallbackTest, ReportsAfterTheTeardownAreDroppedWithoutMakingANewInstance) {
  DrainMessages();
  orvo::OrvoPlayerWindow window;
  {
    // The innermost manager: the instance made now goes with it, as at the player's exit.
    base::AtExitManager teardown;
    orvo::OrvoPlayerInstance& instance = orvo::g_player_instance.Get();
    // While the instance lives a play event reaches its task queue.
    orvo::OrvoPlayerWindow::PlayEventNoticeCallback(&window, 0, 0, 0, 1);
    {
      std::lock_guard<std::mutex> lock(instance.task_mutex);
      EXPECT_EQ(instance.tasks.size(), 1u);
    }
    instance.async_pipe->Stop();
  }
  ASSERT_FALSE(orvo::g_player_instance.IsCreated());

  orvo::OrvoPlayerWindow::FpsCallback(nullptr, 0, 60);
  orvo::OrvoPlayerWindow::VideoPositionCallback(nullptr, 0, 1, 2, 3, 4);
  orvo::OrvoPlayerWindow::PlayEventNoticeCallback(&window, 0, 0, 0, 0);
  EXPECT_FALSE(orvo::g_player_instance.IsCreated()) << "a late callback made a new game instance";
  if (orvo::g_player_instance.IsCreated()) orvo::g_player_instance.Get().async_pipe->Stop();
  DrainMessages();
}

// ---- Launch parameters --------------------------------------------------------------------------

LaunchConfig FullConfig() {
  LaunchConfig c;
  c.parent_window = 0x123456789;
  c.spare_double_1 = 1.25;
  c.spare_double_2 = -2.5;
  c.width = 1366.6;
  c.height = 768;
  c.pipe_name = "pipe";
  c.uid = -5000000000;
  c.session_id = 77;
  c.room_id = "room";
  c.app_id = 300;
  c.spare_int_10 = -1;
  c.video_ratio_mode = 2;
  c.video_ratio = 16.0 / 9.0;
  c.ua = "ua/1.0";
  c.game_id = "g1";
  c.game_type = "type";
  c.is_debug = 2;
  c.bitrate = 8000;
  c.spare_string_18 = std::string(300, 's');  // the long string form
  c.spare_int_19 = 19;
  c.spare_string_20 = "twenty";
  c.spare_string_21 = "twenty-one";
  c.game_level = -3;
  c.dpi_scale = 1.5;
  return c;
}

void ExpectSame(const LaunchConfig& a, const LaunchConfig& b) {
  EXPECT_EQ(a.parent_window, b.parent_window);
  EXPECT_EQ(a.spare_double_1, b.spare_double_1);
  EXPECT_EQ(a.spare_double_2, b.spare_double_2);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.pipe_name, b.pipe_name);
  EXPECT_EQ(a.uid, b.uid);
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_EQ(a.room_id, b.room_id);
  EXPECT_EQ(a.app_id, b.app_id);
  EXPECT_EQ(a.spare_int_10, b.spare_int_10);
  EXPECT_EQ(a.video_ratio_mode, b.video_ratio_mode);
  EXPECT_EQ(a.video_ratio, b.video_ratio);
  EXPECT_EQ(a.ua, b.ua);
  EXPECT_EQ(a.game_id, b.game_id);
  EXPECT_EQ(a.game_type, b.game_type);
  EXPECT_EQ(a.is_debug, b.is_debug);
  EXPECT_EQ(a.bitrate, b.bitrate);
  EXPECT_EQ(a.spare_string_18, b.spare_string_18);
  EXPECT_EQ(a.spare_int_19, b.spare_int_19);
  EXPECT_EQ(a.spare_string_20, b.spare_string_20);
  EXPECT_EQ(a.spare_string_21, b.spare_string_21);
  EXPECT_EQ(a.game_level, b.game_level);
  EXPECT_EQ(a.dpi_scale, b.dpi_scale);
}

TEST(LaunchConfigTest, DecodesEveryFieldAndKeepsDefaultsForWhatItCannotRead) {
  {
    SCOPED_TRACE("all 24 fields");
    const std::vector<char> bytes = kelvane_test::EncodeLaunchConfig(FullConfig());
    ExpectSame(ipc::DecodeRecord<LaunchConfig>(bytes.data(), bytes.size()), FullConfig());
  }
  {
    SCOPED_TRACE("extra tags above 23 are ignored");
    kelvane_test::JceBytes bytes;
    bytes.Raw(kelvane_test::EncodeLaunchConfig(FullConfig())).Int(24, 1).String(40, "extra");
    ExpectSame(ipc::DecodeRecord<LaunchConfig>(bytes.bytes().data(), bytes.bytes().size()),
               FullConfig());
  }
  {
    SCOPED_TRACE("only the window and the pipe");
    kelvane_test::JceBytes bytes;
    bytes.Int(0, 4242).String(5, "p");
    LaunchConfig expected;
    expected.parent_window = 4242;
    expected.pipe_name = "p";
    ExpectSame(ipc::DecodeRecord<LaunchConfig>(bytes.bytes().data(), bytes.bytes().size()),
               expected);
  }
  {
    SCOPED_TRACE("tag 9 as a 64-bit integer ends the reading there");
    const LaunchConfig full = FullConfig();
    kelvane_test::JceBytes bytes;
    bytes.Int(0, full.parent_window).Double(1, full.spare_double_1).Double(2, full.spare_double_2)
        .Double(3, full.width).Double(4, full.height).String(5, full.pipe_name).Int(6, full.uid)
        .Int(7, full.session_id).String(8, full.room_id).Int64Form(9, full.app_id);
    // Tags 10 to 23 of the full record follow.
    kelvane_test::JceBytes after;
    after.Int(10, full.spare_int_10).Int(11, full.video_ratio_mode).Double(12, full.video_ratio)
        .String(13, full.ua).String(14, full.game_id).String(15, full.game_type)
        .Int(16, full.is_debug).Int(17, full.bitrate).String(18, full.spare_string_18)
        .Int(19, full.spare_int_19).String(20, full.spare_string_20)
        .String(21, full.spare_string_21).Int(22, full.game_level).Double(23, full.dpi_scale);
    bytes.Raw(after.bytes());
    LaunchConfig expected;
    expected.parent_window = full.parent_window;
    expected.spare_double_1 = full.spare_double_1;
    expected.spare_double_2 = full.spare_double_2;
    expected.width = full.width;
    expected.height = full.height;
    expected.pipe_name = full.pipe_name;
    expected.uid = full.uid;
    expected.session_id = full.session_id;
    expected.room_id = full.room_id;
    ExpectSame(ipc::DecodeRecord<LaunchConfig>(bytes.bytes().data(), bytes.bytes().size()),
               expected);
  }
  {
    SCOPED_TRACE("a float is widened");
    kelvane_test::JceBytes bytes;
    bytes.Float(23, 1.5f);
    EXPECT_EQ(ipc::DecodeRecord<LaunchConfig>(bytes.bytes().data(), bytes.bytes().size()).dpi_scale,
              1.5);
  }
}

TEST(LaunchConfigTest, WindowSidesAreTruncatedAndKeptInsideTheInt32Range) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    double length;
    double scale;
    int32_t side;
  } cases[] = {
      {1280, 1.5, 1920},
      {720, 1.5, 1080},
      {1366.6, 1, 1366},  // truncated, not rounded
      {1280.4, 1.5, 1920},
      {-1.5, 1, -1},      // toward zero
      {720, 0, 0},        // a missing factor
      {2147483647, 1, kMax},
      {2147483647.9, 1, kMax},
      {2147483648.0, 1, kMax},
      {-2147483648.0, 1, kMin},
      {-2147483648.9, 1, kMin},
      {-2147483649.0, 1, kMin},
      {3e9, 1, kMax},
      {-3e9, 1, kMin},
      {1e308, 1e308, kMax},
      {kInf, 1, kMax},
      {1, -kInf, kMin},
      {kNaN, 1.5, 0},
      {1280, kNaN, 0},
      {kInf, 0, 0},  // infinity times 0 is NaN
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " x " + std::to_string(c.scale));
    EXPECT_EQ(ScaledWindowExtent(c.length, c.scale), c.side);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The media-library binding and the game instance register their destruction here.
  base::AtExitManager at_exit_manager;

  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  g_log_path = std::wstring(temp) + L"kelvane_instance_tests_" +
               std::to_wstring(::GetCurrentProcessId()) + L".log";
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path = g_log_path.c_str();
  settings.lock_log = logging::LOCK_LOG_FILE;
  settings.delete_old = logging::DELETE_OLD_LOG_FILE;
  if (!logging::InitLogging(settings)) {
    std::fprintf(stderr, "cannot log to the test log file\n");
    return 1;
  }

  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::DeleteFileW(g_log_path.c_str());
  return result;
}
