// kelvane.exe logs from its pipe's I/O thread, its UI thread and the media library's threads. With
// its standard error a pipe that nobody reads, or with the log file's lock held by this process,
// the player keeps serving the pipe: a thousand host commands reach the media library through the
// I/O and UI threads while the library's events reach the host, and the player exits when the host
// ends the game. In an ordinary run the file and standard error hold every line, in order, the
// last ones (written as the player exits) too.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/tests/test_util.h"
#include "ipc/process_packet.h"
#include "kelvane/tests/launch_record.h"
#include "kelvane/tests/log_lines.h"
#include "kelvane/tests/player_fixture.h"
#include "stand_in_control.h"
#include "testing/test_host/child_process.h"
#include "testing/test_host/host_pipe.h"
#include "testing/test_host/log_files.h"

namespace {

using kelvane_test::LogLine;
using kelvane_test::PlayerTest;
using std::chrono::milliseconds;

constexpr int32_t kCommandFps = 3;
constexpr int32_t kCommandBitrateChanged = 10;
constexpr int32_t kCommandWindowCreated = 14;
constexpr int kCommands = 1000;
constexpr int kEventThreads = 2;
constexpr int kEventsPerThread = 1000;
constexpr int64_t kFirstBitrate = 100000;
constexpr milliseconds kServed{60000};
constexpr milliseconds kEventWait{10000};  // between two events, far longer than a player takes

const char kBitrateLine[] = "update bitrate:";
const char kNotice[] = "log lines dropped here: ";

// The bitrates of the "update bitrate:" lines among `messages`, in order.
std::vector<int64_t> Bitrates(const std::vector<std::string>& messages) {
  std::vector<int64_t> bitrates;
  for (const std::string& message : messages) {
    if (message.rfind(kBitrateLine, 0) == 0) bitrates.push_back(std::stoll(message.substr(sizeof(kBitrateLine) - 1)));
  }
  return bitrates;
}

std::vector<int64_t> SentBitrates() {
  std::vector<int64_t> bitrates;
  for (int i = 0; i < kCommands; ++i) bitrates.push_back(kFirstBitrate + i);
  return bitrates;
}

bool IsSuffixOfSent(const std::vector<int64_t>& bitrates) {
  const std::vector<int64_t> sent = SentBitrates();
  return bitrates.size() <= sent.size() &&
         std::equal(bitrates.begin(), bitrates.end(), sent.end() - static_cast<std::ptrdiff_t>(bitrates.size()));
}

// The messages of a log text (standard error), lines without a prefix left out.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<LogLine> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(kelvane_test::ParseLogLine(text.substr(start, end - start)));
  }
  return kelvane_test::Messages(lines);
}

size_t IndexOf(const std::vector<std::string>& messages, const std::string& prefix) {
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].rfind(prefix, 0) == 0) return i;
  }
  return messages.size();
}

class PlayerLoggingTest : public PlayerTest {};

TEST_F(PlayerLoggingTest, KeepsServingThePipeWhateverTheLogDestinationsDo) {
  const struct {
    const char* name;
    bool read_stderr;
    bool hold_lock;
  } cases[] = {
      {"ordinary run", true, false},
      {"standard error nobody reads", false, false},
      {"the log file's lock held by another process", true, true},
  };
  // Every case runs, also after one has failed: a fatal failure ends only its own case.
  auto run = [&](const auto& c) {
    NextCase(L"kelvane-logging");
    log_.Mark();
    std::unique_ptr<test_host::HeldLogFileLock> lock;
    if (c.hold_lock) {
      lock = std::make_unique<test_host::HeldLogFileLock>(log_.path());
      ASSERT_TRUE(lock->held());
    }
    test_host::OutputPipe unread;
    player_stderr_ = c.read_stderr ? nullptr : unread.write_end();
    test_host::HostPipe host;
    ASSERT_NO_FATAL_FAILURE(LaunchAndConnect(host, kelvane_test::StandIns().dravik));
    unread.CloseWriteEnd();
    const uint64_t mark = control_->LastSeq();

    // Commands from the host and the library's events, at once.
    const uint64_t ticket = control_->FireAsync(standin::FireSpec(standin::Callback::kFps)
                                                    .Threads(kEventThreads)
                                                    .Count(kEventsPerThread)
                                                    .Vary("fps", 1000000, 1));
    std::atomic<bool> sent_all{true};
    std::thread commands([&] {
      for (int i = 0; i < kCommands; ++i) {
        if (!host.SendPacket(kCommandBitrateChanged, kelvane_test::JceBytes().Int(1, kFirstBitrate + i).bytes())) {
          sent_all = false;  // the player stopped reading: each further write would wait as long
          return;
        }
      }
    });
    int events = 0;
    while (events < kEventThreads * kEventsPerThread) {
      ipc::ProcessPacket packet;
      if (host.ReadPacket(packet, kEventWait) != test_host::ReadStatus::kOk) break;
      if (packet.command == kCommandFps) ++events;
      else if (packet.command != kCommandWindowCreated) break;
    }
    // A player that stopped serving the pipe is ended, so that nothing here waits for it.
    if (events != kEventThreads * kEventsPerThread) player_->Terminate();
    commands.join();
    ASSERT_EQ(events, kEventThreads * kEventsPerThread) << "the library's events stopped reaching the host";
    EXPECT_TRUE(sent_all.load());
    EXPECT_TRUE(control_->WaitFire(ticket).ok);
    const bool served = control_->WaitForCallCount(standin::entry::kVurazerozUpdateBitrate, 1 + kCommands, kServed);
    if (!served) player_->Terminate();
    ASSERT_TRUE(served) << "the host's commands stopped reaching the media library";
    std::vector<int64_t> reached;
    for (const standin::CallRecord& call : control_->CallsSince(mark)) {
      if (call.name == standin::entry::kVurazerozUpdateBitrate) reached.push_back(call.Int("bitrate"));
    }
    EXPECT_TRUE(reached == SentBitrates()) << reached.size() << " commands";

    lock.reset();
    host.Close();
    EXPECT_EQ(WaitForExit(), 0u);

    const std::vector<std::string> file = kelvane_test::Messages(Lines());
    if (c.hold_lock) {
      // The first line written once the lock was free says how many were dropped; what still
      // waited then follows, the newest lines, in order.
      ASSERT_FALSE(file.empty());
      ASSERT_EQ(file[0].rfind(kNotice, 0), 0u) << file[0];
      const std::vector<int64_t> kept = Bitrates(file);
      EXPECT_TRUE(IsSuffixOfSent(kept)) << kept.size() << " bitrate lines";
      EXPECT_GE(std::stoul(file[0].substr(sizeof(kNotice) - 1)) + kept.size(), static_cast<size_t>(kCommands));
    } else {
      EXPECT_TRUE(Bitrates(file) == SentBitrates()) << Bitrates(file).size() << " bitrate lines";
      EXPECT_EQ(IndexOf(file, kNotice), file.size()) << "a line was lost";
    }
    EXPECT_LT(IndexOf(file, "message loop exiting,code:0"), file.size()) << "the last lines, written at exit";
    if (c.read_stderr) {
      const std::vector<std::string> err = Messages(player_->Error());
      EXPECT_TRUE(Bitrates(err) == SentBitrates()) << Bitrates(err).size() << " bitrate lines on standard error";
      EXPECT_EQ(IndexOf(err, kNotice), err.size());
      EXPECT_LT(IndexOf(err, "message loop exiting,code:0"), err.size());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// The player's last lines (written from the pipe's failure to the end of the message loop, a few
// milliseconds before the process ends) reach a debugger that takes 100 ms for each line: the
// player waits for them before it exits.
TEST_F(PlayerLoggingTest, LastLinesReachASlowDebuggerBeforeThePlayerExits) {
  base_test::DebugOutputMonitor monitor(/*delay_ms=*/100);
  if (!monitor.available()) GTEST_SKIP() << "another debug-output reader is running";
  test_host::HostPipe host;
  ASSERT_NO_FATAL_FAILURE(LaunchAndConnect(host, kelvane_test::StandIns().dravik));
  // The start-up's lines first.
  ASSERT_TRUE(WaitForLogLine("call KTMediaCAPI_SetVideoRatio result:"));
  ASSERT_TRUE(monitor.WaitFor("call KTMediaCAPI_SetVideoRatio result:", 30000));
  log_.Mark();
  host.Close();
  EXPECT_EQ(WaitForExit(), 0u);

  const std::vector<LogLine> last = Lines();
  ASSERT_TRUE(kelvane_test::HasInOrder(last, {"on pipe error:", "message loop exiting,code:0", "unload orvosdk."}))
      << kelvane_test::Dump(last);
  const std::vector<std::string> messages = monitor.Messages();
  size_t next = 0;  // each line of the file, in the same order, among what the debugger got
  for (const LogLine& line : last) {
    while (next < messages.size() && messages[next] != line.raw + "\n") ++next;
    EXPECT_LT(next, messages.size()) << "the debugger did not get: " << line.raw;
  }
}

}  // namespace
