// tindrel's manager, listener and packets driven inside the test process (the real SDL2 DLL lies
// beside the executable). The lifecycle tests count every listener window made and deleted.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <windows.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SDL.h"
#include "tindrel/input_event.h"
#include "tindrel/host_calls.h"
#include "tindrel/input_sdl_wrapper.h"
#include "tindrel/joystick_event.h"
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
  TindrelManager::GetInstance();  // logging
  tindrel_test::LogTail log(L"tindrel_core_tests.log");
  TindrelWindow window(nullptr, nullptr, nullptr);
  log.Mark();
  InputEvent event = {};
  window.SendInputEvent(event);
  std::vector<std::string> lines = log.Lines("Input event is nullptr.");
  ASSERT_EQ(lines.size(), 1u) << log.Read();
  EXPECT_NE(lines[0].find(":ERROR:"), std::string::npos) << lines[0];

  log.Mark();
  const char payload[] = {0x0C};
  window.SendJoystickEvent(0x605, payload, 1);
  EXPECT_EQ(log.Read(), "") << "a controller message is dropped without a word";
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
  LPARAM lparam = reinterpret_cast<LPARAM>(&kb);
  EXPECT_EQ(input::OnKeyboardHook(-1, WM_KEYDOWN, lparam), 0) << "a negative code goes straight on";
  EXPECT_TRUE(TakePackets().empty());
  EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, WM_KEYDOWN, lparam), 1) << "Shift is kept back";
  kb.flags = 0x80;
  EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, WM_KEYUP, lparam), 1) << "and so is its release";
  auto packets = TakePackets();
  ASSERT_EQ(packets.size(), 2u);
  InputEvent event;
  std::memcpy(&event, packets[1].data() + 7, sizeof(event));
  EXPECT_EQ(event.vk_code, static_cast<uint32_t>(VK_LSHIFT));
  EXPECT_EQ(event.scan_code, 0x2Au);
  EXPECT_EQ(event.key_flags, 0x82u);

  kb.vkCode = 'Z';
  kb.flags = 0;
  EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, WM_KEYDOWN, lparam), 0) << "other keys go on";
  kb.flags = 0x80;
  EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, WM_KEYUP, lparam), 0);
  EXPECT_EQ(TakePackets().size(), 2u);

  manager->StopListening();
  kb.vkCode = VK_RSHIFT;
  EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, WM_KEYUP, lparam), 0) << "forwarding ended with listening";
  EXPECT_TRUE(TakePackets().empty());
}

TEST(KeyboardPath, ShiftReleaseIsKeptOnlyWhenItsPressWas) {
  // What the hook returns for a left Shift press and its release (1: kept from the local system),
  // with forwarding on or off at each. The system must see both or neither.
  struct Case {
    const char* name;
    std::vector<bool> forwarding;  // for each event
    std::vector<DWORD> flags;      // the hook's flags of each event (0x80: released)
    std::vector<LRESULT> kept;
  };
  const Case cases[] = {
      {"pressed and released while forwarding", {true, true}, {0x00, 0x80}, {1, 1}},
      {"pressed before forwarding, released during it", {false, true}, {0x00, 0x80}, {0, 0}},
      {"pressed while forwarding, released after it", {true, false}, {0x00, 0x80}, {1, 0}},
      {"neither while forwarding", {false, false}, {0x00, 0x80}, {0, 0}},
      {"a repeat reached the system while forwarding was off", {true, false, true}, {0x00, 0x00, 0x80}, {1, 0, 0}},
      // The system saw the first press: its release must go through, whatever repeats it kept.
      {"a repeat kept while forwarding", {false, true, true}, {0x00, 0x00, 0x80}, {0, 1, 0}},
      {"repeats on both sides of forwarding", {false, true, false, true, true}, {0x00, 0x00, 0x00, 0x00, 0x80},
       {0, 1, 0, 1, 0}},
  };
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StartListening(nullptr, &RecordPacket, nullptr);
  for (const Case& c : cases) {
    KBDLLHOOKSTRUCT kb = {};
    kb.vkCode = VK_LSHIFT;
    kb.scanCode = 0x2A;
    for (size_t i = 0; i < c.flags.size(); ++i) {
      manager->SetWindowActive(c.forwarding[i]);
      kb.flags = c.flags[i];
      EXPECT_EQ(input::OnKeyboardHook(HC_ACTION, kb.flags ? WM_KEYUP : WM_KEYDOWN, reinterpret_cast<LPARAM>(&kb)),
                c.kept[i])
          << c.name << ", event " << i;
    }
  }
  manager->StopListening();
  TakePackets();
}

// The host's callback replaces the listener from inside a keyboard delivery, while the listening
// window is one whose thread never started (the system refused it): that window is retired, and
// deleted, from inside its own delivery on the hook thread, which holds key_lock.
std::atomic<bool> g_replace_in_callback{false};
std::atomic<int> g_deleted_inside_callback{-1};

void __cdecl ReplaceListenerFromCallback(const char* data, int length) {
  RecordPacket(data, length);
  if (!g_replace_in_callback.exchange(false)) return;
  const uint32_t deleted = TindrelWindow::DestroyedCount();
  TindrelManager::GetInstance()->StartListening(nullptr, &RecordPacket, nullptr);
  g_deleted_inside_callback = static_cast<int>(TindrelWindow::DestroyedCount() - deleted);
}

// Listening through `callback`, with forwarding on, in a window whose thread the system refused to
// start; every listener of earlier tests has ended first, so that each deletion counted from the
// returned count on is the test's own.
uint32_t ListenInAnUnstartedWindow(input::InputEventCallback callback) {
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StopListening();
  EXPECT_TRUE(WaitFor([] { return TindrelWindow::ConstructedCount() == TindrelWindow::DestroyedCount(); }, 10000));
  const uint32_t deleted_before = TindrelWindow::DestroyedCount();
  TindrelWindow::SetFailStartsForTesting(true);
  manager->StartListening(nullptr, callback, nullptr);
  TindrelWindow::SetFailStartsForTesting(false);
  manager->SetWindowActive(true);
  return deleted_before;
}

TEST(KeyboardPath, UnstartedWindowRetiredFromInsideTheKeyboardCallback) {
  TindrelManager* manager = TindrelManager::GetInstance();
  const uint32_t deleted_before = ListenInAnUnstartedWindow(&ReplaceListenerFromCallback);
  TakePackets();

  // On a thread of its own, as the hook thread: a lock taken twice would hang it.
  std::atomic<bool> returned{false};
  g_replace_in_callback = true;
  std::thread hook_thread([&returned] {
    KBDLLHOOKSTRUCT kb = {};
    kb.vkCode = 'R';
    kb.scanCode = 0x13;
    input::ProcessKeyBoardHook(kb);
    returned = true;
  });
  const bool done = WaitFor([&] { return returned.load(); }, 5000);
  if (!done) {
    hook_thread.detach();
    FAIL() << "the keyboard delivery never returned";
  }
  hook_thread.join();
  EXPECT_EQ(g_deleted_inside_callback.load(), 0) << "the window was deleted while its delivery ran";
  EXPECT_EQ(TindrelWindow::DestroyedCount() - deleted_before, 1u) << "the unstarted window is deleted once";

  // The new listener works, and a key reaches the host through it.
  KBDLLHOOKSTRUCT kb = {};
  kb.vkCode = 'T';
  TakePackets();
  input::ProcessKeyBoardHook(kb);
  EXPECT_EQ(TakePackets().size(), 1u);
  manager->StopListening();
  EXPECT_TRUE(WaitFor([&] { return TindrelWindow::DestroyedCount() - deleted_before == 2; }, 10000));
  TakePackets();
}

// ---- The host's callbacks and the exports -----------------------------------------------------------
// Hosts as their authors write them: a lock of their own around the exports that their callbacks
// take too, exports called from callbacks and from several threads, callbacks that run a modal loop
// or hand records to another thread. Keys reach the host on the hook thread: the test's main thread
// (see MainThreadIsTheHookThread), or a thread of a test's own (OwnHookThread).

// One record as the host saw it, with the thread it came on.
struct Seen {
  DWORD thread;
  uint32_t vk;
  bool released;
  uint32_t flags;
  bool after_ending;  // came once the test's ending call had returned
};

std::mutex g_seen_lock;
std::vector<Seen> g_seen;
// Set by a test once the call that ends forwarding has returned.
std::atomic<bool> g_ended{false};

Seen Decode(const char* data, int length) {
  Seen seen = {::GetCurrentThreadId(), 0, false, 0, g_ended.load()};
  if (length == static_cast<int>(input::kInputPacketSize)) {
    InputEvent event;
    std::memcpy(&event, data + 7, sizeof(event));
    if (event.category == input::kDeviceInput && event.device_type == input::kKeyboard) {
      seen.vk = event.vk_code;
      seen.flags = event.key_flags;
      seen.released = (event.key_flags & input::kKeyReleased) != 0;
    }
  }
  return seen;
}

void Note(const Seen& seen) {
  std::lock_guard<std::mutex> hold(g_seen_lock);
  g_seen.push_back(seen);
}

std::vector<Seen> TakeSeen() {
  std::lock_guard<std::mutex> hold(g_seen_lock);
  std::vector<Seen> out;
  out.swap(g_seen);
  return out;
}

// What the host was told of one key: its records in order ("d" down, "u" up).
std::string KeyStory(const std::vector<Seen>& seen, uint32_t vk) {
  std::string story;
  for (const Seen& s : seen) {
    if (s.vk == vk) story += s.released ? "u" : "d";
  }
  return story;
}

std::string SeenKeyStory(uint32_t vk) {
  std::lock_guard<std::mutex> hold(g_seen_lock);
  return KeyStory(g_seen, vk);
}

KBDLLHOOKSTRUCT HookKey(uint32_t vk, bool released, bool extended = false) {
  KBDLLHOOKSTRUCT kb = {};
  kb.vkCode = vk;
  kb.scanCode = 0x20;
  kb.flags = (released ? LLKHF_UP : 0) | (extended ? LLKHF_EXTENDED : 0);
  return kb;
}

// The system calling the hook for one key on the calling thread.
bool Key(uint32_t vk, bool released) {
  KBDLLHOOKSTRUCT kb = HookKey(vk, released);
  return input::ProcessKeyBoardHook(kb);
}

// A hung test would hold CI until its time-out and leave threads inside the library: when `done`
// is not true in time, the run ends here, failed.
void WaitOrEndTheRun(const std::function<bool()>& done, const char* what) {
  if (WaitFor(done, 10000)) return;
  std::fprintf(stderr, "HUNG: %s\n", what);
  std::fflush(stderr);
  ::TerminateProcess(::GetCurrentProcess(), 3);
}

// Everything the keyboard has queued, delivered on this thread, the hook thread.
void DeliverQueuedKeys() {
  TindrelManager::GetInstance()->DeliverQueuedKeys();
}

// Listening through `callback` with forwarding on, every earlier listener gone, its releases
// delivered, and nothing seen.
void ListenWith(input::InputEventCallback callback) {
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StopListening();
  DeliverQueuedKeys();
  manager->StartListening(nullptr, callback, nullptr);
  manager->SetWindowActive(true);
  g_ended = false;
  TakeSeen();
  TakePackets();
}

void __cdecl NoteKeys(const char* data, int length) {
  Note(Decode(data, length));
}

// The test's main thread plays the host's UI thread, which is also the hook thread: the releases
// that the exports queue reach the host when it retrieves its messages.
class MainThreadIsTheHookThread : public ::testing::Environment {
 public:
  void SetUp() override { TindrelManager::GetInstance()->OpenHookThreadWindow(); }
};
::testing::Environment* const g_main_thread_is_the_hook_thread =
    ::testing::AddGlobalTestEnvironment(new MainThreadIsTheHookThread);

// Runs the step that a message carries: the host's UI window.
LRESULT CALLBACK RunStepProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_APP) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  (*reinterpret_cast<const std::function<void()>*>(lparam))();
  return 0;
}

// A hook thread of the test's own, which is also the host's UI thread with a window of its own;
// afterwards the main thread is the hook thread again.
class OwnHookThread {
 public:
  OwnHookThread() {
    thread_.Run([this] {
      TindrelManager::GetInstance()->OpenHookThreadWindow();
      WNDCLASSW wc = {};
      wc.lpfnWndProc = &RunStepProc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"TindrelTestUi";
      ::RegisterClassW(&wc);
      ui_window_ = ::CreateWindowW(L"TindrelTestUi", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
      return 0;
    });
  }
  ~OwnHookThread() {
    TindrelManager::GetInstance()->OpenHookThreadWindow();
    Run([this] { ::DestroyWindow(ui_window_); });
  }

  // Hands `step` to the UI window with SendMessage, as a host hands a record to its UI thread.
  void Send(const std::function<void()>& step) {
    ::SendMessageW(ui_window_, WM_APP, 0, reinterpret_cast<LPARAM>(&step));
  }

  // Runs `step` on the hook thread and waits for it; the thread retrieves its messages before and
  // after.
  void Run(const std::function<void()>& step) {
    thread_.Run([&step] {
      step();
      return 0;
    });
  }
  std::shared_ptr<tindrel_test::HookThread::Task> Post(const std::function<void()>& step) {
    return thread_.Post([step] {
      step();
      return 0;
    });
  }
  // Waits until the thread has delivered what was queued for it by then.
  void Settle() { Run([] { DeliverQueuedKeys(); }); }
  DWORD id() const { return thread_.thread_id(); }

 private:
  tindrel_test::HookThread thread_;
  HWND ui_window_ = nullptr;
};

// How a host ends forwarding, and how it listens again afterwards as the test had it.
struct Ending {
  const char* name;
  std::function<void()> end;
};

std::vector<Ending> ForwardingEndings(input::InputEventCallback callback) {
  TindrelManager* manager = TindrelManager::GetInstance();
  return {
      {"forwarding switched off", [manager] { manager->SetWindowActive(false); }},
      {"listening stopped", [manager] { manager->StopListening(); }},
      {"listener replaced", [manager, callback] { manager->StartListening(nullptr, callback, nullptr); }},
  };
}

// The host's own lock, by which it serialises its calls into the library, and which its callback
// takes too.
std::mutex g_host_lock;
// Set while the test's thread is inside the export that ends forwarding.
thread_local bool t_inside_export = false;
std::atomic<int> g_callbacks_inside_export{0};

void __cdecl NoteKeysUnderTheHostLock(const char* data, int length) {
  if (t_inside_export) ++g_callbacks_inside_export;
  std::lock_guard<std::mutex> hold(g_host_lock);
  Note(Decode(data, length));
}

TEST(HostCallbacks, HostLockAroundTheExportsThatEndForwarding) {
  // The host calls the export on its UI thread, which is the hook thread, with a key held, and
  // holds its lock around the call: a callback on that thread inside the call would take the lock
  // a second time and hang the host for good.
  for (const Ending& ending : ForwardingEndings(&NoteKeysUnderTheHostLock)) {
    OwnHookThread hook;
    g_callbacks_inside_export = 0;
    hook.Run([] {
      ListenWith(&NoteKeysUnderTheHostLock);
      Key('W', false);
    });
    auto ended = hook.Post([&ending] {
      std::lock_guard<std::mutex> hold(g_host_lock);
      t_inside_export = true;
      ending.end();
      t_inside_export = false;
    });
    WaitOrEndTheRun([&] { return ended->Wait(0); }, ending.name);
    ASSERT_TRUE(WaitFor([] { return SeenKeyStory('W') == "du"; })) << ending.name << ": " << SeenKeyStory('W');
    EXPECT_EQ(g_callbacks_inside_export.load(), 0) << ending.name << ": a callback ran inside the export";
    const std::vector<Seen> seen = TakeSeen();
    EXPECT_EQ(seen.back().thread, hook.id()) << ending.name << ": the release came on another thread";
    hook.Run([] { TindrelManager::GetInstance()->StopListening(); });
    hook.Settle();
  }
}

std::atomic<bool> g_hot_key_entered{false};

void __cdecl HotKeyEndsForwardingUnderTheHostLock(const char* data, int length) {
  const Seen seen = Decode(data, length);
  if (seen.vk == VK_F12 && !seen.released) {
    g_hot_key_entered = true;
    std::lock_guard<std::mutex> hold(g_host_lock);
    TindrelManager::GetInstance()->SetWindowActive(false);
  }
  Note(seen);
}

TEST(HostCallbacks, HostLockAroundExportsInsideAndOutsideTheKeyboardCallback) {
  // The hook thread's callback waits for the host's lock, which another thread holds while it ends
  // forwarding: neither may wait for the other.
  OwnHookThread hook;
  hook.Run([] { ListenWith(&HotKeyEndsForwardingUnderTheHostLock); });
  hook.Run([] { Key('A', false); });
  std::shared_ptr<tindrel_test::HookThread::Task> hot_key;
  g_hot_key_entered = false;
  {
    std::lock_guard<std::mutex> hold(g_host_lock);
    hot_key = hook.Post([] { Key(VK_F12, false); });
    ASSERT_TRUE(WaitFor([] { return g_hot_key_entered.load(); }, 10000));
    ::Sleep(20);  // the hot key's callback is waiting for the lock by now
    TindrelManager::GetInstance()->SetWindowActive(false);
  }
  WaitOrEndTheRun([&] { return hot_key->Wait(0); }, "host lock around the exports");
  hook.Settle();
  const std::vector<Seen> seen = TakeSeen();
  EXPECT_EQ(KeyStory(seen, 'A'), "du");
  EXPECT_EQ(KeyStory(seen, VK_F12), "du") << "the hot key's release follows its press, once";
}

TEST(HostCallbacks, AReleaseNeverComesBeforeANewerPressOfTheSameKey) {
  // W is held; forwarding ends and comes back, and W auto-repeats on the hook thread. Whatever
  // thread ended forwarding, the host must hear W go up before it hears the repeat, or it thinks W
  // is up while the user holds it.
  struct Case {
    const char* name;
    // Ends forwarding, then runs `back_on_and_repeat` on the hook thread.
    std::function<void(OwnHookThread&, const std::function<void()>&)> run;
  };
  TindrelManager* manager = TindrelManager::GetInstance();
  const Case cases[] = {
      {"ended on the hook thread",
       [manager](OwnHookThread& hook, const std::function<void()>& back_on_and_repeat) {
         hook.Run([&] {
           manager->SetWindowActive(false);
           back_on_and_repeat();
         });
       }},
      {"ended on another thread",
       [manager](OwnHookThread& hook, const std::function<void()>& back_on_and_repeat) {
         manager->SetWindowActive(false);
         hook.Run(back_on_and_repeat);
       }},
      {"ended inside a callback on another thread, which then sends to the UI thread",
       [manager](OwnHookThread& hook, const std::function<void()>& back_on_and_repeat) {
         // As the mouse callback on the listener thread would.
         std::thread listener([&] {
           input::HostCall::Run([&] {
             manager->SetWindowActive(false);
             hook.Send(back_on_and_repeat);
           });
         });
         listener.join();
       }},
  };
  for (const Case& c : cases) {
    OwnHookThread hook;
    hook.Run([] {
      ListenWith(&NoteKeys);
      Key('W', false);
    });
    c.run(hook, [manager] {
      manager->SetWindowActive(true);
      Key('W', false);  // the auto-repeat
    });
    hook.Run([] { Key('W', true); });
    hook.Settle();
    EXPECT_EQ(KeyStory(TakeSeen(), 'W'), "dudu") << c.name;
    hook.Run([manager] { manager->StopListening(); });
    hook.Settle();
  }
}

// Runs a modal loop when it is told A went down: a key is typed meanwhile (the system calls the
// hook from inside the loop), and the loop ends once the test's ending call has returned.
std::atomic<bool> g_in_modal_loop{false};
std::atomic<bool> g_typed_in_modal_loop{false};

void __cdecl ModalLoopOnA(const char* data, int length) {
  const Seen seen = Decode(data, length);
  Note(seen);
  if (seen.vk != 'A' || seen.released || g_in_modal_loop.exchange(true)) return;
  Key('B', false);
  g_typed_in_modal_loop = true;
  WaitFor([] { return g_ended.load(); }, 10000);
}

TEST(HostCallbacks, NoKeyTypedDuringACallbackReachesAListenerStoppedMeanwhile) {
  for (const Ending& ending : ForwardingEndings(&NoteKeys)) {
    OwnHookThread hook;
    hook.Run([] { ListenWith(&ModalLoopOnA); });
    g_in_modal_loop = false;
    g_typed_in_modal_loop = false;
    auto typed = hook.Post([] { Key('A', false); });
    ASSERT_TRUE(WaitFor([] { return g_typed_in_modal_loop.load(); }, 10000)) << ending.name;
    ending.end();
    g_ended = true;
    WaitOrEndTheRun([&] { return typed->Wait(0); }, "the modal loop");
    hook.Settle();
    const std::vector<Seen> seen = TakeSeen();
    EXPECT_EQ(KeyStory(seen, 'A'), "du") << ending.name;
    EXPECT_EQ(KeyStory(seen, 'B'), "") << ending.name << ": B was typed for the stopped listener";
    for (const Seen& s : seen) {
      EXPECT_TRUE(s.released || !s.after_ending) << ending.name << ": a press after the call returned";
    }
    hook.Run([] { TindrelManager::GetInstance()->StopListening(); });
    hook.Settle();
  }
}

TEST(HostCallbacks, OnlyReleasesOfPressesTheHostWasToldOf) {
  TindrelManager* manager = TindrelManager::GetInstance();
  struct Case {
    const char* name;
    std::vector<std::function<void()>> steps;  // on the hook thread, delivering between steps
    std::string story;
  };
  const auto down = [] { Key('W', false); };
  const auto up = [] { Key('W', true); };
  const auto off = [manager] { manager->SetWindowActive(false); };
  const auto on = [manager] { manager->SetWindowActive(true); };
  const auto stop = [manager] { manager->StopListening(); };
  const auto listen = [manager] { manager->StartListening(nullptr, &NoteKeys, nullptr); };
  const Case cases[] = {
      {"let go once forwarding had ended and come back", {down, off, on, up}, "du"},
      {"let go after a repeat that came once forwarding was back", {down, off, on, down, up}, "dudu"},
      {"pressed before forwarding began", {off, down, on, up}, ""},
      {"pressed before listening began", {stop, down, listen, on, up}, ""},
      {"pressed and let go while forwarding was off", {off, down, up, on}, ""},
  };
  for (const Case& c : cases) {
    ListenWith(&NoteKeys);
    for (const auto& step : c.steps) {
      step();
      DeliverQueuedKeys();
    }
    EXPECT_EQ(KeyStory(TakeSeen(), 'W'), c.story) << c.name;
  }
  manager->StopListening();
  DeliverQueuedKeys();
  TakeSeen();
}

// Holds up the host's callback for a key until the test lets it go; holds up the first record of
// any other thread the same way.
HANDLE g_let_go = nullptr;
std::atomic<int> g_held_up{0};
std::atomic<DWORD> g_slow_thread{0};

void __cdecl SlowOnOneThread(const char* data, int length) {
  const Seen seen = Decode(data, length);
  if (::GetCurrentThreadId() == g_slow_thread.load()) {
    ++g_held_up;
    ::WaitForSingleObject(g_let_go, 10000);
  }
  Note(seen);
}

TEST(HostCallbacks, NeitherTheExportsNorTheHookWaitForACallback) {
  TindrelManager* manager = TindrelManager::GetInstance();
  g_let_go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ULONGLONG took = 0;
  const auto timed = [&took](const std::function<void()>& call) {
    const ULONGLONG start = ::GetTickCount64();
    call();
    took = ::GetTickCount64() - start;
  };

  // The hook thread is inside a slow key callback: the exports that end forwarding return.
  {
    OwnHookThread hook;
    hook.Run([] { ListenWith(&SlowOnOneThread); });
    ::ResetEvent(g_let_go);
    g_held_up = 0;
    g_slow_thread = hook.id();
    auto typed = hook.Post([] { Key('S', false); });
    ASSERT_TRUE(WaitFor([] { return g_held_up.load() == 1; }, 10000));
    auto ended = std::async(std::launch::async, [&] {
      timed([manager] {
        manager->SetWindowActive(false);
        manager->StopListening();
      });
    });
    const bool returned = ended.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    ::SetEvent(g_let_go);
    ended.wait();
    g_slow_thread = 0;
    WaitOrEndTheRun([&] { return typed->Wait(0); }, "slow key callback");
    hook.Settle();
    EXPECT_TRUE(returned) << "an export waited for the key callback";
    std::printf("SetWindowActive(false) and StopListening while the key callback was held up: %llu ms\n", took);
    EXPECT_EQ(KeyStory(TakeSeen(), 'S'), "du");
  }

  // A host thread is inside a slow callback of SetWindowActive(true)'s report: the hook returns.
  {
    OwnHookThread hook;
    hook.Run([] { ListenWith(&SlowOnOneThread); });
    ::ResetEvent(g_let_go);
    g_held_up = 0;
    std::thread activating([manager] {
      g_slow_thread = ::GetCurrentThreadId();
      manager->SetWindowActive(true);
    });
    ASSERT_TRUE(WaitFor([] { return g_held_up.load() == 1; }, 10000));
    auto typed = hook.Post([&] { timed([] { Key('X', false); }); });
    const bool returned = typed->Wait(3000);
    ::SetEvent(g_let_go);
    activating.join();
    g_slow_thread = 0;
    WaitOrEndTheRun([&] { return typed->Wait(0); }, "slow report callback");
    EXPECT_TRUE(returned) << "the hook waited for a callback on another thread";
    std::printf("hook call while a report callback was held up: %llu ms\n", took);
    hook.Run([manager] { manager->StopListening(); });
    hook.Settle();
  }
  ::CloseHandle(g_let_go);
  TakeSeen();
}

TEST(HostCallbacks, UnhookReleasesTheKeysStillDownOnTheHookThreadAfterwards) {
  TindrelManager* manager = TindrelManager::GetInstance();
  OwnHookThread hook;
  g_callbacks_inside_export = 0;
  bool hooked = false;
  hook.Run([&] {
    hooked = manager->HookKeyboard();
    ListenWith(&NoteKeysUnderTheHostLock);
    Key('W', false);
    Key('Q', false);
  });
  ASSERT_TRUE(hooked);
  ASSERT_EQ(SeenKeyStory('W'), "d");
  auto unhooked = hook.Post([manager] {
    std::lock_guard<std::mutex> hold(g_host_lock);
    t_inside_export = true;
    manager->UnHookKeyboard();
    t_inside_export = false;
  });
  WaitOrEndTheRun([&] { return unhooked->Wait(0); }, "unhook under the host lock");
  ASSERT_TRUE(WaitFor([] { return SeenKeyStory('W') == "du" && SeenKeyStory('Q') == "du"; }))
      << SeenKeyStory('W') << " " << SeenKeyStory('Q');
  EXPECT_EQ(g_callbacks_inside_export.load(), 0) << "a release came inside UnHookKeyboard";
  for (const Seen& s : TakeSeen()) EXPECT_EQ(s.thread, hook.id());
  hook.Run([manager] { manager->StopListening(); });
  hook.Settle();
  EXPECT_TRUE(TakeSeen().empty()) << "released once";
}

// Throws for every record of T, once it has noted it.
void __cdecl ThrowOnT(const char* data, int length) {
  const Seen seen = Decode(data, length);
  Note(seen);
  if (seen.vk == 'T') throw std::runtime_error("the host's callback gave up");
}

TEST(HostCallbacks, AKeyboardCallbackThatThrowsLeavesTheOtherKeysGoing) {
  tindrel_test::LogTail log(L"tindrel_core_tests.log");
  ListenWith(&ThrowOnT);
  log.Mark();
  Key('T', false);
  Key('U', false);
  TindrelManager::GetInstance()->SetWindowActive(false);
  DeliverQueuedKeys();
  const std::vector<Seen> seen = TakeSeen();
  EXPECT_EQ(KeyStory(seen, 'T'), "du") << "a press whose callback threw was still told";
  EXPECT_EQ(KeyStory(seen, 'U'), "du");
  EXPECT_TRUE(log.WaitFor("host callback failed:the host's callback gave up", 2)) << log.Read();
  TindrelManager::GetInstance()->StopListening();
}

// Counts the records of SetWindowActive(true)'s report in the current round of the race below.
std::atomic<int> g_report_records{0};

void __cdecl CountReportRecords(const char*, int) {
  ++g_report_records;
}

TEST(HostCallbacks, KeysAndMouseEndInTheStateOfTheLastCall) {
  // SetWindowActive(true) on one thread against SetWindowActive(false) or StopListening on
  // another, many times: keys and mouse always end up agreeing, and a stopped listener never has
  // its mouse switched on again. The second call starts as the first one's report nears its end
  // (its eighth of nine records), a little later each round, so that it lands at every point of the
  // first call's switching on. The listeners have no threads of their own (the system refuses
  // them), so that rounds are cheap.
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StopListening();
  DeliverQueuedKeys();
  TindrelWindow::SetFailStartsForTesting(true);
  manager->StartListening(nullptr, &CountReportRecords, nullptr);
  LARGE_INTEGER frequency, before, after;
  ::QueryPerformanceFrequency(&frequency);
  ::QueryPerformanceCounter(&before);
  for (int i = 0; i < 20; ++i) manager->SetWindowActive(true);
  ::QueryPerformanceCounter(&after);
  const LONGLONG record_ticks = (after.QuadPart - before.QuadPart) / 20 / 9;
  constexpr int kRounds = 3000;
  const auto delay_of = [record_ticks](int round) { return record_ticks * 2 * (round % 50) / 50; };
  const auto stop_round = [](int round) { return round % 2 == 0; };
  std::atomic<int> go{0}, done{0};
  std::thread on([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (go.load() < round) {
      }
      manager->SetWindowActive(true);
      ++done;
    }
  });
  std::thread off([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (go.load() < round || g_report_records.load() < 8) {
      }
      LARGE_INTEGER start, now;
      ::QueryPerformanceCounter(&start);
      do {
        ::QueryPerformanceCounter(&now);
      } while (now.QuadPart - start.QuadPart < delay_of(round));
      if (stop_round(round)) {
        manager->StopListening();
      } else {
        manager->SetWindowActive(false);
      }
      ++done;
    }
  });
  int disagreed = 0, reopened = 0;
  for (int round = 1; round <= kRounds; ++round) {
    std::shared_ptr<TindrelWindow> window = manager->CurrentWindowForTesting();
    manager->SetWindowActive(false);
    g_report_records = 0;
    go = round;
    while (done.load() < 2 * round) {
    }
    if (stop_round(round)) {
      if (window->HostActiveForTesting()) ++reopened;
      manager->StartListening(nullptr, &CountReportRecords, nullptr);
    } else if (manager->KeyForwardingForTesting() != window->HostActiveForTesting()) {
      ++disagreed;
    }
  }
  on.join();
  off.join();
  TindrelWindow::SetFailStartsForTesting(false);
  EXPECT_EQ(disagreed, 0) << "keys and mouse disagreed after a race";
  EXPECT_EQ(reopened, 0) << "a stopped listener's mouse was switched on";
  manager->StopListening();
  DeliverQueuedKeys();
}

// Stops listening from inside a release. The window that listened never started a thread, so it
// goes as soon as nothing holds it any more.
void __cdecl StopOnRelease(const char* data, int length) {
  const Seen seen = Decode(data, length);
  Note(seen);
  if (seen.released && seen.vk == 'E') TindrelManager::GetInstance()->StopListening();
}

}  // namespace

// Freed blocks are kept, filled, while a check runs: a write into one changes its fill.
namespace freed_memory {
std::atomic<bool> keeping{false};
std::mutex lock;
std::vector<std::pair<unsigned char*, size_t>> blocks;
constexpr unsigned char kFill = 0xDD;

// Stops keeping; true when every kept block still has its fill. Frees them.
bool AllUntouched() {
  keeping = false;
  std::lock_guard<std::mutex> hold(lock);
  bool untouched = true;
  for (auto& block : blocks) {
    for (size_t i = 0; i < block.second; ++i) untouched = untouched && block.first[i] == kFill;
    std::free(block.first);
  }
  blocks.clear();
  return untouched;
}
}  // namespace freed_memory

void operator delete(void* block) noexcept {
  // The list of kept blocks frees its own buffer when it grows: that one simply goes.
  thread_local bool keeping_one = false;
  if (block != nullptr && freed_memory::keeping.load() && !keeping_one) {
    keeping_one = true;
    const size_t size = _msize(block);
    std::memset(block, freed_memory::kFill, size);
    {
      std::lock_guard<std::mutex> hold(freed_memory::lock);
      freed_memory::blocks.emplace_back(static_cast<unsigned char*>(block), size);
    }
    keeping_one = false;
    return;
  }
  std::free(block);
}

void operator delete(void* block, size_t) noexcept {
  operator delete(block);
}

namespace {

TEST(HostCallbacks, CallbackStopsListeningInsideTheReleasesOfForwardingOff) {
  TindrelManager* manager = TindrelManager::GetInstance();
  const uint32_t deleted_before = ListenInAnUnstartedWindow(&StopOnRelease);
  Key('E', false);
  TakeSeen();

  freed_memory::keeping = true;
  manager->SetWindowActive(false);
  DeliverQueuedKeys();
  EXPECT_TRUE(freed_memory::AllUntouched()) << "the library wrote into memory it had freed";
  EXPECT_EQ(TindrelWindow::DestroyedCount() - deleted_before, 1u);
  EXPECT_EQ(KeyStory(TakeSeen(), 'E'), "u");
}

// Ends forwarding when it is told E went down, and then notes the record: a host that queues what
// it got at the end of its callback.
void __cdecl EndForwardingOnPressOfE(const char* data, int length) {
  const Seen seen = Decode(data, length);
  if (seen.vk == 'E' && !seen.released) TindrelManager::GetInstance()->SetWindowActive(false);
  Note(seen);
}

TEST(HostCallbacks, ReleaseRaisedInsideThePressComesAfterIt) {
  ListenWith(&EndForwardingOnPressOfE);
  Key('Q', false);
  Key('E', false);
  const std::vector<Seen> seen = TakeSeen();
  EXPECT_EQ(KeyStory(seen, 'E'), "du");
  EXPECT_EQ(KeyStory(seen, 'Q'), "du");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].vk, static_cast<uint32_t>('E')) << "the newest key goes up first";
  for (const Seen& s : seen) EXPECT_EQ(s.thread, ::GetCurrentThreadId());
}

TEST(HostCallbacks, MainAndNumpadEnterAreHeldApart) {
  ListenWith(&NoteKeys);
  KBDLLHOOKSTRUCT enter = HookKey(VK_RETURN, false), numpad_enter = HookKey(VK_RETURN, false, /*extended=*/true),
                  numpad_up = HookKey(VK_RETURN, true, /*extended=*/true);
  input::ProcessKeyBoardHook(enter);
  input::ProcessKeyBoardHook(numpad_enter);
  input::ProcessKeyBoardHook(numpad_up);
  TakeSeen();
  TindrelManager::GetInstance()->SetWindowActive(false);
  DeliverQueuedKeys();
  const std::vector<Seen> seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u) << "the main Enter is still down";
  EXPECT_EQ(seen[0].vk, static_cast<uint32_t>(VK_RETURN));
  EXPECT_EQ(seen[0].flags, input::kKeyReleased) << "not the numpad one";
}

// Holds up the press of left Shift on the hook thread until the test lets it go, then notes it.
HANDLE g_let_shift_go = nullptr;
std::atomic<bool> g_shift_entered{false};

void __cdecl SlowShiftPress(const char* data, int length) {
  const Seen seen = Decode(data, length);
  if (seen.vk == VK_LSHIFT && !seen.released && ::GetCurrentThreadId() == g_slow_thread.load()) {
    g_shift_entered = true;
    ::WaitForSingleObject(g_let_shift_go, 10000);
  }
  Note(seen);
}

TEST(HostCallbacks, ActivationDoesNotCrossAShiftPressOnTheHookThread) {
  OwnHookThread hook;
  hook.Run([] { ListenWith(&SlowShiftPress); });
  g_let_shift_go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_shift_entered = false;
  g_slow_thread = hook.id();
  bool kept = false;
  auto pressed = hook.Post([&kept] { kept = Key(VK_LSHIFT, false); });
  ASSERT_TRUE(WaitFor([] { return g_shift_entered.load(); }, 10000));
  TindrelManager::GetInstance()->SetWindowActive(true);  // again, while the press is on its way
  const std::vector<Seen> reset = TakeSeen();
  ::SetEvent(g_let_shift_go);
  WaitOrEndTheRun([&] { return pressed->Wait(0); }, "Shift press during activation");
  hook.Settle();
  ::CloseHandle(g_let_shift_go);
  g_slow_thread = 0;

  EXPECT_TRUE(kept) << "Shift is kept from the local system while forwarding";
  EXPECT_EQ(reset.size(), 8u) << "three lock keys and five modifiers: left Shift is on its way down";
  EXPECT_EQ(KeyStory(reset, VK_LSHIFT), "");
  const std::vector<Seen> after = TakeSeen();
  EXPECT_EQ(KeyStory(after, VK_LSHIFT), "du") << "released right behind its press";
  for (const Seen& s : after) EXPECT_EQ(s.thread, hook.id());
  hook.Run([] { TindrelManager::GetInstance()->SetWindowActive(false); });
  hook.Settle();
  EXPECT_TRUE(TakeSeen().empty()) << "released once";
  hook.Run([] { TindrelManager::GetInstance()->StopListening(); });
}

// ---- Raw mouse reports ------------------------------------------------------------------------------
// OnRawMouse fed with made-up reports and a clock of the test's own, on a window without a thread.

uint64_t g_fake_ticks = 0;
uint64_t FakeTicks() {
  return g_fake_ticks;
}

std::vector<InputEvent> TakeMouseRecords() {
  std::vector<InputEvent> records;
  for (const auto& packet : TakePackets()) {
    EXPECT_EQ(packet.size(), input::kInputPacketSize);
    if (packet.size() != input::kInputPacketSize) continue;
    InputEvent event;
    std::memcpy(&event, packet.data() + 7, sizeof(event));
    records.push_back(event);
  }
  return records;
}

RAWMOUSE Report(USHORT button_flags, USHORT button_data = 0, LONG dx = 0, LONG dy = 0, USHORT flags = 0) {
  RAWMOUSE mouse = {};
  mouse.usFlags = flags;
  mouse.usButtonFlags = button_flags;
  mouse.usButtonData = button_data;
  mouse.lLastX = dx;
  mouse.lLastY = dy;
  return mouse;
}

class RawMouseReports : public ::testing::Test {
 protected:
  void SetUp() override {
    TindrelManager::GetInstance();  // logging
    // The throttle's last tick is process-wide: start every test a long way past the last one.
    g_fake_ticks = std::max<uint64_t>(g_fake_ticks, ::GetTickCount64()) + 1000000;
    window_.SetVideoPosition(100, 50, 640, 360);
    window_.SetHostTopLeft(200, 150);
    window_.SetMouseRelativeMode(true);
    window_.SetHostActive(true);
    TakePackets();
  }

  // Feeds one report at the fake clock's time; returns what reached the host.
  std::vector<InputEvent> Feed(const RAWMOUSE& mouse) {
    window_.OnRawMouse(mouse, &FakeTicks);
    return TakeMouseRecords();
  }

  TindrelWindow window_{nullptr, &RecordPacket, nullptr};
};

TEST_F(RawMouseReports, ButtonsAndWheelInRelativeMode) {
  struct Case {
    const char* name;
    RAWMOUSE report;
    uint32_t flags;
    int32_t mouse_data;
    int32_t x, y;
  };
  const Case cases[] = {
      {"left down", Report(RI_MOUSE_LEFT_BUTTON_DOWN), 0x0002, 0, 0, 0},
      {"left up", Report(RI_MOUSE_LEFT_BUTTON_UP), 0x0004, 0, 0, 0},
      {"right down", Report(RI_MOUSE_RIGHT_BUTTON_DOWN), 0x0008, 0, 0, 0},
      {"right up", Report(RI_MOUSE_RIGHT_BUTTON_UP), 0x0010, 0, 0, 0},
      {"middle down", Report(RI_MOUSE_MIDDLE_BUTTON_DOWN), 0x0020, 0, 0, 0},
      {"middle up", Report(RI_MOUSE_MIDDLE_BUTTON_UP), 0x0040, 0, 0, 0},
      {"button 4 down", Report(RI_MOUSE_BUTTON_4_DOWN), 0x0080, 1, 0, 0},
      {"button 4 up", Report(RI_MOUSE_BUTTON_4_UP), 0x0100, 1, 0, 0},
      {"button 5 down", Report(RI_MOUSE_BUTTON_5_DOWN), 0x0080, 2, 0, 0},
      {"button 5 up", Report(RI_MOUSE_BUTTON_5_UP), 0x0100, 2, 0, 0},
      {"wheel toward the user", Report(RI_MOUSE_WHEEL, 0xFF88), 0x0800, -120, 0, 0},
      {"wheel away", Report(RI_MOUSE_WHEEL, 0x0078), 0x0800, 120, 0, 0},
      {"button 4 down with a wheel turn", Report(RI_MOUSE_BUTTON_4_DOWN | RI_MOUSE_WHEEL, 0xFF88), 0x0880, -120, 0, 0},
      {"buttons 4 and 5 down together", Report(RI_MOUSE_BUTTON_4_DOWN | RI_MOUSE_BUTTON_5_DOWN), 0x0080, 3, 0, 0},
      {"right down again", Report(RI_MOUSE_RIGHT_BUTTON_DOWN), 0x0008, 0, 0, 0},
      {"left down and right up together", Report(RI_MOUSE_LEFT_BUTTON_DOWN | RI_MOUSE_RIGHT_BUTTON_UP), 0x0012, 0, 0, 0},
      {"horizontal wheel", Report(RI_MOUSE_HWHEEL, 0x0078), 0, 0, 0, 0},
      {"button with motion keeps the motion, without MOVE", Report(RI_MOUSE_LEFT_BUTTON_DOWN, 0, 3, -4), 0x0002, 0, 3, -4},
      {"motion", Report(0, 0, 12, -7), 0x0001, 0, 12, -7},
      {"absolute raw coordinates pass as motion", Report(0, 0, 30000, 65535, MOUSE_MOVE_ABSOLUTE), 0x0001, 0, 30000,
       65535},
  };
  for (const Case& c : cases) {
    g_fake_ticks += 100;  // every motion case past the throttle
    std::vector<InputEvent> records = Feed(c.report);
    ASSERT_EQ(records.size(), 1u) << c.name;
    const InputEvent& e = records[0];
    EXPECT_EQ(e.category, input::kDeviceInput) << c.name;
    EXPECT_EQ(e.device_type, input::kMouse) << c.name;
    EXPECT_EQ(e.flags, c.flags) << c.name;
    EXPECT_EQ(e.mouse_data, c.mouse_data) << c.name;
    EXPECT_EQ(e.x, c.x) << c.name;
    EXPECT_EQ(e.y, c.y) << c.name;
    EXPECT_EQ(e.video_width, 640) << c.name;
    EXPECT_EQ(e.video_height, 360) << c.name;
  }
}

TEST_F(RawMouseReports, AbsoluteModeSendsTheCursorInsideTheVideo) {
  window_.SetMouseRelativeMode(false);
  POINT saved;
  ::GetCursorPos(&saved);
  struct Case {
    const char* name;
    POINT cursor;
    RAWMOUSE report;
    uint32_t flags;
    int32_t mouse_data;
    int32_t x, y;
  };
  // The video's top-left corner lies at (300, 200) on the screen.
  const Case cases[] = {
      {"inside", {310, 205}, Report(0, 0, 40, 40), 0x8001, 0, 10, 5},
      {"left of and above the video", {250, 180}, Report(0, 0, -3, -3), 0x8001, 0, -50, -20},
      {"beyond the right and bottom edges", {950, 565}, Report(0, 0, 1, 1), 0x8001, 0, 650, 365},
      {"left button", {301, 201}, Report(RI_MOUSE_LEFT_BUTTON_DOWN, 0, 9, 9), 0x8002, 0, 1, 1},
      {"wheel", {301, 201}, Report(RI_MOUSE_WHEEL, 0xFF88), 0x8800, -120, 1, 1},
      {"horizontal wheel", {301, 201}, Report(RI_MOUSE_HWHEEL, 0x0078), 0x8000, 0, 1, 1},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(::SetCursorPos(c.cursor.x, c.cursor.y));
    POINT now;
    ::GetCursorPos(&now);
    ASSERT_TRUE(now.x == c.cursor.x && now.y == c.cursor.y) << c.name << ": the cursor went to " << now.x << ","
                                                            << now.y;
    g_fake_ticks += 100;
    std::vector<InputEvent> records = Feed(c.report);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].flags, c.flags) << c.name;
    EXPECT_EQ(records[0].mouse_data, c.mouse_data) << c.name;
    EXPECT_EQ(records[0].x, c.x) << c.name;
    EXPECT_EQ(records[0].y, c.y) << c.name;
  }

  // A video that starts left of the host window.
  window_.SetVideoPosition(-8, 0, 1280, 720);
  window_.SetHostTopLeft(0, 0);
  ::SetCursorPos(0, 3);
  g_fake_ticks += 100;
  std::vector<InputEvent> records = Feed(Report(0));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].x, 8);
  EXPECT_EQ(records[0].y, 3);
  EXPECT_EQ(records[0].video_width, 1280);
  ::SetCursorPos(saved.x, saved.y);
}

TEST_F(RawMouseReports, PureMotionIsThrottledToOneRecordPerEightMilliseconds) {
  // Every report moves by (2, 1). A motion record carries the motion held back before it; button
  // and wheel records carry only their own report's motion (what was held back goes ahead of them:
  // HeldBackMotionGoesOutAheadOfAButtonOrWheel).
  struct Step {
    const char* name;
    uint64_t at_ms;  // after the start
    USHORT buttons;
    bool sent;
    int32_t x, y;  // of the record sent
  };
  const Step steps[] = {
      {"first motion", 0, 0, true, 2, 1},
      {"motion 5 ms later", 5, 0, false, 0, 0},
      {"motion 7 ms after the last sent", 7, 0, false, 0, 0},
      {"motion 8 ms after the last sent, with the two held back", 8, 0, true, 6, 3},
      {"button 1 ms after a sent motion", 9, RI_MOUSE_LEFT_BUTTON_DOWN, true, 2, 1},
      {"wheel right after", 9, RI_MOUSE_WHEEL, true, 2, 1},
      {"motion: buttons did not move the last tick", 16, 0, true, 2, 1},
      {"horizontal wheel is not motion", 17, RI_MOUSE_HWHEEL, true, 2, 1},
      {"motion 23 ms", 23, 0, false, 0, 0},
      {"motion 24 ms, with the one held back", 24, 0, true, 4, 2},
  };
  const uint64_t start = g_fake_ticks;
  for (const Step& step : steps) {
    g_fake_ticks = start + step.at_ms;
    std::vector<InputEvent> records = Feed(Report(step.buttons, 0x78, 2, 1));
    ASSERT_EQ(records.size(), step.sent ? 1u : 0u) << step.name;
    if (!step.sent) continue;
    EXPECT_EQ(records[0].x, step.x) << step.name;
    EXPECT_EQ(records[0].y, step.y) << step.name;
  }
}

TEST_F(RawMouseReports, HeldBackMotionAddsUpToWhatTheMouseReported) {
  // A 1000 Hz mouse: eight reports of (5, -3) within 8 ms.
  const uint64_t start = g_fake_ticks;
  int32_t sum_x = 0, sum_y = 0;
  size_t records = 0;
  for (uint64_t ms = 0; ms < 8; ++ms) {
    g_fake_ticks = start + ms;
    for (const InputEvent& e : Feed(Report(0, 0, 5, -3))) {
      ++records;
      sum_x += e.x;
      sum_y += e.y;
    }
    window_.FlushMouse(&FakeTicks);  // the listener's loop runs between reports: not yet due
  }
  EXPECT_EQ(records, 1u);
  EXPECT_EQ(sum_x, 5);

  g_fake_ticks = start + 8;
  window_.FlushMouse(&FakeTicks);
  std::vector<InputEvent> flushed = TakeMouseRecords();
  ASSERT_EQ(flushed.size(), 1u) << "the held-back motion goes out once the interval has passed";
  EXPECT_EQ(flushed[0].flags, static_cast<uint32_t>(MOUSEEVENTF_MOVE));
  EXPECT_EQ(flushed[0].x, 35);
  EXPECT_EQ(flushed[0].y, -21);
  sum_x += flushed[0].x;
  sum_y += flushed[0].y;
  EXPECT_EQ(sum_x, 40);
  EXPECT_EQ(sum_y, -24);

  // Nothing is held back any more; and motion that adds up to nothing is not sent.
  g_fake_ticks = start + 20;
  window_.FlushMouse(&FakeTicks);
  EXPECT_TRUE(TakeMouseRecords().empty());
  ASSERT_EQ(Feed(Report(0, 0, 1, 0)).size(), 1u);
  g_fake_ticks += 1;
  EXPECT_TRUE(Feed(Report(0, 0, 3, 2)).empty());
  EXPECT_TRUE(Feed(Report(0, 0, -3, -2)).empty());
  g_fake_ticks += 8;
  window_.FlushMouse(&FakeTicks);
  EXPECT_TRUE(TakeMouseRecords().empty());

  // Motion held back when the host goes inactive is dropped, not sent later.
  g_fake_ticks += 100;
  ASSERT_EQ(Feed(Report(0, 0, 1, 0)).size(), 1u);
  g_fake_ticks += 1;
  EXPECT_TRUE(Feed(Report(0, 0, 9, 9)).empty());
  window_.SetHostActive(false);
  g_fake_ticks += 10;
  window_.FlushMouse(&FakeTicks);
  window_.SetHostActive(true);
  window_.FlushMouse(&FakeTicks);
  EXPECT_TRUE(TakeMouseRecords().empty());
}

TEST_F(RawMouseReports, HeldBackPositionIsSentOnceTheIntervalHasPassed) {
  window_.SetMouseRelativeMode(false);
  POINT saved;
  ::GetCursorPos(&saved);
  // The video's top-left corner lies at (300, 200) on the screen.
  ASSERT_TRUE(::SetCursorPos(310, 205));
  const uint64_t start = g_fake_ticks;
  std::vector<InputEvent> records = Feed(Report(0, 0, 1, 1));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].x, 10);
  EXPECT_EQ(records[0].y, 5);

  ASSERT_TRUE(::SetCursorPos(330, 240));
  g_fake_ticks = start + 3;
  EXPECT_TRUE(Feed(Report(0, 0, 20, 35)).empty());
  window_.FlushMouse(&FakeTicks);
  EXPECT_TRUE(TakeMouseRecords().empty()) << "not before 8 ms";

  ASSERT_TRUE(::SetCursorPos(335, 250));  // moved on without a report
  g_fake_ticks = start + 8;
  window_.FlushMouse(&FakeTicks);
  records = TakeMouseRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE));
  EXPECT_EQ(records[0].x, 35) << "the latest position";
  EXPECT_EQ(records[0].y, 50);
  EXPECT_EQ(records[0].video_width, 640);
  g_fake_ticks = start + 30;
  window_.FlushMouse(&FakeTicks);
  EXPECT_TRUE(TakeMouseRecords().empty()) << "sent once";
  ::SetCursorPos(saved.x, saved.y);
}

TEST_F(RawMouseReports, ButtonsTheHostHoldsAreReleasedWhenItGoesInactive) {
  struct Release {
    uint32_t flags;
    int32_t mouse_data;
  };
  EXPECT_EQ(Feed(Report(RI_MOUSE_LEFT_BUTTON_DOWN)).size(), 1u);
  EXPECT_EQ(Feed(Report(RI_MOUSE_BUTTON_5_DOWN | RI_MOUSE_RIGHT_BUTTON_DOWN)).size(), 1u);
  EXPECT_EQ(Feed(Report(RI_MOUSE_RIGHT_BUTTON_UP)).size(), 1u);
  EXPECT_EQ(Feed(Report(RI_MOUSE_BUTTON_4_DOWN | RI_MOUSE_WHEEL, 0x78)).size(), 1u);
  EXPECT_EQ(Feed(Report(RI_MOUSE_BUTTON_4_UP)).size(), 1u);
  window_.FlushMouse(&FakeTicks);
  EXPECT_TRUE(TakeMouseRecords().empty()) << "nothing while the host is active";

  window_.SetHostActive(false);
  EXPECT_TRUE(Feed(Report(RI_MOUSE_MIDDLE_BUTTON_DOWN)).empty()) << "pressed unseen by the host";
  window_.FlushMouse(&FakeTicks);
  const Release expected[] = {{MOUSEEVENTF_LEFTUP, 0}, {MOUSEEVENTF_XUP, XBUTTON2}};
  std::vector<InputEvent> records = TakeMouseRecords();
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].category, input::kDeviceInput) << i;
    EXPECT_EQ(records[i].device_type, input::kMouse) << i;
    EXPECT_EQ(records[i].flags, expected[i].flags) << i;
    EXPECT_EQ(records[i].mouse_data, expected[i].mouse_data) << i;
    EXPECT_EQ(records[i].x, 0) << i;
    EXPECT_EQ(records[i].y, 0) << i;
    EXPECT_EQ(records[i].video_width, 640) << i;
  }
  window_.FlushMouse(&FakeTicks);
  EXPECT_TRUE(Feed(Report(RI_MOUSE_LEFT_BUTTON_UP)).empty());
  EXPECT_TRUE(TakeMouseRecords().empty()) << "released once";

  // In absolute mode the release carries the cursor's position, as any button record.
  window_.SetMouseRelativeMode(false);
  window_.SetHostActive(true);
  POINT saved;
  ::GetCursorPos(&saved);
  ASSERT_TRUE(::SetCursorPos(310, 205));
  EXPECT_EQ(Feed(Report(RI_MOUSE_LEFT_BUTTON_DOWN)).size(), 1u);
  window_.SetHostActive(false);
  window_.FlushMouse(&FakeTicks);
  records = TakeMouseRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE));
  EXPECT_EQ(records[0].x, 10);
  EXPECT_EQ(records[0].y, 5);
  ::SetCursorPos(saved.x, saved.y);
}

TEST_F(RawMouseReports, NoNewPressOnceStoppedButTheHeldOneGoesUp) {
  ASSERT_EQ(Feed(Report(RI_MOUSE_LEFT_BUTTON_DOWN)).size(), 1u);
  window_.Stop();
  EXPECT_TRUE(Feed(Report(RI_MOUSE_RIGHT_BUTTON_DOWN)).empty()) << "a press after StopListening returned";
  EXPECT_TRUE(Feed(Report(0, 0, 5, 5)).empty());
  window_.FlushMouse(&FakeTicks);
  std::vector<InputEvent> released = TakeMouseRecords();
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].flags, static_cast<uint32_t>(MOUSEEVENTF_LEFTUP));
}

TEST_F(RawMouseReports, NothingWhileTheHostIsInactiveAndTheThrottleStandsStill) {
  const uint64_t start = g_fake_ticks;
  ASSERT_EQ(Feed(Report(0, 0, 1, 1)).size(), 1u);

  window_.SetHostActive(false);
  g_fake_ticks = start + 10;
  EXPECT_TRUE(Feed(Report(0, 0, 1, 1)).empty());
  EXPECT_TRUE(Feed(Report(RI_MOUSE_LEFT_BUTTON_DOWN)).empty());
  EXPECT_TRUE(Feed(Report(RI_MOUSE_WHEEL, 0xFF88)).empty());

  window_.SetHostActive(true);
  g_fake_ticks = start + 12;  // 12 ms after the last sent motion, 2 ms after the dropped one
  std::vector<InputEvent> records = Feed(Report(0, 0, 5, 6));
  ASSERT_EQ(records.size(), 1u) << "the inactive motion moved the throttle";
  EXPECT_EQ(records[0].x, 5);
  EXPECT_EQ(records[0].y, 6);
}

TEST_F(RawMouseReports, UnreadableRawInputIsLoggedEvenWhileInactive) {
  tindrel_test::LogTail log(L"tindrel_core_tests.log");
  window_.SetHostActive(false);
  ASSERT_NE(window_.Create(HWND_MESSAGE, nullptr, nullptr, TindrelWindow::kWindowStyle, 0), nullptr);
  log.Mark();
  // A handle that names no raw-input report.
  ::SendMessageW(window_.m_hWnd, WM_INPUT, RIM_INPUT, static_cast<LPARAM>(0x4242));
  window_.DestroyWindow();
  std::vector<std::string> lines = log.Lines("get raw input data size failed:6");
  ASSERT_EQ(lines.size(), 1u) << log.Read();
  EXPECT_NE(lines[0].find(":ERROR:tindrel_window.cc("), std::string::npos) << "the listener's source name: " << lines[0];
  EXPECT_TRUE(TakePackets().empty());
}

// What reaches the host when reports are held back by the throttle and something follows them.
struct HeldBackCase {
  const char* name;
  bool relative;
  std::vector<RAWMOUSE> held;  // fed 1, 2, 3... ms after a motion record went out
  bool then_flush;             // FlushMouse at 8 ms instead of feeding `next`
  RAWMOUSE next;
  uint64_t next_at_ms;
  struct Record {
    uint32_t flags;
    int32_t mouse_data;
    int32_t x, y;
  };
  std::vector<Record> expected;
};

class HeldBackMouseReports : public RawMouseReports {
 protected:
  void Run(const HeldBackCase& c) {
    window_.SetMouseRelativeMode(c.relative);
    g_fake_ticks += 100;
    const uint64_t start = g_fake_ticks;
    ASSERT_EQ(Feed(Report(0, 0, 1, 1)).size(), 1u) << c.name;
    for (size_t i = 0; i < c.held.size(); ++i) {
      g_fake_ticks = start + 1 + i;
      ASSERT_TRUE(Feed(c.held[i]).empty()) << c.name << ": report " << i << " was not held back";
    }
    std::vector<InputEvent> records;
    if (c.then_flush) {
      g_fake_ticks = start + 8;
      window_.FlushMouse(&FakeTicks);
      records = TakeMouseRecords();
    } else {
      g_fake_ticks = start + c.next_at_ms;
      records = Feed(c.next);
    }
    ASSERT_EQ(records.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].flags, c.expected[i].flags) << c.name << " #" << i;
      EXPECT_EQ(records[i].mouse_data, c.expected[i].mouse_data) << c.name << " #" << i;
      EXPECT_EQ(records[i].x, c.expected[i].x) << c.name << " #" << i;
      EXPECT_EQ(records[i].y, c.expected[i].y) << c.name << " #" << i;
    }
    // Nothing is left over for later.
    g_fake_ticks = start + 100;
    window_.FlushMouse(&FakeTicks);
    EXPECT_TRUE(TakeMouseRecords().empty()) << c.name;
  }
};

TEST_F(HeldBackMouseReports, HeldBackMotionGoesOutAheadOfAButtonOrWheel) {
  POINT saved;
  ::GetCursorPos(&saved);
  // In absolute mode the cursor stands at (330, 240): (30, 40) inside the video.
  ASSERT_TRUE(::SetCursorPos(330, 240));
  const uint32_t kMove = MOUSEEVENTF_MOVE;
  const uint32_t kAbs = MOUSEEVENTF_ABSOLUTE;
  const HeldBackCase cases[] = {
      {"moves of 5 and 7, then a left press", true, {Report(0, 0, 5, 0), Report(0, 0, 7, 0)}, false,
       Report(RI_MOUSE_LEFT_BUTTON_DOWN), 3, {{kMove, 0, 12, 0}, {MOUSEEVENTF_LEFTDOWN, 0, 0, 0}}},
      {"a move, then a wheel turn", true, {Report(0, 0, 5, -1)}, false, Report(RI_MOUSE_WHEEL, 0xFF88), 2,
       {{kMove, 0, 5, -1}, {MOUSEEVENTF_WHEEL, -120, 0, 0}}},
      {"a move, then a press that moves too", true, {Report(0, 0, 2, 0)}, false,
       Report(RI_MOUSE_RIGHT_BUTTON_DOWN, 0, 1, 1), 2, {{kMove, 0, 2, 0}, {MOUSEEVENTF_RIGHTDOWN, 0, 1, 1}}},
      {"moves that add up to nothing, then a press", true, {Report(0, 0, 3, 2), Report(0, 0, -3, -2)}, false,
       Report(RI_MOUSE_LEFT_BUTTON_UP), 3, {{MOUSEEVENTF_LEFTUP, 0, 0, 0}}},
      {"absolute mode: a move, then a left press", false, {Report(0, 0, 4, 4)}, false,
       Report(RI_MOUSE_LEFT_BUTTON_DOWN), 2, {{kMove | kAbs, 0, 30, 40}, {MOUSEEVENTF_LEFTDOWN | kAbs, 0, 30, 40}}},
      {"absolute mode: a move, then a wheel turn", false, {Report(0, 0, 4, 4)}, false,
       Report(RI_MOUSE_WHEEL, 0x0078), 2, {{kMove | kAbs, 0, 30, 40}, {MOUSEEVENTF_WHEEL | kAbs, 120, 30, 40}}},
  };
  for (const HeldBackCase& c : cases) Run(c);
  ::SetCursorPos(saved.x, saved.y);
}

TEST_F(HeldBackMouseReports, HeldBackAbsoluteReportsReplaceOneAnother) {
  const uint32_t kMove = MOUSEEVENTF_MOVE;
  const USHORT kAbsolute = MOUSE_MOVE_ABSOLUTE;
  const std::vector<RAWMOUSE> three_near_30000 = {Report(0, 0, 30010, 29990, kAbsolute),
                                                  Report(0, 0, 30020, 30000, kAbsolute),
                                                  Report(0, 0, 30030, 30010, kAbsolute)};
  const HeldBackCase cases[] = {
      {"three absolute reports, flushed", true, three_near_30000, true, {}, 0, {{kMove, 0, 30030, 30010}}},
      {"three absolute reports, then one that goes out", true, three_near_30000, false,
       Report(0, 0, 30040, 30020, kAbsolute), 8, {{kMove, 0, 30040, 30020}}},
      {"three absolute reports, then a press", true, three_near_30000, false, Report(RI_MOUSE_LEFT_BUTTON_DOWN), 4,
       {{kMove, 0, 30030, 30010}, {MOUSEEVENTF_LEFTDOWN, 0, 0, 0}}},
      {"relative moves, then an absolute report that goes out", true, {Report(0, 0, 5, 5)}, false,
       Report(0, 0, 30000, 30000, kAbsolute), 8, {{kMove, 0, 30000, 30000}}},
  };
  for (const HeldBackCase& c : cases) Run(c);
}

// SetHostActive(false) and at once (true) again, before the listener's loop came round: what the
// host held through the ended forwarding is still let go, and the motion held back is dropped.
TEST_F(RawMouseReports, QuickEndAndRestartOfForwardingStillReleasesButtons) {
  struct Case {
    const char* name;
    bool flush;    // the listener's loop comes round; else the next report comes
    RAWMOUSE next;
    std::vector<uint32_t> flags;  // of the records, in order
  };
  const Case cases[] = {
      {"the loop comes round", true, {}, {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_XUP}},
      {"a move comes", false, Report(0, 0, 4, 4), {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_XUP, MOUSEEVENTF_MOVE}},
      {"a press comes", false, Report(RI_MOUSE_RIGHT_BUTTON_DOWN),
       {MOUSEEVENTF_LEFTUP, MOUSEEVENTF_XUP, MOUSEEVENTF_RIGHTDOWN}},
  };
  for (const Case& c : cases) {
    g_fake_ticks += 100;
    const uint64_t start = g_fake_ticks;
    ASSERT_EQ(Feed(Report(RI_MOUSE_LEFT_BUTTON_DOWN)).size(), 1u) << c.name;
    ASSERT_EQ(Feed(Report(RI_MOUSE_BUTTON_4_DOWN)).size(), 1u) << c.name;
    ASSERT_EQ(Feed(Report(0, 0, 1, 1)).size(), 1u) << c.name;
    g_fake_ticks = start + 1;
    ASSERT_TRUE(Feed(Report(0, 0, 9, 9)).empty()) << c.name;

    window_.SetHostActive(false);
    window_.SetHostActive(true);
    g_fake_ticks = start + 20;
    std::vector<InputEvent> records;
    if (c.flush) {
      window_.FlushMouse(&FakeTicks);
      records = TakeMouseRecords();
    } else {
      records = Feed(c.next);
    }
    ASSERT_EQ(records.size(), c.flags.size()) << c.name;
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].flags, c.flags[i]) << c.name << " #" << i;
      if (records[i].flags == MOUSEEVENTF_MOVE) {
        EXPECT_EQ(records[i].x, 4) << c.name << ": the held motion went out";
      }
    }
    EXPECT_EQ(records[1].mouse_data, XBUTTON1) << c.name;
    window_.FlushMouse(&FakeTicks);
    EXPECT_TRUE(TakeMouseRecords().empty()) << c.name << ": released once, nothing held back";
    // The user lets go of the buttons: the host heard them go up already.
    EXPECT_TRUE(Feed(Report(RI_MOUSE_LEFT_BUTTON_UP)).empty()) << c.name;
    EXPECT_TRUE(Feed(Report(RI_MOUSE_BUTTON_4_UP)).empty()) << c.name;

    // Whatever the case left held goes too, before the next one.
    window_.SetHostActive(false);
    window_.FlushMouse(&FakeTicks);
    window_.SetHostActive(true);
    TakeMouseRecords();
  }
}

TEST_F(RawMouseReports, ButtonUpsTheHostNeverHeardOfAreNotPassedOn) {
  struct Case {
    const char* name;
    bool pressed_while_inactive;  // left pressed with the host inactive first
    RAWMOUSE report;              // then, with the host active
    std::vector<uint32_t> flags;  // of the records sent for it
  };
  const Case cases[] = {
      {"pressed before forwarding, let go during it", true, Report(RI_MOUSE_LEFT_BUTTON_UP), {}},
      {"a release that moves: only the motion goes", true, Report(RI_MOUSE_LEFT_BUTTON_UP, 0, 3, 1),
       {MOUSEEVENTF_MOVE}},
      {"never pressed at all", false, Report(RI_MOUSE_MIDDLE_BUTTON_UP), {}},
      {"with a press of another button", true, Report(RI_MOUSE_LEFT_BUTTON_UP | RI_MOUSE_RIGHT_BUTTON_DOWN),
       {MOUSEEVENTF_RIGHTDOWN}},
      {"pressed and let go in one report", false, Report(RI_MOUSE_LEFT_BUTTON_DOWN | RI_MOUSE_LEFT_BUTTON_UP),
       {MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_LEFTUP}},
  };
  for (const Case& c : cases) {
    g_fake_ticks += 100;
    if (c.pressed_while_inactive) {
      window_.SetHostActive(false);
      EXPECT_TRUE(Feed(Report(RI_MOUSE_LEFT_BUTTON_DOWN)).empty()) << c.name;
      window_.SetHostActive(true);
    }
    std::vector<InputEvent> records = Feed(c.report);
    ASSERT_EQ(records.size(), c.flags.size()) << c.name;
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].flags, c.flags[i]) << c.name << " #" << i;
    // Whatever the case left held goes, before the next one.
    window_.SetHostActive(false);
    window_.FlushMouse(&FakeTicks);
    window_.SetHostActive(true);
    TakeMouseRecords();
  }
}

// A host whose callback for a motion record runs g_on_motion.
std::function<void()> g_on_motion;

void __cdecl ActOnMotion(const char* data, int length) {
  RecordPacket(data, length);
  InputEvent event;
  std::memcpy(&event, data + 7, sizeof(event));
  if ((event.flags & MOUSEEVENTF_MOVE) != 0 && g_on_motion) {
    std::function<void()> act = std::move(g_on_motion);
    g_on_motion = nullptr;
    act();
  }
}

TEST_F(RawMouseReports, NoClickOnceTheCallbackOfTheMotionAheadOfItEndedForwarding) {
  // Motion is held back, a click comes: the motion goes out first, and its callback ends forwarding.
  // The click must not follow, nor a made-up release for it; the button held before goes up once.
  struct Case {
    const char* name;
    std::function<void(TindrelWindow&)> act;
  };
  const Case cases[] = {
      {"listener stopped", [](TindrelWindow& w) { w.Stop(); }},
      {"forwarding switched off", [](TindrelWindow& w) { w.SetHostActive(false); }},
      {"forwarding switched off and on again",
       [](TindrelWindow& w) {
         w.SetHostActive(false);
         w.SetHostActive(true);
       }},
  };
  for (const Case& c : cases) {
    TindrelWindow window(nullptr, &ActOnMotion, nullptr);
    window.SetMouseRelativeMode(true);
    window.SetHostActive(true);
    g_fake_ticks += 100;
    const uint64_t start = g_fake_ticks;
    window.OnRawMouse(Report(RI_MOUSE_LEFT_BUTTON_DOWN), &FakeTicks);
    window.OnRawMouse(Report(0, 0, 1, 1), &FakeTicks);
    g_fake_ticks = start + 1;
    window.OnRawMouse(Report(0, 0, 2, 2), &FakeTicks);  // held back
    ASSERT_EQ(TakeMouseRecords().size(), 2u) << c.name;
    g_on_motion = [&] { c.act(window); };
    g_fake_ticks = start + 2;
    window.OnRawMouse(Report(RI_MOUSE_RIGHT_BUTTON_DOWN), &FakeTicks);
    std::vector<InputEvent> records = TakeMouseRecords();
    ASSERT_EQ(records.size(), 1u) << c.name << ": the click followed the motion";
    EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_MOVE)) << c.name;

    g_fake_ticks = start + 20;
    window.FlushMouse(&FakeTicks);
    window.OnRawMouse(Report(RI_MOUSE_RIGHT_BUTTON_UP), &FakeTicks);
    window.OnRawMouse(Report(RI_MOUSE_LEFT_BUTTON_UP), &FakeTicks);
    window.FlushMouse(&FakeTicks);
    records = TakeMouseRecords();
    ASSERT_EQ(records.size(), 1u) << c.name << ": only the left button goes up, once";
    EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_LEFTUP)) << c.name;
  }
}

// ---- Raw input through the window's message map -----------------------------------------------------

// A listener window without its thread that counts the raw-input messages it is dispatched.
class CountingWindow : public TindrelWindow {
 public:
  explicit CountingWindow(input::InputEventCallback callback = &RecordPacket) : TindrelWindow(nullptr, callback, nullptr) {}
  bool ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) override {
    if (message == WM_INPUT) ++raw_inputs;
    return TindrelWindow::ProcessWindowMessage(hwnd, message, wparam, lparam, result);
  }
  int raw_inputs = 0;
};

bool RegisterRaw(USHORT usage, HWND target, DWORD flags) {
  RAWINPUTDEVICE device = {0x01, usage, flags, target};
  return ::RegisterRawInputDevices(&device, 1, sizeof(device)) == TRUE;
}

// Raw input reaches a message-only window only while the process owns a visible window; one for
// the whole program (destroying a visible window costs Wine seconds).
HWND VisibleWindow() {
  static HWND visible = [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TindrelCoreTestVisible";
    ::RegisterClassExW(&wc);
    HWND hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"core", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 60, 60, 200, 150,
                                  nullptr, nullptr, wc.hInstance, nullptr);
    tindrel_test::PumpFor(20);
    return hwnd;
  }();
  return visible;
}

TEST(RawInputPath, KeyboardReportsAreNotReadAsMouse) {
  TindrelManager::GetInstance();  // logging
  ASSERT_NE(VisibleWindow(), nullptr);
  CountingWindow window;
  window.SetMouseRelativeMode(true);
  window.SetHostActive(true);
  ASSERT_NE(window.Create(HWND_MESSAGE, nullptr, nullptr, TindrelWindow::kWindowStyle, 0), nullptr);
  ASSERT_TRUE(RegisterRaw(0x06, window.m_hWnd, RIDEV_INPUTSINK)) << "keyboard";
  TakePackets();

  // A keyboard report is shorter than a mouse one and holds no RAWMOUSE: read as one, it would send
  // a mouse record made of the keyboard data and whatever follows it.
  tindrel_test::TapKey('K', 0x25);
  EXPECT_TRUE(WaitFor([&] { return window.raw_inputs >= 2; })) << "keyboard reports seen: " << window.raw_inputs;
  tindrel_test::PumpFor(20);
  EXPECT_TRUE(TakePackets().empty()) << "a keyboard report became a mouse record";

  // The same path still turns a mouse report into a record.
  ASSERT_TRUE(RegisterRaw(0x02, window.m_hWnd, RIDEV_INPUTSINK)) << "mouse";
  INPUT wheel = {};
  wheel.type = INPUT_MOUSE;
  wheel.mi.dwFlags = MOUSEEVENTF_WHEEL;
  wheel.mi.mouseData = 120;
  ASSERT_EQ(::SendInput(1, &wheel, sizeof(wheel)), 1u);
  std::vector<InputEvent> records;
  EXPECT_TRUE(WaitFor([&] {
    for (const InputEvent& e : TakeMouseRecords()) records.push_back(e);
    return !records.empty();
  }));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_WHEEL));
  EXPECT_EQ(records[0].mouse_data, 120);

  RegisterRaw(0x06, nullptr, RIDEV_REMOVE);
  RegisterRaw(0x02, nullptr, RIDEV_REMOVE);
  window.DestroyWindow();
  tindrel_test::PumpFor(20);
  TakePackets();
}

// The host's callback for the first wheel record runs a modal loop, in which the next raw-input
// report is dispatched to the listener's window on the same thread, and switches forwarding off
// before it returns.
CountingWindow* g_modal_window = nullptr;
std::atomic<bool> g_modal_loop_ran{false};

void __cdecl ModalLoopOnFirstWheel(const char* data, int length) {
  RecordPacket(data, length);
  InputEvent event;
  std::memcpy(&event, data + 7, sizeof(event));
  if ((event.flags & MOUSEEVENTF_WHEEL) == 0 || g_modal_loop_ran.exchange(true)) return;
  const int seen = g_modal_window->raw_inputs;
  INPUT wheel = {};
  wheel.type = INPUT_MOUSE;
  wheel.mi.dwFlags = MOUSEEVENTF_WHEEL;
  wheel.mi.mouseData = static_cast<DWORD>(-120);
  ::SendInput(1, &wheel, sizeof(wheel));
  WaitFor([seen] { return g_modal_window->raw_inputs > seen; });
  g_modal_window->SetHostActive(false);
}

TEST(RawInputPath, ReportDispatchedInsideACallbackIsJudgedOnceItHasReturned) {
  TindrelManager::GetInstance();  // logging
  ASSERT_NE(VisibleWindow(), nullptr);
  CountingWindow window(&ModalLoopOnFirstWheel);
  g_modal_window = &window;
  g_modal_loop_ran = false;
  window.SetMouseRelativeMode(true);
  window.SetHostActive(true);
  ASSERT_NE(window.Create(HWND_MESSAGE, nullptr, nullptr, TindrelWindow::kWindowStyle, 0), nullptr);
  ASSERT_TRUE(RegisterRaw(0x02, window.m_hWnd, RIDEV_INPUTSINK));
  TakePackets();

  INPUT wheel = {};
  wheel.type = INPUT_MOUSE;
  wheel.mi.dwFlags = MOUSEEVENTF_WHEEL;
  wheel.mi.mouseData = 120;
  ASSERT_EQ(::SendInput(1, &wheel, sizeof(wheel)), 1u);
  EXPECT_TRUE(WaitFor([] { return g_modal_loop_ran.load(); }));
  tindrel_test::PumpFor(50);
  std::vector<int32_t> wheels;
  for (const InputEvent& e : TakeMouseRecords()) {
    if ((e.flags & MOUSEEVENTF_WHEEL) != 0) wheels.push_back(e.mouse_data);
  }
  EXPECT_EQ(wheels, std::vector<int32_t>{120}) << "the turn made during the callback reached the host after "
                                                   "forwarding had ended";

  RegisterRaw(0x02, nullptr, RIDEV_REMOVE);
  window.DestroyWindow();
  g_modal_window = nullptr;
  tindrel_test::PumpFor(20);
  TakePackets();
}

// ---- The log-tail helper -------------------------------------------------------------------------------

SYSTEMTIME g_test_day = {};
SYSTEMTIME TestDay() {
  return g_test_day;
}

void AppendTo(const std::wstring& path, const std::string& text) {
  ::SHCreateDirectoryExW(nullptr, path.substr(0, path.find_last_of(L'\\')).c_str(), nullptr);
  HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  ::CloseHandle(file);
}

TEST(LogTailHelper, FollowsTheLogAcrossMidnight) {
  // Days long past, so that no real log is touched. A program keeps writing to the folder of the
  // day it opened its log in.
  g_test_day = {2001, 3, 6, 31, 23, 59, 59, 0};
  tindrel_test::LogTail tail(L"midnight_check.log", &TestDay);
  const std::wstring first_day = tail.path();
  AppendTo(first_day, "before the mark\n");
  tail.Mark();
  AppendTo(first_day, "after the mark\n");

  g_test_day = {2001, 4, 0, 1, 0, 0, 1, 0};
  const std::wstring second_day = tail.path();
  ASSERT_NE(first_day, second_day);
  AppendTo(first_day, "after midnight, in the old file\n");
  AppendTo(second_day, "in the new day's file\n");
  EXPECT_EQ(tail.Read(), "after the mark\nafter midnight, in the old file\nin the new day's file\n");

  // Marked after midnight: the file of the day before is still read.
  tail.Mark();
  AppendTo(first_day, "late\n");
  EXPECT_EQ(tail.Read(), "late\n");
  EXPECT_EQ(tail.Count("late"), 1u);

  for (const std::wstring& file : {first_day, second_day}) {
    ::DeleteFileW(file.c_str());
    ::RemoveDirectoryW(file.substr(0, file.find_last_of(L'\\')).c_str());
  }
}

// ---- Controller payloads ------------------------------------------------------------------------------

TEST(JoystickPayload, BareFieldsInTheirShortestForm) {
  auto event = [](int32_t id, int32_t kind, int32_t code, int32_t value, int32_t x, int32_t y) {
    input::JoystickEvent e;
    e.instance_id = id;
    e.kind = kind;
    e.code = code;
    e.value = value;
    e.x = x;
    e.y = y;
    return input::EncodeJoystickEvent(e);
  };
  input::JoystickDeviceInfo info;
  info.instance_id = 0;
  info.num_axes = 6;
  info.num_balls = 0;
  info.num_hats = 1;
  info.num_buttons = 15;
  input::JoystickDeviceId removed;
  removed.instance_id = 300;

  struct Case {
    const char* name;
    std::vector<char> payload;
    std::vector<unsigned char> expected;
  };
  const Case cases[] = {
      {"left trigger pressed, 4-axis pad, id 0", event(0, 3, 9, 255, 0, 0),
       {0x0C, 0x10, 0x03, 0x20, 0x09, 0x31, 0x00, 0xFF, 0x4C, 0x5C}},
      {"button 12 unmapped", event(1, 0, -1, 1, 0, 0), {0x00, 0x01, 0x1C, 0x20, 0xFF, 0x30, 0x01, 0x4C, 0x5C}},
      {"stick fully left and up", event(2, 2, 11, 0, -32768, 32767),
       {0x00, 0x02, 0x10, 0x02, 0x20, 0x0B, 0x3C, 0x41, 0x80, 0x00, 0x51, 0x7F, 0xFF}},
      {"device added", input::EncodeJoystickDeviceInfo(info), {0x0C, 0x10, 0x06, 0x2C, 0x30, 0x01, 0x40, 0x0F}},
      {"device removed", input::EncodeJoystickDeviceId(removed), {0x01, 0x01, 0x2C}},
  };
  for (const Case& c : cases) EXPECT_EQ(Bytes(c.payload), c.expected) << c.name;
}

int g_quit_subsystem_calls = 0;
void SDLCALL CountQuitSubSystem(Uint32) {
  ++g_quit_subsystem_calls;
}

TEST(SdlBinding, UnInitializeWithoutInitializeDoesNothing) {
  input::SdlWrapper binding;
  // A slot that holds an address although nothing was loaded: it must not be called.
  binding.SDL_QuitSubSystem = &CountQuitSubSystem;
  binding.UnInitialize();
  EXPECT_EQ(g_quit_subsystem_calls, 0) << "SDL2 was shut down without being loaded";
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
    // Logging and the manager exist before the baseline, and every listener of earlier tests has
    // ended, so that each window counted here is this test's.
    TindrelManager::GetInstance()->StopListening();
    ASSERT_TRUE(WaitFor([] { return TindrelWindow::ConstructedCount() == TindrelWindow::DestroyedCount(); }, 10000));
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

// A host callback that throws ends the listener thread through its failure path.
void __cdecl ThrowingJoystickCallback(int, const char*, int) {
  throw std::runtime_error("host callback failed");
}

TEST_F(ListenerLifecycle, ListenerEndingOnAFailureIsDeletedOnce) {
  tindrel_test::LogTail log(L"tindrel_core_tests.log");
  log.Mark();
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StartListening(nullptr, &RecordPacket, &ThrowingJoystickCallback);
  ASSERT_TRUE(log.WaitFor("initialize joystick success.", 1, 10000)) << log.Read();
  HMODULE sdl = input::g_sdl_wrapper.Get().module;
  ASSERT_NE(sdl, nullptr);
  auto attach = reinterpret_cast<decltype(&::SDL_JoystickAttachVirtual)>(
      reinterpret_cast<void*>(::GetProcAddress(sdl, "SDL_JoystickAttachVirtual")));
  ASSERT_NE(attach, nullptr);
  // The device-added message reaches the throwing callback on the listener thread. The pad goes
  // with SDL2 when the listener unloads it.
  ASSERT_GE(attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 2, 2, 0), 0);

  ASSERT_TRUE(log.WaitFor("exit message loop", 1, 10000)) << log.Read();
  std::vector<std::string> failed = log.Lines("listener failed:host callback failed");
  ASSERT_EQ(failed.size(), 1u) << log.Read();
  EXPECT_NE(failed[0].find(":ERROR:"), std::string::npos) << failed[0];
  tindrel_test::PumpFor(50);
  EXPECT_EQ(Deleted(), 0u) << "the host still holds it as its listener";

  // Stopping or replacing it deletes it, once.
  manager->StopListening();
  ExpectAllEnded(1);
}

// Records every controller message and throws on a button's.
void __cdecl ThrowingOnPadButtons(int kind, const char* data, int length) {
  RecordJoystick(kind, data, length);
  if (kind == input::kButtonEvent) throw std::runtime_error("host callback failed");
}

TEST_F(ListenerLifecycle, PadsAreRemovedWhenTheListenerEndsOnAFailure) {
  tindrel_test::LogTail log(L"tindrel_core_tests.log");
  log.Mark();
  {
    std::lock_guard<std::mutex> hold(g_packets_lock);
    g_joystick_messages.clear();
  }
  auto messages = [] {
    std::lock_guard<std::mutex> hold(g_packets_lock);
    return g_joystick_messages;
  };
  TindrelManager* manager = TindrelManager::GetInstance();
  manager->StartListening(nullptr, &RecordPacket, &ThrowingOnPadButtons);
  ASSERT_TRUE(log.WaitFor("initialize joystick success.", 1, 10000)) << log.Read();
  HMODULE sdl = input::g_sdl_wrapper.Get().module;
  ASSERT_NE(sdl, nullptr);
  auto attach = reinterpret_cast<decltype(&::SDL_JoystickAttachVirtual)>(
      reinterpret_cast<void*>(::GetProcAddress(sdl, "SDL_JoystickAttachVirtual")));
  auto open = reinterpret_cast<decltype(&::SDL_JoystickOpen)>(
      reinterpret_cast<void*>(::GetProcAddress(sdl, "SDL_JoystickOpen")));
  auto set_button = reinterpret_cast<decltype(&::SDL_JoystickSetVirtualButton)>(
      reinterpret_cast<void*>(::GetProcAddress(sdl, "SDL_JoystickSetVirtualButton")));
  ASSERT_TRUE(attach != nullptr && open != nullptr && set_button != nullptr);
  const int device = attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 2, 2, 0);
  ASSERT_GE(device, 0);
  ASSERT_TRUE(WaitFor([&] { return !messages().empty(); }, 3000));
  SDL_Joystick* pad = open(device);
  ASSERT_NE(pad, nullptr);
  // The pad goes with SDL2 when the listener unloads it: it is not touched after the press.
  ASSERT_EQ(set_button(pad, 0, 1), 0);

  ASSERT_TRUE(log.WaitFor("exit message loop", 1, 10000)) << log.Read();
  EXPECT_EQ(log.Count("listener failed:host callback failed"), 1u) << log.Read();
  std::vector<std::pair<int, std::vector<char>>> got = messages();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front().first, input::kDeviceAddedEvent);
  EXPECT_EQ(got[got.size() - 2].first, input::kButtonEvent);
  EXPECT_EQ(got.back().first, input::kDeviceRemovedEvent) << "the host was not told the pad is gone";
  // The removal carries the instance id, which is also the first field of the device-added message.
  const std::vector<char>& id = got.back().second;
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(std::equal(id.begin(), id.end(), got.front().second.begin())) << "another pad's id";

  manager->StopListening();
  ExpectAllEnded(1);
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
