// Plays the host: loads tindrel.dll from beside this program, calls its exports and receives its
// callbacks. Keys are injected with SendInput and reach the library's low-level hook on a hook
// thread of our own that keeps pumping messages.
//
// The program lies in several folders, each with its own "sdl2.dll" (the real one, none, or a
// stand-in); --sdl=real|none|missing|init_fails says which one is beside it.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tindrel/input_event.h"
#include "tindrel/tests/test_support.h"
#include "tindrel/tindrel_exports.h"

namespace {

using input::InputEvent;
using tindrel_test::LogTail;
using tindrel_test::WaitFor;

std::string g_scenario = "real";
HMODULE g_tindrel = nullptr;
// The host's visible window, made once: destroying a visible window costs Wine about 2 s without a
// window manager, so tests that destroy one use an invisible window of their own.
HWND g_host = nullptr;

struct Api {
  tindrel_api::InitInputFn InitInput;
  tindrel_api::UnInitInputFn UnInitInput;
  tindrel_api::StartListeningFn StartListening;
  tindrel_api::StopListeningFn StopListening;
  tindrel_api::SetWindowActiveFn SetWindowActive;
  tindrel_api::SetHostTopLeftFn SetHostTopLeft;
  tindrel_api::SetVideoPositionFn SetVideoPosition;
  tindrel_api::ConfigLocalCursorFn ConfigLocalCursor;
  tindrel_api::UseMouseRelativeModeFn UseMouseRelativeMode;
} g_api;

const char* const kExportNames[9] = {"InitInput",      "UnInitInput",    "StartListening",
                                     "StopListening",  "SetWindowActive", "SetHostTopLeft",
                                     "SetVideoPosition", "ConfigLocalCursor", "UseMouseRelativeMode"};

template <typename Fn>
bool Resolve(Fn* slot, const char* name) {
  *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(g_tindrel, name)));
  if (*slot == nullptr) std::fprintf(stderr, "tindrel.dll lacks %s\n", name);
  return *slot != nullptr;
}

// ---- What reaches the host --------------------------------------------------------------------------

std::mutex g_packets_lock;
std::vector<std::vector<char>> g_packets;

void __cdecl RecordPacket(const char* data, int length) {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  g_packets.emplace_back(data, data + length);
}

void __cdecl IgnoreJoystick(int, const char*, int) {}

size_t PacketCount() {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  return g_packets.size();
}

// The records of every packet received so far (each packet checked for its 39-byte frame).
std::vector<InputEvent> TakeEvents() {
  std::vector<std::vector<char>> packets;
  {
    std::lock_guard<std::mutex> hold(g_packets_lock);
    packets.swap(g_packets);
  }
  std::vector<InputEvent> events;
  for (const auto& packet : packets) {
    const unsigned char head[7] = {0x01, 0x03, 0xE8, 0x1D, 0x00, 0x00, 0x20};
    EXPECT_EQ(packet.size(), input::kInputPacketSize);
    if (packet.size() != input::kInputPacketSize) continue;
    EXPECT_EQ(std::memcmp(packet.data(), head, sizeof(head)), 0) << "packet head";
    InputEvent event;
    std::memcpy(&event, packet.data() + 7, sizeof(event));
    events.push_back(event);
  }
  return events;
}

bool WaitForEvents(size_t count, DWORD timeout_ms = 5000) {
  return WaitFor([&] { return PacketCount() >= count; }, timeout_ms);
}

// ---- The host's threads and window -------------------------------------------------------------------

// A thread that keeps retrieving messages, as the hook thread must, and runs tasks on request.
class HookThread {
 public:
  HookThread() {
    ready_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = std::thread([this] { Loop(); });
    ::WaitForSingleObject(ready_, INFINITE);
  }
  ~HookThread() {
    ::PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
    ::CloseHandle(ready_);
  }

  int Run(const std::function<int()>& task) {
    Task t{task, 0, ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    ::PostThreadMessageW(thread_id_, WM_APP, 0, reinterpret_cast<LPARAM>(&t));
    WaitFor([&] { return ::WaitForSingleObject(t.done, 0) == WAIT_OBJECT_0; }, INFINITE);
    ::CloseHandle(t.done);
    return t.result;
  }

 private:
  struct Task {
    std::function<int()> fn;
    int result;
    HANDLE done;
  };

  void Loop() {
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    thread_id_ = ::GetCurrentThreadId();
    ::SetEvent(ready_);
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.hwnd == nullptr && msg.message == WM_APP) {
        auto* task = reinterpret_cast<Task*>(msg.lParam);
        task->result = task->fn();
        ::SetEvent(task->done);
        continue;
      }
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }

  HANDLE ready_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

HWND CreateHostWindow(int left, int top, int width, int height, bool visible = false) {
  static ATOM atom = 0;
  if (atom == 0) {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"TindrelTestHost";
    atom = ::RegisterClassExW(&wc);
  }
  HWND hwnd = ::CreateWindowExW(0, L"TindrelTestHost", L"host", WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), left,
                                top, width, height, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (visible) ::SetForegroundWindow(hwnd);
  tindrel_test::PumpFor(20);
  return hwnd;
}

std::string Utf8(const std::wstring& text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
  return out;
}

std::string Env(const char* name) {
  char value[64] = {};
  DWORD n = ::GetEnvironmentVariableA(name, value, sizeof(value));
  return n > 0 && n < sizeof(value) ? std::string(value) : std::string("<unset>");
}

bool RectEq(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// ---- Exports ---------------------------------------------------------------------------------------

TEST(Exports, NineFunctionsByNameAndOrdinal) {
  for (int ordinal = 1; ordinal <= 9; ++ordinal) {
    FARPROC by_name = ::GetProcAddress(g_tindrel, kExportNames[ordinal - 1]);
    FARPROC by_ordinal = ::GetProcAddress(g_tindrel, MAKEINTRESOURCEA(ordinal));
    EXPECT_NE(by_name, nullptr) << kExportNames[ordinal - 1];
    EXPECT_EQ(by_name, by_ordinal) << kExportNames[ordinal - 1] << " is not ordinal " << ordinal;
  }
  EXPECT_EQ(::GetProcAddress(g_tindrel, MAKEINTRESOURCEA(10)), nullptr);
}

// ---- Keyboard --------------------------------------------------------------------------------------

class Keyboard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hook_thread_ = new HookThread();
    ASSERT_EQ(hook_thread_->Run([] { return g_api.InitInput(); }), 0);
    g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
  }

  static void TearDownTestSuite() {
    g_api.StopListening();
    hook_thread_->Run([] { return g_api.UnInitInput(); });
    delete hook_thread_;
    hook_thread_ = nullptr;
    ReleaseAllLockKeys();
  }

  void SetUp() override {
    g_api.SetWindowActive(false);
    TakeEvents();
    log_.Mark();
  }

  static void SetLockKey(WORD vk, WORD scan, bool on) {
    auto toggled = [vk] { return (::GetKeyState(vk) & 1) != 0; };
    tindrel_test::PumpMessages();
    if (toggled() == on) return;
    tindrel_test::TapKey(vk, scan);
    EXPECT_TRUE(WaitFor([&] { return toggled() == on; })) << "lock key " << vk << " did not toggle";
  }

  static void ReleaseAllLockKeys() {
    SetLockKey(VK_NUMLOCK, 0x45, false);
    SetLockKey(VK_SCROLL, 0x46, false);
    SetLockKey(VK_CAPITAL, 0x3A, false);
  }

  static HookThread* hook_thread_;
  LogTail log_{L"tindrel.log"};
};

HookThread* Keyboard::hook_thread_ = nullptr;

TEST_F(Keyboard, ForwardedKeysCarryTranslatedFlags) {
  g_api.SetWindowActive(true);
  ASSERT_EQ(TakeEvents().size(), 9u) << "the reset events";

  tindrel_test::TapKey('A', 0x1E);
  tindrel_test::TapKey(VK_RMENU, 0x38, /*extended=*/true);
  ASSERT_TRUE(WaitForEvents(4));
  std::vector<InputEvent> events = TakeEvents();
  ASSERT_EQ(events.size(), 4u);

  for (const InputEvent& e : events) {
    EXPECT_EQ(e.category, input::kDeviceInput);
    EXPECT_EQ(e.device_type, input::kKeyboard);
    EXPECT_EQ(e.video_height, 0);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.mouse_data, 0);
  }
  EXPECT_EQ(events[0].vk_code, static_cast<uint32_t>('A'));
  EXPECT_EQ(events[0].scan_code, 0x1Eu);
  EXPECT_EQ(events[0].key_flags, 0x10u) << "injected press";
  EXPECT_EQ(events[1].vk_code, static_cast<uint32_t>('A'));
  EXPECT_EQ(events[1].key_flags, 0x92u) << "injected release: 0x80 copied and moved to bit 1";

  EXPECT_EQ(events[2].vk_code, static_cast<uint32_t>(VK_RMENU));
  EXPECT_EQ(events[2].scan_code, 0x38u);
  EXPECT_EQ(events[2].key_flags & 0x93u, 0x11u) << "extended injected press";
  EXPECT_EQ(events[3].vk_code, static_cast<uint32_t>(VK_RMENU));
  EXPECT_EQ(events[3].key_flags & 0x93u, 0x93u) << "extended injected release";

  EXPECT_EQ(log_.Count("ProcessKeyBoardHook enter,alt key press,vkcode:165,scanCode:56flags:"), 2u);
}

TEST_F(Keyboard, ShiftIsKeptFromTheSystemOnlyWhileForwarding) {
  auto shift_down = [] { return (::GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0; };
  g_api.SetWindowActive(true);
  TakeEvents();
  struct Key {
    WORD vk, scan;
  };
  const Key shifts[] = {{VK_LSHIFT, 0x2A}, {VK_RSHIFT, 0x36}};
  for (const Key& key : shifts) {
    tindrel_test::InjectKey(key.vk, key.scan, false);
    ASSERT_TRUE(WaitForEvents(1));
    tindrel_test::PumpFor(20);
    EXPECT_FALSE(shift_down()) << "Shift " << key.vk << " reached the local system";
    tindrel_test::InjectKey(key.vk, key.scan, true);
    ASSERT_TRUE(WaitForEvents(2));
    std::vector<InputEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].vk_code, key.vk);
    EXPECT_EQ(events[0].scan_code, key.scan);
    EXPECT_EQ(events[0].key_flags, 0x10u);
    EXPECT_EQ(events[1].vk_code, key.vk);
    EXPECT_EQ(events[1].key_flags, 0x92u);
  }
  EXPECT_EQ(log_.Count("Filter VK_SHIFT Success."), 4u);

  g_api.SetWindowActive(false);
  log_.Mark();
  tindrel_test::InjectKey(VK_LSHIFT, 0x2A, false);
  EXPECT_TRUE(WaitFor(shift_down)) << "Shift was held back while forwarding is off";
  tindrel_test::InjectKey(VK_LSHIFT, 0x2A, true);
  EXPECT_TRUE(WaitFor([&] { return !shift_down(); }));
  EXPECT_TRUE(log_.WaitFor("ProcessKeyBoardHook enter,m_bUiWindowActive:0", 2));
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(log_.Count("Filter VK_SHIFT Success."), 0u);
}

TEST_F(Keyboard, NothingReachesTheHostWhileForwardingIsOff) {
  tindrel_test::TapKey('Q', 0x10);
  tindrel_test::TapKey(VK_LCONTROL, 0x1D);
  ASSERT_TRUE(log_.WaitFor("ProcessKeyBoardHook enter,m_bUiWindowActive:0", 4));
  tindrel_test::PumpFor(50);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(log_.Count("OnKeyboardHook enter."), 4u);
}

TEST_F(Keyboard, LogNeverNamesTheKey) {
  tindrel_test::TapKey('Q', 0x10);  // forwarding off
  g_api.SetWindowActive(true);
  tindrel_test::TapKey('W', 0x11);  // forwarding on
  ASSERT_TRUE(WaitForEvents(9 + 2));
  ASSERT_TRUE(log_.WaitFor("ProcessKeyBoardHook flags=", 4));
  for (const std::string& line : log_.Lines("ProcessKeyBoardHook")) {
    EXPECT_EQ(line.find("vkCode"), std::string::npos) << line;
    EXPECT_EQ(line.find("scanCode"), std::string::npos) << line;
    size_t at = line.find("ProcessKeyBoardHook flags=");
    if (at == std::string::npos) continue;  // the ERROR line of forwarding off
    std::string rest = line.substr(at + std::strlen("ProcessKeyBoardHook flags="));
    EXPECT_EQ(rest.find_first_not_of("0123456789"), std::string::npos) << "more than the flags: " << line;
  }
}

TEST_F(Keyboard, ActivationReportsLockKeysAndReleasesModifiers) {
  struct Case {
    bool num, scroll, caps;
  };
  const Case cases[] = {{false, false, true}, {true, true, false}};
  for (const Case& c : cases) {
    g_api.SetWindowActive(false);
    SetLockKey(VK_NUMLOCK, 0x45, c.num);
    SetLockKey(VK_SCROLL, 0x46, c.scroll);
    SetLockKey(VK_CAPITAL, 0x3A, c.caps);
    tindrel_test::PumpFor(20);
    TakeEvents();

    g_api.SetWindowActive(true);
    std::vector<InputEvent> events = TakeEvents();  // sent on this thread, before SetWindowActive returns
    ASSERT_EQ(events.size(), 9u);
    const int32_t locks[3] = {c.num ? input::kNumLockOn : input::kNumLockOff,
                              c.scroll ? input::kScrollLockOn : input::kScrollLockOff,
                              c.caps ? input::kCapsLockOn : input::kCapsLockOff};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].category, input::kLockKeyState) << i;
      EXPECT_EQ(events[i].lock_state, locks[i]) << i;
      EXPECT_EQ(events[i].vk_code, 0u);
      EXPECT_EQ(events[i].scan_code, 0u);
      EXPECT_EQ(events[i].key_flags, 0u);
    }
    const uint32_t keys[6] = {VK_LMENU, VK_RMENU, VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL};
    const uint32_t flags[6] = {2, 3, 2, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
      const InputEvent& e = events[3 + i];
      EXPECT_EQ(e.category, input::kDeviceInput) << i;
      EXPECT_EQ(e.device_type, input::kKeyboard) << i;
      EXPECT_EQ(e.vk_code, keys[i]) << i;
      EXPECT_EQ(e.scan_code, 0u) << i;
      EXPECT_EQ(e.key_flags, flags[i]) << i;
    }

    g_api.SetWindowActive(false);
    EXPECT_TRUE(TakeEvents().empty()) << "switching forwarding off sends nothing";
  }
  EXPECT_EQ(log_.Count("reset keyboard"), 2u);
}

TEST_F(Keyboard, SecondInitInputFailsAndKeepsTheHook) {
  EXPECT_EQ(hook_thread_->Run([] { return g_api.InitInput(); }), 1);
  EXPECT_TRUE(log_.Contains("Keyboard already hooked"));
  hook_thread_->Run([] {
    ::CoUninitialize();  // the second InitInput joined COM once more
    return 0;
  });

  g_api.SetWindowActive(true);
  TakeEvents();
  tindrel_test::TapKey('C', 0x2E);
  EXPECT_TRUE(WaitForEvents(2));
}

TEST_F(Keyboard, HookAgainAfterUnInitInput) {
  EXPECT_EQ(hook_thread_->Run([] { return g_api.UnInitInput(); }), 0);
  EXPECT_TRUE(log_.Contains("unhook keyboard event success."));

  // Without the hook nothing is seen at all.
  g_api.SetWindowActive(true);
  TakeEvents();
  log_.Mark();
  tindrel_test::TapKey('D', 0x20);
  tindrel_test::PumpFor(150);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(log_.Count("OnKeyboardHook enter."), 0u);

  // UnInitInput without a hook still ends the COM initialisation it would have made.
  hook_thread_->Run([] { return static_cast<int>(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)); });
  EXPECT_EQ(hook_thread_->Run([] { return g_api.UnInitInput(); }), 0);
  EXPECT_TRUE(log_.Contains("keyboard hook instance is nullptr."));

  log_.Mark();
  EXPECT_EQ(hook_thread_->Run([] { return g_api.InitInput(); }), 0);
  EXPECT_FALSE(log_.Contains("Keyboard already hooked"));
  tindrel_test::TapKey('D', 0x20);
  EXPECT_TRUE(WaitForEvents(2));
}

TEST_F(Keyboard, HookThreadAlreadyInTheMultithreadedApartment) {
  ASSERT_EQ(hook_thread_->Run([] { return g_api.UnInitInput(); }), 0);
  {
    HookThread mta_thread;
    EXPECT_EQ(mta_thread.Run([] { return static_cast<int>(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }), S_OK);
    EXPECT_EQ(mta_thread.Run([] { return g_api.InitInput(); }), 0);
    g_api.SetWindowActive(true);
    TakeEvents();
    tindrel_test::TapKey('M', 0x32);
    EXPECT_TRUE(WaitForEvents(2)) << "keys reach the host through the hook on the MTA thread";
    EXPECT_EQ(mta_thread.Run([] { return g_api.UnInitInput(); }), 0);
    mta_thread.Run([] {
      ::CoUninitialize();
      return 0;
    });
  }
  ASSERT_EQ(hook_thread_->Run([] { return g_api.InitInput(); }), 0);
}

TEST_F(Keyboard, ReplacingTheListenerKeepsKeyboardForwarding) {
  g_api.SetWindowActive(true);
  TakeEvents();
  g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
  EXPECT_TRUE(log_.Contains("stop a old listening window."));
  EXPECT_TRUE(TakeEvents().empty()) << "no reset without SetWindowActive";
  tindrel_test::TapKey('R', 0x13);
  ASSERT_TRUE(WaitForEvents(2)) << "forwarding stays on through the new window";
  std::vector<InputEvent> events = TakeEvents();
  EXPECT_EQ(events[0].vk_code, static_cast<uint32_t>('R'));
  EXPECT_TRUE(log_.WaitFor("exit message loop")) << "the replaced listener ends";
}

// ---- Local cursor -----------------------------------------------------------------------------------

class Cursor : public ::testing::Test {
 protected:
  void SetUp() override {
    ::ClipCursor(nullptr);
    ::GetClipCursor(&free_clip_);
    tindrel_test::SetCursorCounter(0);
    host_ = CreateHostWindow(120, 90, 500, 350, /*visible=*/false);
    g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
    log_.Mark();
  }

  void TearDown() override {
    g_api.StopListening();
    if (::IsWindow(host_)) ::DestroyWindow(host_);
    ::ClipCursor(nullptr);
    tindrel_test::SetCursorCounter(0);
    TakeEvents();
  }

  RECT Clip() {
    RECT clip;
    ::GetClipCursor(&clip);
    return clip;
  }

  HWND host_ = nullptr;
  RECT free_clip_ = {};
  LogTail log_{L"tindrel.log"};
};

TEST_F(Cursor, DisplayCounterSequences) {
  struct Step {
    int start;
    bool show;
    int expected;
  };
  const Step steps[] = {
      {0, false, -1}, {-1, false, -2}, {-2, true, 0}, {0, true, 1}, {-30, true, -10}, {5, false, -1},
  };
  for (const Step& s : steps) {
    tindrel_test::SetCursorCounter(s.start);
    ASSERT_EQ(tindrel_test::CursorCounter(), s.start);
    g_api.ConfigLocalCursor(s.show, false);
    EXPECT_EQ(tindrel_test::CursorCounter(), s.expected) << "from " << s.start << " show " << s.show;
  }
  EXPECT_EQ(log_.Count("config local cursor show:1, move limit:0"), 3u);
  EXPECT_EQ(log_.Count("config local cursor show:0, move limit:0"), 3u);
}

TEST_F(Cursor, ConfinedToTheHostWindowAndReleased) {
  RECT window_rect;
  ::GetWindowRect(host_, &window_rect);
  g_api.ConfigLocalCursor(false, true);
  EXPECT_TRUE(RectEq(Clip(), window_rect));

  // The confinement stays where it was when the window moves.
  ::SetWindowPos(host_, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  tindrel_test::PumpFor(20);
  EXPECT_TRUE(RectEq(Clip(), window_rect));

  g_api.ConfigLocalCursor(true, false);
  EXPECT_TRUE(RectEq(Clip(), free_clip_));
  EXPECT_EQ(tindrel_test::CursorCounter(), 0);
  EXPECT_FALSE(log_.Contains("ConfigLocalCursor"));
}

TEST_F(Cursor, StopListeningShowsAndReleasesTheCursor) {
  g_api.ConfigLocalCursor(false, true);
  ASSERT_EQ(tindrel_test::CursorCounter(), -1);
  g_api.StopListening();
  EXPECT_EQ(tindrel_test::CursorCounter(), 0);
  EXPECT_TRUE(RectEq(Clip(), free_clip_));
  EXPECT_FALSE(log_.Contains("host was not a window."));
}

TEST_F(Cursor, RefusedWithoutAHostWindow) {
  g_api.StopListening();  // shows the cursor (0 -> 1) and clears the host window
  ASSERT_EQ(tindrel_test::CursorCounter(), 1);
  log_.Mark();
  g_api.ConfigLocalCursor(false, true);
  EXPECT_EQ(tindrel_test::CursorCounter(), 1);
  EXPECT_TRUE(RectEq(Clip(), free_clip_));
  EXPECT_TRUE(log_.Contains("config local cursor show:0, move limit:1"));
  EXPECT_TRUE(log_.Contains("host was not a window."));
}

TEST_F(Cursor, LeftAloneOnceTheHostWindowIsGone) {
  g_api.ConfigLocalCursor(false, true);
  RECT confined = Clip();
  ::DestroyWindow(host_);
  log_.Mark();
  g_api.StopListening();
  EXPECT_TRUE(log_.Contains("host was not a window."));
  EXPECT_EQ(tindrel_test::CursorCounter(), -1) << "the cursor stays hidden";
  EXPECT_TRUE(RectEq(Clip(), confined)) << "and confined";
}

// ---- Listener and settings ---------------------------------------------------------------------------

TEST(Listener, RealSdlStartsAndIsReleased) {
  LogTail log(L"tindrel.log");
  g_api.StopListening();
  tindrel_test::PumpFor(300);  // earlier listeners end
  int threads = tindrel_test::ThreadCount();
  log.Mark();
  g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
  ASSERT_TRUE(log.WaitFor("initialize joystick success.", 1, 10000)) << log.Read();
  g_api.StopListening();
  ASSERT_TRUE(log.WaitFor("exit message loop", 1, 10000));
  EXPECT_LE(tindrel_test::WaitForThreadCount(threads), threads);

  const char* order[] = {"starting input capture", "enter message loop", "Initialize sdk.",
                         "initialize joystick success.", "stop input capture", "exit message loop"};
  std::string text = log.Read();
  size_t at = 0;
  for (const char* line : order) {
    size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    if (found != std::string::npos) at = found;
  }
}

TEST(Listener, SettersLogUnsignedValuesAndNeedAWindow) {
  LogTail log(L"tindrel.log");
  g_api.StopListening();
  log.Mark();
  g_api.SetHostTopLeft(-8, 20);
  g_api.SetVideoPosition(-8, 0, 1280, 720);
  g_api.UseMouseRelativeMode(true);
  g_api.SetWindowActive(true);
  EXPECT_EQ(log.Count("set host top:20,left:4294967288"), 1u);
  EXPECT_EQ(log.Count("set video position left:4294967288,top:0,width:1280,height:720"), 1u);
  EXPECT_EQ(log.Count("use mouse relative mode:1"), 1u);
  EXPECT_EQ(log.Count("current window is nullptr."), 3u);
  EXPECT_EQ(log.Count("set window top:"), 0u);
  EXPECT_TRUE(TakeEvents().empty());

  g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
  log.Mark();
  g_api.SetHostTopLeft(-8, 20);
  g_api.SetVideoPosition(-8, 0, 1280, 720);
  g_api.UseMouseRelativeMode(true);
  g_api.SetWindowActive(false);
  EXPECT_EQ(log.Count("set window top:20, left:4294967288"), 1u);
  // The manager's line and the window's line read the same.
  EXPECT_EQ(log.Count("set video position left:4294967288,top:0,width:1280,height:720"), 2u);
  EXPECT_EQ(log.Count("set mouse relative mode:1"), 1u);
  EXPECT_EQ(log.Count("set host active:0"), 1u);
  EXPECT_EQ(log.Count("current window is nullptr."), 0u);
  g_api.StopListening();
}

// ---- SDL2 failures (run from the folders with no or a stand-in "sdl2.dll") ----------------------------

TEST(SdlFailure, ListenerWithoutSdlStillWorksAndEnds) {
  LogTail log(L"tindrel.log");
  log.Mark();
  int threads = tindrel_test::ThreadCount();

  for (int round = 1; round <= 2; ++round) {
    // The first call of the process: the manager and its log come into being here.
    g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
    if (g_scenario == "none") {
      std::string expected =
          "load sdl failed path:" + Utf8(tindrel_test::ExeFolder()) + "sdl2.dll,error code:126";
      EXPECT_TRUE(log.WaitFor(expected, round)) << "expected: " << expected << "\n" << log.Read();
    } else if (g_scenario == "missing") {
      EXPECT_TRUE(log.WaitFor("load function errorSDL_JoystickGetAxis", round)) << log.Read();
      EXPECT_FALSE(log.Contains("load function errorSDL_QuitSubSystem"));
    } else if (g_scenario == "init_fails") {
      EXPECT_TRUE(log.WaitFor("Couldn't initialize SDL:stand-in refuses to start", round)) << log.Read();
      EXPECT_EQ(Env("SDL2_STAND_IN_INIT"), "544");
    } else {
      FAIL() << "unknown scenario " << g_scenario;
    }
    EXPECT_FALSE(log.Contains("initialize joystick success."));

    // The keyboard side does not depend on SDL2.
    TakeEvents();
    g_api.SetWindowActive(true);
    EXPECT_EQ(TakeEvents().size(), 9u);

    g_api.StopListening();
    EXPECT_TRUE(log.WaitFor("exit message loop", round)) << log.Read();
    EXPECT_LE(tindrel_test::WaitForThreadCount(threads), threads);
  }

  if (g_scenario == "init_fails") {
    EXPECT_EQ(Env("SDL2_STAND_IN_QUIT"), "544") << "the unstarted subsystems are shut down";
    EXPECT_EQ(Env("SDL2_STAND_IN_UNLOADED"), "1");
  } else if (g_scenario == "missing") {
    EXPECT_EQ(Env("SDL2_STAND_IN_QUIT"), "<unset>") << "a slot that was never resolved was called";
    EXPECT_EQ(Env("SDL2_STAND_IN_UNLOADED"), "1");
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--sdl=", 0) == 0) g_scenario = arg.substr(6);
  }
  if (::testing::GTEST_FLAG(filter) == "*") {
    ::testing::GTEST_FLAG(filter) = g_scenario == "real" ? "-SdlFailure.*" : "SdlFailure.*:Exports.*";
  }

  std::wstring dll = tindrel_test::ExeFolder() + L"tindrel.dll";
  g_tindrel = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (g_tindrel == nullptr) {
    std::fprintf(stderr, "cannot load %ls: %lu\n", dll.c_str(), ::GetLastError());
    return 2;
  }
  bool complete = Resolve(&g_api.InitInput, "InitInput") & Resolve(&g_api.UnInitInput, "UnInitInput") &
                  Resolve(&g_api.StartListening, "StartListening") & Resolve(&g_api.StopListening, "StopListening") &
                  Resolve(&g_api.SetWindowActive, "SetWindowActive") &
                  Resolve(&g_api.SetHostTopLeft, "SetHostTopLeft") &
                  Resolve(&g_api.SetVideoPosition, "SetVideoPosition") &
                  Resolve(&g_api.ConfigLocalCursor, "ConfigLocalCursor") &
                  Resolve(&g_api.UseMouseRelativeMode, "UseMouseRelativeMode");
  if (!complete) return 2;

  g_host = CreateHostWindow(100, 100, 400, 300, /*visible=*/true);
  int result = RUN_ALL_TESTS();
  // Listener threads run inside the library: let the last one end before the process does.
  g_api.StopListening();
  tindrel_test::PumpFor(100);
  return result;
}
