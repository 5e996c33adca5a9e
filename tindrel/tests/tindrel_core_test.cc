// tindrel's manager, listener and packets driven inside the test process (the real SDL2 DLL lies
// beside the executable). The lifecycle tests count every listener window made and deleted.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "tindrel/input_event.h"
#include "tindrel/input_sdl_wrapper.h"
#include "tindrel/tests/test_support.h"
#include "tindrel/tindrel_manager.h"
#include "tindrel/tindrel_window.h"

namespace {

using input::InputEvent;
using input::TindrelManager;
using input::TindrelWindow;
using tindrel_test::WaitFor;

std::mutex g_packets_lock;
std::vector<std::vector<char>> g_packets;
std::vector<std::pair<int, std::vector<char>>> g_joystick_messages;

void __cdecl RecordPacket(const char* data, int length) {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  g_packets.emplace_back(data, data + length);
}

void __cdecl RecordJoystick(int kind, const char* data, int length) {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  g_joystick_messages.emplace_back(kind, std::vector<char>(data, data + length));
}

std::vector<std::vector<char>> TakePackets() {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  std::vector<std::vector<char>> out;
  out.swap(g_packets);
  return out;
}

std::vector<unsigned char> Bytes(const std::vector<char>& in) {
  return std::vector<unsigned char>(in.begin(), in.end());
}

std::vector<unsigned char> PacketHead() {
  return {0x01, 0x03, 0xE8, 0x1D, 0x00, 0x00, 0x20};
}

// ---- Packets ------------------------------------------------------------------------------------

TEST(InputPacket, RecordIsCopiedWordForWordBehindTheCommand) {
  struct Case {
    const char* name;
    InputEvent event;
    std::vector<unsigned char> record;
  };
  InputEvent num_lock_on = {};
  num_lock_on.category = input::kLockKeyState;
  num_lock_on.lock_state = input::kNumLockOn;

  InputEvent mouse = {};
  mouse.category = input::kDeviceInput;
  mouse.device_type = input::kMouse;
  mouse.x = -5;
  mouse.y = 300;
  mouse.video_width = 1920;
  mouse.video_height = 1080;
  mouse.flags = 0x8002;
  mouse.mouse_data = -120;

  InputEvent key = {};
  key.category = input::kDeviceInput;
  key.device_type = input::kKeyboard;
  key.vk_code = VK_RMENU;
  key.scan_code = 0x38;
  key.key_flags = 0x83;

  std::vector<Case> cases = {
      {"num lock on", num_lock_on,
       {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"mouse, x left of the video", mouse,
       {0, 0, 0, 0, 0, 0, 0, 0, 0xFB, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0, 0, 0x80, 0x07, 0, 0, 0x38, 0x04, 0, 0,
        0x02, 0x80, 0, 0, 0x88, 0xFF, 0xFF, 0xFF}},
      {"right alt released", key,
       {0, 0, 0, 0, 0x01, 0, 0, 0, 0xA5, 0, 0, 0, 0x38, 0, 0, 0, 0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };

  TindrelWindow window(nullptr, &RecordPacket, nullptr);
  for (const Case& c : cases) {
    TakePackets();
    window.SendInputEvent(c.event);
    auto packets = TakePackets();
    ASSERT_EQ(packets.size(), 1u) << c.name;
    std::vector<unsigned char> expected = PacketHead();
    expected.insert(expected.end(), c.record.begin(), c.record.end());
    EXPECT_EQ(Bytes(packets[0]), expected) << c.name;
    EXPECT_EQ(packets[0].size(), input::kInputPacketSize) << c.name;
  }
}

TEST(InputPacket, MissingCallbacksDropQuietly) {
  TindrelWindow window(nullptr, nullptr, nullptr);
  InputEvent event = {};
  window.SendInputEvent(event);  // logged and dropped
  const char payload[] = {0x0C};
  window.SendJoystickEvent(0x605, payload, 1);  // dropped without a word
}

TEST(InputPacket, JoystickMessagesPassUnchanged) {
  TindrelWindow window(nullptr, nullptr, &RecordJoystick);
  const char payload[] = {0x0C, 0x10, 0x03};
  window.SendJoystickEvent(1541, payload, 3);
  std::lock_guard<std::mutex> hold(g_packets_lock);
  ASSERT_EQ(g_joystick_messages.size(), 1u);
  EXPECT_EQ(g_joystick_messages[0].first, 1541);
  EXPECT_EQ(g_joystick_messages[0].second, std::vector<char>(payload, payload + 3));
}

// ---- Key flags ------------------------------------------------------------------------------------

TEST(KeyFlags, HookFlagsAreTranslated) {
  struct Case {
    uint32_t hook;
    uint32_t expected;
  };
  const Case cases[] = {
      {0x00, 0x00}, {0x80, 0x82}, {0x81, 0x83}, {0x02, 0x00}, {0x20, 0x20},
      {0xA0, 0xA2}, {0x10, 0x10}, {0x92, 0x92}, {0x03, 0x01}, {0xB1, 0xB3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input::TranslateHookFlags(c.hook), c.expected) << std::hex << "hook flags 0x" << c.hook;
  }
}

// ---- Keyboard path ----------------------------------------------------------------------------------

TEST(KeyboardPath, HookProcedureKeepsShiftOnlyForNonNegativeCodes) {
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StartListening(nullptr, &RecordPacket, nullptr);
  manager->SetWindowActive(true);
  ASSERT_EQ(TakePackets().size(), 9u);

  KBDLLHOOKSTRUCT kb = {};
  kb.vkCode = VK_LSHIFT;
  kb.scanCode = 0x2A;
  kb.flags = 0x80;
  LPARAM lparam = reinterpret_cast<LPARAM>(&kb);
  EXPECT_EQ(input::OnKeyboardHook(-1, WM_KEYUP, lparam), 0) << "a negative code goes straight on";
  EXPECT_TRUE(TakePackets().empty());
  EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, WM_KEYUP, lparam), 1) << "Shift is kept back";
  auto packets = TakePackets();
  ASSERT_EQ(packets.size(), 1u);
  InputEvent event;
  std::memcpy(&event, packets[0].data() + 7, sizeof(event));
  EXPECT_EQ(event.vk_code, static_cast<uint32_t>(VK_LSHIFT));
  EXPECT_EQ(event.scan_code, 0x2Au);
  EXPECT_EQ(event.key_flags, 0x82u);

  kb.vkCode = 'Z';
  EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, WM_KEYUP, lparam), 0) << "other keys go on";
  EXPECT_EQ(TakePackets().size(), 1u);

  manager->StopListening();
  kb.vkCode = VK_RSHIFT;
  EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, WM_KEYUP, lparam), 0) << "forwarding ended with listening";
  EXPECT_TRUE(TakePackets().empty());
}

TEST(SdlBinding, UnInitializeWithoutInitializeDoesNothing) {
  input::SdlWrapper binding;
  binding.UnInitialize();
  EXPECT_EQ(binding.module, nullptr);
}

// ---- Listener lifecycle ----------------------------------------------------------------------------

class ListenerLifecycle : public ::testing::Test {
 protected:
  // The first start of SDL2 in a process leaves one thread of the system's device-notification
  // service (sechost) running for good. One full listener cycle first, so that the baselines below
  // count only what the listeners themselves start.
  static void SetUpTestSuite() {
    TindrelManager::GetInstance();
    std::atomic<bool> ended{false};
    auto* window = new TindrelWindow(
        [&ended] {
          delete TindrelWindow::ExitingOnThisThread();
          ended = true;
        },
        nullptr, nullptr);
    window->Start();
    WaitFor([] { return input::g_sdl_wrapper.Get().module != nullptr; }, 10000);
    tindrel_test::PumpFor(300);  // well into polling
    window->Stop();
    if (!WaitFor([&] { return ended.load(); }, 10000)) ADD_FAILURE() << "the first listener did not end";
    tindrel_test::PumpFor(200);
  }

  void SetUp() override {
    TindrelManager::GetInstance();  // logging and the manager exist before the baseline
    baseline_threads_ = tindrel_test::ThreadCount();
    constructed_ = TindrelWindow::ConstructedCount();
    destroyed_ = TindrelWindow::DestroyedCount();
  }

  uint32_t Made() const { return TindrelWindow::ConstructedCount() - constructed_; }
  uint32_t Deleted() const { return TindrelWindow::DestroyedCount() - destroyed_; }

  // Every window made since SetUp is deleted, none twice, and the listener threads are gone.
  void ExpectAllEnded(uint32_t made) {
    EXPECT_EQ(Made(), made);
    EXPECT_TRUE(WaitFor([&] { return Deleted() >= made; }, 30000))
        << "deleted " << Deleted() << " of " << made;
    tindrel_test::PumpFor(200);
    EXPECT_EQ(Deleted(), made) << "a window was deleted twice";
    EXPECT_LE(tindrel_test::WaitForThreadCount(baseline_threads_), baseline_threads_);
  }

  int baseline_threads_ = 0;
  uint32_t constructed_ = 0;
  uint32_t destroyed_ = 0;
};

TEST_F(ListenerLifecycle, StopRightAfterStartEndsTheListenerOnce) {
  int exits = 0;
  auto* window = new TindrelWindow(
      [&exits] {
        ++exits;
        delete TindrelWindow::ExitingOnThisThread();
      },
      &RecordPacket, nullptr);
  window->Start();
  window->Stop();
  ExpectAllEnded(1);
  EXPECT_EQ(exits, 1);
}

TEST_F(ListenerLifecycle, StopWhileSdlStartsUp) {
  // Stop lands after the listener has loaded SDL2 but (SDL_Init takes tens of milliseconds) before
  // it has reserved its quit event: the listener must still end.
  int exits = 0;
  auto* window = new TindrelWindow(
      [&exits] {
        ++exits;
        delete TindrelWindow::ExitingOnThisThread();
      },
      &RecordPacket, nullptr);
  window->Start();
  ASSERT_TRUE(WaitFor([] { return input::g_sdl_wrapper.Get().module != nullptr; }, 10000));
  window->Stop();
  ExpectAllEnded(1);
  EXPECT_EQ(exits, 1);
}

TEST_F(ListenerLifecycle, StopWhileListeningWithSdl) {
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StartListening(nullptr, &RecordPacket, nullptr);
  // Give the listener time to start SDL2 and poll.
  ASSERT_TRUE(WaitFor([] { return input::g_sdl_wrapper.Get().module != nullptr; }, 10000));
  tindrel_test::PumpFor(100);
  manager->StopListening();
  ExpectAllEnded(1);
  EXPECT_EQ(input::g_sdl_wrapper.Get().module, nullptr) << "SDL2 stays loaded after the listener ended";
}

TEST_F(ListenerLifecycle, ThreeQuickStartsDeleteEachWindowOnce) {
  TindrelManager* manager = TindrelManager::GetInstance();
  for (int i = 0; i < 3; ++i) manager->StartListening(nullptr, &RecordPacket, nullptr);
  // The two replaced windows end on their own; the third one listens until stopped.
  EXPECT_TRUE(WaitFor([&] { return Deleted() >= 2; }, 30000));
  tindrel_test::PumpFor(100);
  EXPECT_EQ(Deleted(), 2u);
  manager->StopListening();
  ExpectAllEnded(3);
}

TEST_F(ListenerLifecycle, HundredStartStopCycles) {
  TindrelManager* manager = TindrelManager::GetInstance();
  for (int i = 0; i < 100; ++i) {
    manager->StartListening(nullptr, &RecordPacket, nullptr);
    if (i % 3 == 0) tindrel_test::PumpFor(5);  // some listeners get as far as polling
    manager->StopListening();
  }
  ExpectAllEnded(100);
}

TEST_F(ListenerLifecycle, HundredReplacementsWithoutStop) {
  TindrelManager* manager = TindrelManager::GetInstance();
  for (int i = 0; i < 100; ++i) manager->StartListening(nullptr, &RecordPacket, nullptr);
  manager->StopListening();
  ExpectAllEnded(100);
}

TEST_F(ListenerLifecycle, KeyboardDeliveryRacesWithReplacement) {
  // Deliveries through the listening window while windows are replaced and deleted on their own
  // threads: no delivery may reach a deleted window.
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StartListening(nullptr, &RecordPacket, nullptr);
  manager->SetWindowActive(true);
  std::atomic<bool> done{false};
  std::thread typist([&] {
    KBDLLHOOKSTRUCT kb = {};
    kb.vkCode = 'K';
    while (!done.load()) {
      input::ProcessKeyBoardHook(kb);
      ::Sleep(0);
    }
  });
  for (int i = 0; i < 30; ++i) {
    manager->StartListening(nullptr, &RecordPacket, nullptr);
    tindrel_test::PumpFor(3);
  }
  done = true;
  typist.join();
  manager->StopListening();
  ExpectAllEnded(31);
  TakePackets();
}

}  // namespace
