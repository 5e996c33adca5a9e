// The fixture of the end-to-end tests of kelvane.exe: a program folder with the stand-ins of its
// closed libraries, the stand-in's controller, a host window, a unique pipe name, the player's log
// file read from a mark, and the player process with its standard error captured (or given).
#ifndef KELVANE_TESTS_PLAYER_FIXTURE_H_
#define KELVANE_TESTS_PLAYER_FIXTURE_H_

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kelvane/launch_config.h"
#include "kelvane/tests/launch_record.h"
#include "kelvane/tests/log_lines.h"
#include "kelvane/tests/player_host.h"
#include "stand_in_control.h"
#include "testing/test_host/child_process.h"
#include "testing/test_host/host_pipe.h"

namespace kelvane_test {

using std::chrono::milliseconds;

// Built files, as the build wrote their paths.
const std::wstring& KelvaneExe();

struct StandInFiles {
  std::wstring orvosdk;
  std::wstring orvosdk_without_init2;
  std::wstring orvosdk_without_set_output_volume;
  std::wstring dravik;
  std::wstring dravik_without_uninit;
};
const StandInFiles& StandIns();

// The stream id the stand-in hands out for the game stream: above 32 bits.
constexpr uint64_t kGameStreamId = 0x0000000500000007ull;  // 21474836487

constexpr DWORD kExitFailure = 0xFFFFFFFFu;  // -1
constexpr milliseconds kExitWait{20000};

// The media library's calls in order, without the callback registrations.
std::vector<std::string> OrvoCalls(const standin::StandInController& control);

std::string Join(const std::vector<std::string>& items);

// Bytes as a string, for comparisons that print both sides.
std::string Frame(std::initializer_list<int> bytes);

class PlayerTest : public ::testing::Test {
 protected:
  PlayerTest() : log_(TodayLogFolder() + L"\\kelvane.log", LogFile::Writer::kAnotherProcess) {}

  void SetUp() override {
    NewController();
    folder_ = MakeTempFolder(L"kelvane-player");
    pipe_name_ = test_host::UniquePipeName("kelvane-player");
    log_.Mark();
  }

  void TearDown() override {
    player_.reset();
    RemoveFolder(folder_);
  }

  void NewController() {
    control_.reset();
    control_ = std::make_unique<standin::StandInController>();
    control_->ExportToProcess();
    control_->SetNewStreamIdAnswer({true, kGameStreamId});
  }

  // A new controller, program folder and pipe name, for the next case of a table whose cases
  // each start the player.
  void NextCase(const std::wstring& prefix) {
    NewController();
    RemoveFolder(folder_);
    folder_ = MakeTempFolder(prefix);
    pipe_name_ = test_host::UniquePipeName(Utf8(prefix));
  }

  void LayOut(const std::wstring& orvosdk, const std::wstring& dravik) {
    ASSERT_TRUE(standin::LayOutProgramFolder(folder_, KelvaneExe(), orvosdk, dravik));
  }

  LaunchConfig Config(HWND parent) const {
    LaunchConfig c;
    c.parent_window = static_cast<int64_t>(reinterpret_cast<intptr_t>(parent));
    c.width = 1280.4;
    c.height = 720;
    c.dpi_scale = 1.5;
    c.pipe_name = pipe_name_;
    c.uid = 10001;
    c.session_id = 5000000001;
    c.room_id = "room-42";
    c.app_id = 1234;
    c.video_ratio_mode = 1;
    c.video_ratio = 1.5;
    c.ua = "ua-test/2";
    c.game_id = "game-7";
    c.game_type = "cloud";
    c.is_debug = 2;
    c.bitrate = 4500;
    c.game_level = -2;
    return c;
  }

  static std::wstring ArgOf(const LaunchConfig& config) {
    const std::string text = Base64Encode(EncodeLaunchConfig(config));
    return L"--arg=" + std::wstring(text.begin(), text.end());
  }

  bool Launch(const std::wstring& arguments) {
    player_ = std::make_unique<test_host::ChildProcess>();
    test_host::ChildProcess::Options capture;
    capture.capture_output = true;
    capture.standard_error = player_stderr_;
    return player_->Start(folder_ + L"\\kelvane.exe", arguments, capture);
  }

  DWORD WaitForExit() {
    DWORD code = 0;
    if (!player_->Wait(kExitWait, &code)) {
      ADD_FAILURE() << "kelvane.exe did not end";
      return 0xDEADu;
    }
    return code;
  }

  // Waits until the log holds a line beginning with `prefix`.
  bool WaitForLogLine(const std::string& prefix, milliseconds timeout = milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (FindWithPrefix(log_.NewLines(), prefix)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  std::vector<LogLine> Lines() const { return log_.NewLines(); }

  // Reads the next `count` bytes from the pipe, however they arrive.
  std::string ReadBytes(test_host::HostPipe& host, size_t count) {
    std::string bytes;
    while (bytes.size() < count) {
      std::vector<char> some;
      if (host.ReadSome(some) != test_host::ReadStatus::kOk) break;
      bytes.append(some.begin(), some.end());
    }
    return bytes;
  }

  // Host side of a normal start, once kelvane.exe runs: the hellos, then the game's calls up to the
  // launch video ratio.
  void ConnectAndWaitForGame(test_host::HostPipe& host) {
    ASSERT_TRUE(host.WaitForClient());
    const test_host::HelloCheck hello = host.ReadAndCheckHello();
    ASSERT_TRUE(hello.ok) << hello.problem;
    ASSERT_TRUE(host.SendHello());
    ASSERT_TRUE(control_->WaitForCall(standin::entry::kSetVideoRatio));
  }

  // The program folder with the media library and `dravik`, the pipe served, the player started
  // with the default launch parameters, and its game running.
  void LaunchAndConnect(test_host::HostPipe& host, const std::wstring& dravik) {
    LayOut(StandIns().orvosdk, dravik);
    ASSERT_TRUE(host.Create(pipe_name_));
    ASSERT_TRUE(Launch(ArgOf(Config(window_.hwnd()))));
    ConnectAndWaitForGame(host);
  }

  std::unique_ptr<standin::StandInController> control_;
  std::wstring folder_;
  std::string pipe_name_;
  LogFile log_;
  HostWindow window_;
  std::unique_ptr<test_host::ChildProcess> player_;
  // When set, the player's standard error (instead of a pipe that the test drains).
  HANDLE player_stderr_ = nullptr;
};

}  // namespace kelvane_test

#endif  // KELVANE_TESTS_PLAYER_FIXTURE_H_
