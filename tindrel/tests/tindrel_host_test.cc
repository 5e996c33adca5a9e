// Plays the host: loads tindrel.dll from beside this program, calls its exports and receives its
// callbacks. Keys are injected with SendInput and reach the library's low-level hook on a hook
// thread of our own that keeps pumping messages.
//
// The program lies in several folders, each with its own "sdl2.dll" (the real one, none, or a
// stand-in); --sdl=real|none|missing|init_fails says which one is beside it.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "SDL.h"
#include "common/jce_field_reader.h"
#include "tindrel/input_event.h"
#include "tindrel/joystick_event.h"
#include "tindrel/tests/test_support.h"
#include "tindrel/tindrel_exports.h"

namespace {

using input::InputEvent;
using tindrel_test::HookThread;
using tindrel_test::LogTail;
using tindrel_test::WaitFor;

// Drives tindrel.dll the way a host program would. main loads the library from the program's
// folder, resolves its nine exports into g_api, makes one visible host window and runs the tests
// chosen for the --sdl= scenario stored here. Each test calls the exports and watches three
// things: the packets and controller messages the library hands to the recording callbacks, which
// share one mutex and are drained with TakeEvents or TakeJoystickMessages; the library's log, read
// through LogTail marks; and system state such as the cursor's display counter, clip rectangle and
// raw-input registration. Keys reach the library's low-level hook only while the HookThread that
// called InitInput keeps pumping. Every suite shares the one loaded library and its listener, so
// each fixture restores what it changes.
std::string g_scenario = "real";
// Handle of the library that main loads; Resolve and the Exports test look functions up in it, and
// nothing in this program frees it.
HMODULE g_tindrel = nullptr;
// The host's visible window, made once: destroying a visible window costs Wine about 2 s without a
// window manager, so tests that destroy one use an invisible window of their own.
HWND g_host = nullptr;

// Function pointers to the library's exports, filled by main through Resolve. The unload tests
// fill a local Api from a second copy of the library, so g_api keeps pointing at the first copy.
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

// Export names in ordinal order: index i holds the name expected at ordinal i + 1, which the
// Exports test checks both by name and by number.
const char* const kExportNames[9] = {"InitInput",      "UnInitInput",    "StartListening",
                                     "StopListening",  "SetWindowActive", "SetHostTopLeft",
                                     "SetVideoPosition", "ConfigLocalCursor", "UseMouseRelativeMode"};

// Looks up one export of g_tindrel and stores it in *slot, cast through void* because
// GetProcAddress returns a FARPROC. A missing export is reported on stderr and yields false, so
// main can name every missing export before it gives up.
template <typename Fn>
bool Resolve(Fn* slot, const char* name) {
  *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(g_tindrel, name)));
  if (*slot == nullptr) std::fprintf(stderr, "tindrel.dll lacks %s\n", name);
  return *slot != nullptr;
}

// ---- What reaches the host --------------------------------------------------------------------------

std::mutex g_packets_lock;
// Each packet the library sent to RecordPacket, copied byte for byte, with g_packet_threads kept
// index for index beside it. Both are filled on whatever thread the library calls from and drained
// by TakeEvents under g_packets_lock.
std::vector<std::vector<char>> g_packets;
std::vector<DWORD> g_packet_threads;  // the thread each packet came on

// Host input callback. It copies the packet so that nothing depends on the library's buffer after
// the call returns, and it notes the calling thread so tests can check which thread sent a
// release.
void __cdecl RecordPacket(const char* data, int length) {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  g_packets.emplace_back(data, data + length);
  g_packet_threads.push_back(::GetCurrentThreadId());
}

// A second host callback, for a listener that replaces the first.
std::vector<std::vector<char>> g_other_packets;

// Kept apart from g_packets so a test can tell whether a release meant for a replaced listener
// went to the new listener's callback instead. It shares g_packets_lock with the other callbacks.
void __cdecl RecordOtherPacket(const char* data, int length) {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  g_other_packets.emplace_back(data, data + length);
}

// Returns how many packets the second callback got since the last call and forgets them; the tests
// only need that count to be zero.
size_t TakeOtherPackets() {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  size_t count = g_other_packets.size();
  g_other_packets.clear();
  return count;
}

// Joystick callback for listeners whose tests look only at keyboard and mouse packets; it drops
// every controller message.
void __cdecl IgnoreJoystick(int, const char*, int) {}

// One controller message as the listener gave it: the kind argument and a copy of the encoded
// payload, which DecodeJoystickEvent or a byte comparison reads later.
struct JoystickMessage {
  int kind;
  std::vector<char> payload;
};
std::vector<JoystickMessage> g_joystick_messages;

// Controller callback. It appends under the same lock as the input packets, so
// JoystickMessageCount and TakeJoystickMessages never see a half-added entry.
void __cdecl RecordJoystick(int kind, const char* data, int length) {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  g_joystick_messages.push_back({kind, std::vector<char>(data, data + length)});
}

size_t JoystickMessageCount() {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  return g_joystick_messages.size();
}

// Swaps the whole list out under the lock and returns it, leaving an empty list for messages that
// arrive afterwards. The lock is held only for the swap, and the caller decodes outside it.
std::vector<JoystickMessage> TakeJoystickMessages() {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  std::vector<JoystickMessage> out;
  out.swap(g_joystick_messages);
  return out;
}

size_t PacketCount() {
  std::lock_guard<std::mutex> hold(g_packets_lock);
  return g_packets.size();
}

// The records of every packet received so far (each packet checked for its 39-byte frame), and the
// threads they came on.
std::vector<InputEvent> TakeEvents(std::vector<DWORD>* threads = nullptr) {
  // Both lists are taken in one locked step so that each packet stays paired with the thread it
  // came on.
  std::vector<std::vector<char>> packets;
  {
    std::lock_guard<std::mutex> hold(g_packets_lock);
    packets.swap(g_packets);
    // The swap hands the recorded thread ids to the caller and leaves the caller's old contents
    // here, so the next line clears them. When there is no caller vector, the ids are simply
    // dropped by that same line.
    if (threads != nullptr) threads->swap(g_packet_threads);
    g_packet_threads.clear();
  }
  std::vector<InputEvent> events;
  for (const auto& packet : packets) {
    // Every packet must start with these seven bytes, followed by the InputEvent record. The
    // record is copied out with memcpy rather than cast, because it starts at offset 7 and so has
    // no guaranteed alignment.
    const unsigned char head[7] = {0x01, 0x03, 0xE8, 0x1D, 0x00, 0x00, 0x20};
    EXPECT_EQ(packet.size(), input::kInputPacketSize);
    // A packet of the wrong size is reported by the check above and then skipped, so the memcpy
    // below never reads past a short buffer.
    if (packet.size() != input::kInputPacketSize) continue;
    EXPECT_EQ(std::memcmp(packet.data(), head, sizeof(head)), 0) << "packet head";
    InputEvent event;
    std::memcpy(&event, packet.data() + 7, sizeof(event));
    events.push_back(event);
  }
  return events;
}

// Counts packets without taking them, so a test can wait for a known total and then take them all
// at once with TakeEvents. Returns false if fewer than count arrived within timeout_ms.
bool WaitForEvents(size_t count, DWORD timeout_ms = 5000) {
  return WaitFor([&] { return PacketCount() >= count; }, timeout_ms);
}

// ---- The host's threads and window -------------------------------------------------------------------

HWND CreateHostWindow(int left, int top, int width, int height, bool visible = false) {
  // The window class is registered on the first call only, and later calls reuse it.
  // CreateWindowExW names the class by string, so a failed registration shows up as a null window.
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
  // Windows are invisible unless asked otherwise; only main's host window is visible, because of
  // the destroy cost noted at g_host.
  HWND hwnd = ::CreateWindowExW(0, L"TindrelTestHost", L"host", WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), left,
                                top, width, height, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  // Asks for a visible window to be brought to the front. The short pump that follows lets the
  // window's creation messages be handled before the caller uses it.
  if (visible) ::SetForegroundWindow(hwnd);
  tindrel_test::PumpFor(20);
  return hwnd;
}

// The first call only sizes the buffer, and the size it reports counts the terminating null, so
// the string gets size - 1 characters. For example, L"ab" gives size 3 and a two-byte string. An
// empty input gives size 1 and an empty string, and a failed call (size 0) also gives an empty
// string.
std::string Utf8(const std::wstring& text) {
  int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(size > 0 ? size - 1 : 0, '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
  return out;
}

// Reads a variable into a 64-byte buffer. A value that does not fit makes GetEnvironmentVariableA
// return the size it needs, 65 or more, and that case yields "<unset>", just as an unset variable
// (0) does.
std::string Env(const char* name) {
  char value[64] = {};
  DWORD n = ::GetEnvironmentVariableA(name, value, sizeof(value));
  return n > 0 && n < sizeof(value) ? std::string(value) : std::string("<unset>");
}

// Compares all four edges, since RECT has no operator==.
bool RectEq(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// ---- Exports ---------------------------------------------------------------------------------------

TEST(Exports, NineFunctionsByNameAndOrdinal) {
  // Ordinal i must resolve to the same address as kExportNames[i - 1], so the ordinals run from 1
  // to 9 in that order.
  for (int ordinal = 1; ordinal <= 9; ++ordinal) {
    FARPROC by_name = ::GetProcAddress(g_tindrel, kExportNames[ordinal - 1]);
    FARPROC by_ordinal = ::GetProcAddress(g_tindrel, MAKEINTRESOURCEA(ordinal));
    EXPECT_NE(by_name, nullptr) << kExportNames[ordinal - 1];
    EXPECT_EQ(by_name, by_ordinal) << kExportNames[ordinal - 1] << " is not ordinal " << ordinal;
  }
  // No tenth ordinal follows the nine.
  EXPECT_EQ(::GetProcAddress(g_tindrel, MAKEINTRESOURCEA(10)), nullptr);
}

// ---- Keyboard --------------------------------------------------------------------------------------

class Keyboard : public ::testing::Test {
 protected:
  // InitInput runs on a HookThread belonging to the suite, so the low-level hook belongs to a
  // thread that keeps pumping messages while the test thread blocks in waits. StartListening then
  // binds the listener to the shared host window with the recording callback. The hook lasts for
  // the whole suite, so a test that unhooks must hook again before it ends.
  static void SetUpTestSuite() {
    hook_thread_ = new HookThread();
    ASSERT_EQ(hook_thread_->Run([] { return g_api.InitInput(); }), 0);
    g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
  }

  // Undoes set-up in reverse order: stop the listener, remove the hook on the thread that
  // installed it, then end that thread. The lock keys are switched off last, so later suites and
  // the desktop find them off.
  static void TearDownTestSuite() {
    g_api.StopListening();
    hook_thread_->Run([] { return g_api.UnInitInput(); });
    delete hook_thread_;
    hook_thread_ = nullptr;
    ReleaseAllLockKeys();
  }

  // Every test starts with forwarding off, the packets from earlier tests dropped and the log
  // marked, so the log counts in a test cover only its own lines.
  void SetUp() override {
    g_api.SetWindowActive(false);
    TakeEvents();
    log_.Mark();
  }

  // Sets a lock key's toggle state, tapping the key only when the state differs. Bit 0 of
  // GetKeyState is the toggle. Messages are pumped first because GetKeyState reflects the input
  // this thread has already retrieved.
  static void SetLockKey(WORD vk, WORD scan, bool on) {
    auto toggled = [vk] { return (::GetKeyState(vk) & 1) != 0; };
    tindrel_test::PumpMessages();
    if (toggled() == on) return;
    tindrel_test::TapKey(vk, scan);
    EXPECT_TRUE(WaitFor([&] { return toggled() == on; })) << "lock key " << vk << " did not toggle";
  }

  // Turns Num Lock, Scroll Lock and Caps Lock off in that order, waiting for each one to toggle.
  static void ReleaseAllLockKeys() {
    SetLockKey(VK_NUMLOCK, 0x45, false);
    SetLockKey(VK_SCROLL, 0x46, false);
    SetLockKey(VK_CAPITAL, 0x3A, false);
  }

  // Owned by the suite: made in SetUpTestSuite and deleted in TearDownTestSuite. Tests run
  // InitInput and UnInitInput through it so the hook stays on one pumping thread.
  static HookThread* hook_thread_;
  // Reads the library's log file. SetUp marks it before each test, and the tests count the lines
  // written after that mark.
  LogTail log_{L"tindrel.log"};
};

HookThread* Keyboard::hook_thread_ = nullptr;

// Activation first sends nine reset packets. After that, each tap gives a press and a release, and
// their key_flags follow the low-level hook's flags, with the injected bit 0x10 set because
// SendInput made the keys.
TEST_F(Keyboard, ForwardedKeysCarryTranslatedFlags) {
  g_api.SetWindowActive(true);
  // The nine are three lock-key states and six modifier releases, which
  // ActivationReportsLockKeysAndReleasesModifiers checks one by one.
  ASSERT_EQ(TakeEvents().size(), 9u) << "the reset events";

  tindrel_test::TapKey('A', 0x1E);
  // Right Alt is sent as an extended key, so its records must carry bit 0 in key_flags as well.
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
  // Only the bits in 0x93 are compared, so any other flag bits the hook reports for this key do
  // not affect the check.
  EXPECT_EQ(events[2].key_flags & 0x93u, 0x11u) << "extended injected press";
  EXPECT_EQ(events[3].vk_code, static_cast<uint32_t>(VK_RMENU));
  EXPECT_EQ(events[3].key_flags & 0x93u, 0x93u) << "extended injected release";

  // 165 and 56 are VK_RMENU and scan code 0x38 in decimal. The library writes this line once for
  // each of the two Right Alt records.
  EXPECT_EQ(log_.Count("ProcessKeyBoardHook enter,alt key press,vkcode:165,scanCode:56flags:"), 2u);
}

// While forwarding is on, a Shift press goes to the host but is withheld from the system, so
// GetAsyncKeyState must not see it. With forwarding off, Shift passes through to the system and
// the host hears nothing.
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
    // A short pump after the packet arrives gives the system time to update the async key state,
    // in case the press had reached it.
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
  // Two Shift keys, each pressed and released: four filtered events.
  EXPECT_EQ(log_.Count("Filter VK_SHIFT Success."), 4u);

  g_api.SetWindowActive(false);
  log_.Mark();
  tindrel_test::InjectKey(VK_LSHIFT, 0x2A, false);
  // Passes the lambda itself to WaitFor, so the wait ends once the system sees Shift down.
  EXPECT_TRUE(WaitFor(shift_down)) << "Shift was held back while forwarding is off";
  tindrel_test::InjectKey(VK_LSHIFT, 0x2A, true);
  EXPECT_TRUE(WaitFor([&] { return !shift_down(); }));
  // Both Shift events entered the hook with forwarding off, and the library logs that with the
  // active flag 0.
  EXPECT_TRUE(log_.WaitFor("ProcessKeyBoardHook enter,m_bUiWindowActive:0", 2));
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(log_.Count("Filter VK_SHIFT Success."), 0u);
}

TEST_F(Keyboard, NothingReachesTheHostWhileForwardingIsOff) {
  // Two taps make four hook calls. The log confirms that the hook saw all four before the empty
  // packet list is trusted, so the test cannot pass merely because the keys had not arrived yet.
  tindrel_test::TapKey('Q', 0x10);
  tindrel_test::TapKey(VK_LCONTROL, 0x1D);
  ASSERT_TRUE(log_.WaitFor("ProcessKeyBoardHook enter,m_bUiWindowActive:0", 4));
  tindrel_test::PumpFor(50);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(log_.Count("OnKeyboardHook enter."), 4u);
}

// Q is typed with forwarding off and W with forwarding on. No hook log line for either may name
// the key, and the forwarding line must end in nothing but digits after flags=.
TEST_F(Keyboard, LogNeverNamesTheKey) {
  tindrel_test::TapKey('Q', 0x10);  // forwarding off
  g_api.SetWindowActive(true);
  tindrel_test::TapKey('W', 0x11);  // forwarding on
  // Nine reset packets from activation, plus W's press and release.
  ASSERT_TRUE(WaitForEvents(9 + 2));
  ASSERT_TRUE(log_.WaitFor("ProcessKeyBoardHook flags=", 4));
  for (const std::string& line : log_.Lines("ProcessKeyBoardHook")) {
    EXPECT_EQ(line.find("vkCode"), std::string::npos) << line;
    EXPECT_EQ(line.find("scanCode"), std::string::npos) << line;
    size_t at = line.find("ProcessKeyBoardHook flags=");
    if (at == std::string::npos) continue;  // the ERROR line of forwarding off
    std::string rest = line.substr(at + std::strlen("ProcessKeyBoardHook flags="));
    // find_first_not_of returns npos only when every character after the prefix is a digit; an
    // empty rest passes as well.
    EXPECT_EQ(rest.find_first_not_of("0123456789"), std::string::npos) << "more than the flags: " << line;
  }
}

// For each lock-key combination, activation must report the three lock states in Num, Scroll, Caps
// order and then release all six modifiers, each as its own packet. Deactivation must send
// nothing.
TEST_F(Keyboard, ActivationReportsLockKeysAndReleasesModifiers) {
  struct Case {
    bool num, scroll, caps;
  };
  // Between them, the two cases set each lock key both on and off.
  const Case cases[] = {{false, false, true}, {true, true, false}};
  for (const Case& c : cases) {
    g_api.SetWindowActive(false);
    SetLockKey(VK_NUMLOCK, 0x45, c.num);
    SetLockKey(VK_SCROLL, 0x46, c.scroll);
    SetLockKey(VK_CAPITAL, 0x3A, c.caps);
    tindrel_test::PumpFor(20);
    // Drops anything the lock taps left, so the nine packets counted below are activation's alone.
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
  // One reset is logged per activation, and there are two cases. Turning forwarding off writes no
  // such line.
  EXPECT_EQ(log_.Count("reset keyboard"), 2u);
}

// A second InitInput on the same thread returns 1 and leaves the first hook working: keys still
// reach the host afterwards.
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

// UnInitInput removes the hook, so a tap logs no hook call. A second UnInitInput without a hook
// still returns 0. InitInput then hooks again, without the already-hooked message.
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
  // Hooks again on the suite's thread, so the tests that follow find the hook in place.
  EXPECT_EQ(hook_thread_->Run([] { return g_api.InitInput(); }), 0);
  EXPECT_FALSE(log_.Contains("Keyboard already hooked"));
  tindrel_test::TapKey('D', 0x20);
  EXPECT_TRUE(WaitForEvents(2));
}

// InitInput on a thread that is already in the multithreaded apartment must still hook. The
// suite's hook is removed first, because a hook already in place makes InitInput fail.
TEST_F(Keyboard, HookThreadAlreadyInTheMultithreadedApartment) {
  ASSERT_EQ(hook_thread_->Run([] { return g_api.UnInitInput(); }), 0);
  {
    HookThread mta_thread;
    // S_OK means the thread joined the MTA here for the first time, so the CoUninitialize at the
    // end balances it.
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
  // The suite's hook is put back on the suite's own thread once the MTA thread is gone.
  ASSERT_EQ(hook_thread_->Run([] { return g_api.InitInput(); }), 0);
}

// StartListening while a listener runs replaces it: the old listener ends and logs that, and
// forwarding stays on. No reset packets follow, because those come only from SetWindowActive.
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

// How the host ends forwarding through a listener.
struct Ending {
  const char* name;
  // Ends forwarding. Afterwards the library must release everything it reported as pressed,
  // through the callback that heard the presses.
  std::function<void()> end;
  std::function<void()> resume;  // listening again as the fixture had it
};

// Returns the three endings in a fixed order. Switching forwarding off needs no resume. Stopping
// or replacing the listener is undone by listen_again, which the keyboard and mouse suites each
// supply. A replacing listener gets RecordOtherPacket, so any release sent to it instead of to the
// old callback is counted.
std::vector<Ending> ForwardingEndings(const std::function<void()>& listen_again) {
  return {
      {"forwarding switched off", [] { g_api.SetWindowActive(false); }, [] {}},
      {"listening stopped", [] { g_api.StopListening(); }, listen_again},
      {"listener replaced", [] { g_api.StartListening(g_host, &RecordOtherPacket, &IgnoreJoystick); }, listen_again},
  };
}

// W and Right Ctrl stay down while A is tapped. Each ending must release only the two held keys,
// on the hook thread, through the callback that saw the presses, and only once.
TEST_F(Keyboard, HeldKeysAreReleasedWhenForwardingEnds) {
  const auto listen_again = [] { g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick); };
  for (const Ending& ending : ForwardingEndings(listen_again)) {
    g_api.SetWindowActive(true);
    tindrel_test::PumpFor(10);
    TakeEvents();
    tindrel_test::InjectKey('W', 0x11, false);
    // Right Ctrl is extended, so its release must carry kKeyExtended as well as kKeyReleased.
    tindrel_test::InjectKey(VK_RCONTROL, 0x1D, false, /*extended=*/true);
    tindrel_test::TapKey('A', 0x1E);
    // Four packets: W down, Right Ctrl down, A down and A up.
    ASSERT_TRUE(WaitForEvents(4)) << ending.name;
    TakeEvents();

    ending.end();
    // Sent on the hook thread once the call has returned, through the callback that was told of the
    // presses.
    ASSERT_TRUE(WaitForEvents(2)) << ending.name;
    tindrel_test::PumpFor(20);
    std::vector<DWORD> threads;
    std::vector<InputEvent> events = TakeEvents(&threads);
    EXPECT_EQ(TakeOtherPackets(), 0u) << ending.name << ": a release went to the new listener's callback";
    ASSERT_EQ(events.size(), 2u) << ending.name << ": only the keys still down, A was released by the user";
    for (DWORD thread : threads) EXPECT_EQ(thread, hook_thread_->thread_id()) << ending.name;
    // Expected in reverse order of pressing: Right Ctrl, pressed last, is released first.
    const struct {
      uint32_t vk, scan, flags;
    } released[] = {{VK_RCONTROL, 0x1D, input::kKeyReleased | input::kKeyExtended}, {'W', 0x11, input::kKeyReleased}};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(events[i].category, input::kDeviceInput) << ending.name;
      EXPECT_EQ(events[i].device_type, input::kKeyboard) << ending.name;
      EXPECT_EQ(events[i].vk_code, released[i].vk) << ending.name << " #" << i;
      EXPECT_EQ(events[i].scan_code, released[i].scan) << ending.name << " #" << i;
      EXPECT_EQ(events[i].key_flags, released[i].flags) << ending.name << " #" << i;
    }

    // Released once: forwarding off afterwards has nothing left to release.
    g_api.SetWindowActive(false);
    tindrel_test::PumpFor(20);
    EXPECT_TRUE(TakeEvents().empty()) << ending.name;
    // The user's real releases now reach the hook with forwarding off; they must not produce a
    // second release for the host.
    tindrel_test::InjectKey('W', 0x11, true);
    tindrel_test::InjectKey(VK_RCONTROL, 0x1D, true, /*extended=*/true);
    // Waits until the hook has seen both releases, so the empty list checked below means the
    // releases were dropped, not that they were late.
    ASSERT_TRUE(log_.WaitFor("ProcessKeyBoardHook enter,m_bUiWindowActive:0", 2)) << ending.name;
    log_.Mark();
    EXPECT_TRUE(TakeEvents().empty()) << ending.name;
    // Restores the fixture's listener for the next ending and drops anything the replacing
    // listener's callback got.
    ending.resume();
    TakeOtherPackets();
  }
}

// When the host's keyboard callback is told A went down, it keeps the hook thread inside the
// callback until the test lets it go: in a modal loop of its own, or handing the record with
// SendMessage to a window whose thread is busy. Either way the system calls the hook from inside the
// callback for every key typed meanwhile.
std::atomic<bool> g_held_in_callback{false};
// Set by the test to let HoldTheHookThreadOnA return; both the modal loop and BusyWindowProc poll
// it.
std::atomic<bool> g_callback_may_end{false};
HWND g_busy_window = nullptr;  // null: a modal loop

// Runs on the busy HookThread. WM_APP spins there until g_callback_may_end is set, so a
// SendMessage from the hook thread stays blocked inside the callback until then.
LRESULT CALLBACK BusyWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_APP) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  while (!g_callback_may_end.load()) ::Sleep(2);
  return 0;
}

// Records every packet. For the first A press only (exchange returns true on later ones) it then
// keeps the hook thread inside the callback, by whichever of the two means g_busy_window selects.
// Every other packet returns at once.
void __cdecl HoldTheHookThreadOnA(const char* data, int length) {
  RecordPacket(data, length);
  InputEvent event;
  std::memcpy(&event, data + 7, sizeof(event));
  // A press is told apart from a release by the release bit being clear in key_flags.
  const bool a_down = event.device_type == input::kKeyboard && event.vk_code == 'A' &&
                      (event.key_flags & input::kKeyReleased) == 0;
  if (!a_down || g_held_in_callback.exchange(true)) return;
  if (g_busy_window != nullptr) {
    ::SendMessageW(g_busy_window, WM_APP, 0, 0);
  } else {
    while (!g_callback_may_end.load()) tindrel_test::PumpFor(2);
  }
}

// For each way of holding the callback, B is typed while the hook thread is stuck in A's press
// callback, and StopListening comes before that callback ends. The host must get A's press and the
// library's release of A, and nothing of B.
TEST_F(Keyboard, KeyTypedWhileTheCallbackRunsNeverReachesAListenerStoppedMeanwhile) {
  HookThread busy;
  // The message-only window is made on the busy thread, so its WM_APP handler runs there and
  // blocks that thread, not the hook thread. The handle travels back through Run's int result,
  // which is why it is cast to INT_PTR and back.
  HWND busy_window = reinterpret_cast<HWND>(static_cast<INT_PTR>(busy.Run([] {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &BusyWindowProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TindrelTestBusy";
    ::RegisterClassW(&wc);
    return static_cast<int>(reinterpret_cast<INT_PTR>(
        ::CreateWindowW(L"TindrelTestBusy", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr)));
  })));
  ASSERT_NE(busy_window, nullptr);
  const struct {
    const char* name;
    HWND busy;
  } cases[] = {{"a modal loop", nullptr}, {"SendMessage to a busy window", busy_window}};
  for (const auto& c : cases) {
    // Each case starts with a fresh listener whose callback is HoldTheHookThreadOnA.
    g_api.StartListening(g_host, &HoldTheHookThreadOnA, &IgnoreJoystick);
    g_api.SetWindowActive(true);
    tindrel_test::PumpFor(20);
    TakeEvents();
    g_busy_window = c.busy;
    g_held_in_callback = false;
    g_callback_may_end = false;
    tindrel_test::InjectKey('A', 0x1E, false);
    // From here on, the hook thread is inside the callback.
    ASSERT_TRUE(WaitFor([] { return g_held_in_callback.load(); })) << c.name;
    log_.Mark();
    tindrel_test::TapKey('B', 0x30);
    // Two hook calls, B's press and B's release, logged while the first callback has not yet
    // returned.
    EXPECT_TRUE(log_.WaitFor("OnKeyboardHook enter.", 2)) << c.name << ": the hook saw B inside the callback";
    g_api.StopListening();
    // The callback may now return. The user's release of A, injected next, reaches the hook only
    // after listening has stopped.
    g_callback_may_end = true;
    tindrel_test::InjectKey('A', 0x1E, true);
    // Only two packets are expected, so waiting for two and then pumping a little longer catches
    // any third.
    WaitForEvents(2);
    tindrel_test::PumpFor(50);
    std::vector<InputEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 2u) << c.name << ": B was typed for the stopped listener";
    EXPECT_EQ(events[0].vk_code, static_cast<uint32_t>('A')) << c.name;
    EXPECT_EQ(events[0].key_flags & input::kKeyReleased, 0u) << c.name;
    EXPECT_EQ(events[1].vk_code, static_cast<uint32_t>('A')) << c.name;
    // The release must equal kKeyReleased with no injected bit, which tells it apart from the
    // user's injected release (0x92 in the tests above).
    EXPECT_EQ(events[1].key_flags, input::kKeyReleased) << c.name << ": released by the library";
  }
  // Clears the hold mode, destroys the busy window on the thread that made it (as DestroyWindow
  // requires) and restores the suite's usual listener.
  g_busy_window = nullptr;
  busy.Run([busy_window] { return ::DestroyWindow(busy_window) ? 0 : 1; });
  g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
}

// Runs cases of 0, 1 and 3 auto-repeats between turning forwarding on and releasing the key.
TEST_F(Keyboard, ShiftPressedBeforeForwardingIsReleasedLocally) {
  // Shift goes down with forwarding off, so the system sees it; the key's auto-repeat then comes in
  // while forwarding is on. Whatever the repeats, the release must reach the system too.
  auto shift_down = [] { return (::GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0; };
  // Each round starts with forwarding off and a fresh log mark.
  for (int repeats : {0, 1, 3}) {
    g_api.SetWindowActive(false);
    log_.Mark();
    tindrel_test::InjectKey(VK_LSHIFT, 0x2A, false);
    ASSERT_TRUE(WaitFor(shift_down)) << "forwarding is off: the system sees the press";
    g_api.SetWindowActive(true);
    TakeEvents();
    for (int i = 0; i < repeats; ++i) tindrel_test::InjectKey(VK_LSHIFT, 0x2A, false);
    tindrel_test::InjectKey(VK_LSHIFT, 0x2A, true);
    EXPECT_TRUE(WaitFor([&] { return !shift_down(); })) << repeats << " repeats: Shift stays down for the whole desktop";
    // The host hears the release only if it heard a press: a repeat that came while forwarding.
    const size_t told = repeats > 0 ? repeats + 1 : 0;
    WaitForEvents(told);
    tindrel_test::PumpFor(20);
    std::vector<InputEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), told) << repeats;
    for (int i = 0; i < repeats; ++i) EXPECT_EQ(events[i].key_flags, 0x10u) << "the repeats reach the host";
    if (repeats > 0) {
      EXPECT_EQ(events[repeats].vk_code, static_cast<uint32_t>(VK_LSHIFT));
      EXPECT_EQ(events[repeats].key_flags, 0x92u) << "the host hears the release of the repeats";
    }
    // With 3 repeats, the filter line is logged 3 times: the release is not filtered, because the
    // system holds the original press and must see it end.
    EXPECT_EQ(log_.Count("Filter VK_SHIFT Success."), static_cast<size_t>(repeats)) << "only the repeats are kept";

    // Deactivating afterwards must not leave Shift down for the system either.
    g_api.SetWindowActive(false);
    tindrel_test::PumpFor(20);
    EXPECT_FALSE(shift_down()) << repeats;
  }
}

// ---- Local cursor -----------------------------------------------------------------------------------

class Cursor : public ::testing::Test {
 protected:
  // Each test starts with no clip, with free_clip_ holding what GetClipCursor reports then, a
  // display counter of 0, a fresh invisible host window and a listener bound to that window.
  void SetUp() override {
    ::ClipCursor(nullptr);
    ::GetClipCursor(&free_clip_);
    tindrel_test::SetCursorCounter(0);
    host_ = CreateHostWindow(120, 90, 500, 350, /*visible=*/false);
    g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
    log_.Mark();
  }

  // Undoes whatever SetUp and the test changed, and tolerates a window that a test has already
  // destroyed.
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

// Each step sets the counter, calls ConfigLocalCursor once and reads the counter back. A hide from
// 0 or above ends at -1 (5 gives -1); below zero it drops by one (-1 gives -2). A show from below
// zero rises toward 0 by at most 20 (-2 gives 0, -30 gives -10); from 0 it rises by one.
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
  // Three shows and three hides, each logged once with move limit 0.
  EXPECT_EQ(log_.Count("config local cursor show:1, move limit:0"), 3u);
  EXPECT_EQ(log_.Count("config local cursor show:0, move limit:0"), 3u);
}

// With move limit on, the clip becomes the host window's screen rectangle as it was at the time of
// the call.
TEST_F(Cursor, ConfinedToTheHostWindowAndReleased) {
  RECT window_rect;
  ::GetWindowRect(host_, &window_rect);
  g_api.ConfigLocalCursor(false, true);
  EXPECT_TRUE(RectEq(Clip(), window_rect));

  // The confinement stays where it was when the window moves.
  ::SetWindowPos(host_, nullptr, 300, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  tindrel_test::PumpFor(20);
  EXPECT_TRUE(RectEq(Clip(), window_rect));

  // A show with no move limit frees the clip and brings the counter back from -1 to 0. Nothing in
  // the log names the export itself.
  g_api.ConfigLocalCursor(true, false);
  EXPECT_TRUE(RectEq(Clip(), free_clip_));
  EXPECT_EQ(tindrel_test::CursorCounter(), 0);
  EXPECT_FALSE(log_.Contains("ConfigLocalCursor"));
}

// While the host window exists, StopListening undoes the library's hide and clip, and it does not
// log the missing-window line.
TEST_F(Cursor, StopListeningShowsAndReleasesTheCursor) {
  g_api.ConfigLocalCursor(false, true);
  ASSERT_EQ(tindrel_test::CursorCounter(), -1);
  g_api.StopListening();
  EXPECT_EQ(tindrel_test::CursorCounter(), 0);
  EXPECT_TRUE(RectEq(Clip(), free_clip_));
  EXPECT_FALSE(log_.Contains("host was not a window."));
}

// After StopListening there is no host window, so ConfigLocalCursor logs its arguments and the
// missing-window line, and it changes neither the counter nor the clip.
TEST_F(Cursor, RefusedWithoutAHostWindow) {
  g_api.StopListening();  // clears the host window; the library never hid the cursor
  ASSERT_EQ(tindrel_test::CursorCounter(), 0);
  log_.Mark();
  g_api.ConfigLocalCursor(false, true);
  EXPECT_EQ(tindrel_test::CursorCounter(), 0);
  EXPECT_TRUE(RectEq(Clip(), free_clip_));
  EXPECT_TRUE(log_.Contains("config local cursor show:0, move limit:1"));
  EXPECT_TRUE(log_.Contains("host was not a window."));
}

// Each cycle is StartListening, the listed ConfigLocalCursor calls with move limit on, then
// StopListening. The counter and clip are checked after every cycle, for five rounds from each
// starting value.
TEST_F(Cursor, ListeningCyclesLeaveTheCounterWhereTheyFoundIt) {
  // What the host asks for during one listening cycle: hide (false) or show (true). A show never
  // goes further than the hides before it, so each cycle is the library's alone to undo.
  const std::vector<std::vector<bool>> cycles = {{}, {false}, {false, false}, {false, true}, {false, true, false}};
  g_api.StopListening();
  const int starts[] = {0, 3};
  for (int start : starts) {
    tindrel_test::SetCursorCounter(start);
    // For example, from 3: the first, empty cycle leaves 3, the {false} cycle after it ends at 0,
    // and every later cycle stays at 0.
    int expected = start;
    for (int round = 0; round < 5; ++round) {
      for (const std::vector<bool>& cycle : cycles) {
        g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
        for (bool show : cycle) g_api.ConfigLocalCursor(show, true);
        g_api.StopListening();
        // Given back up to zero at most: from above zero, a cycle that hid ends shown, at zero.
        if (!cycle.empty()) expected = std::min(expected, 0);
        ASSERT_EQ(tindrel_test::CursorCounter(), expected) << "from " << start << ", round " << round << ", "
                                                           << cycle.size() << " calls";
        EXPECT_TRUE(RectEq(Clip(), free_clip_));
      }
    }
  }
  // After all those cycles the host can still hide the cursor with one call.
  tindrel_test::SetCursorCounter(0);
  // One hide after all those cycles still takes 0 to -1, so no show is left over that would
  // outweigh it.
  g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
  g_api.ConfigLocalCursor(false, false);
  EXPECT_EQ(tindrel_test::CursorCounter(), -1);
}

TEST_F(Cursor, HideStaysCountedUntilAStopListeningCanGiveItBack) {
  // StopListening gives the hide back only on the thread whose display counter it took, and only
  // while the host window exists; until then it stays counted, and the confinement goes anyway.
  struct Case {
    const char* name;
    std::function<void()> stop;  // the StopListening that cannot give the hide back
  };
  // Two stops that cannot undo the hide: one after the host window is gone, and one on a thread
  // that did not hide the cursor.
  const Case cases[] = {
      {"the host window destroyed first",
       [this] {
         ::DestroyWindow(host_);
         g_api.StopListening();
       }},
      {"StopListening on another thread", [] { std::thread([] { g_api.StopListening(); }).join(); }},
  };
  for (const Case& c : cases) {
    g_api.StopListening();
    tindrel_test::SetCursorCounter(0);
    ::ClipCursor(nullptr);
    g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
    g_api.ConfigLocalCursor(false, true);
    ASSERT_EQ(tindrel_test::CursorCounter(), -1) << c.name;
    // The clip is in force before the stop, so the check after the stop shows that the stop freed
    // it.
    ASSERT_FALSE(RectEq(Clip(), free_clip_)) << c.name;
    c.stop();
    EXPECT_EQ(tindrel_test::CursorCounter(), -1) << c.name << ": nothing could show the cursor on this thread";
    EXPECT_TRUE(RectEq(Clip(), free_clip_)) << c.name << ": still confined to the host window";

    // Two more listening cycles on this thread, the first without a hide of its own.
    if (!::IsWindow(host_)) host_ = CreateHostWindow(120, 90, 500, 350, /*visible=*/false);
    // A cycle with no hide of its own still gives back the leftover hide on this thread, which
    // brings -1 to 0.
    g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
    g_api.StopListening();
    EXPECT_EQ(tindrel_test::CursorCounter(), 0) << c.name << ": the hide was never given back";
    // A second cycle that hides and stops must end at 0 again, which shows the leftover hide was
    // given back only once.
    g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
    g_api.ConfigLocalCursor(false, false);
    g_api.StopListening();
    EXPECT_EQ(tindrel_test::CursorCounter(), 0) << c.name << ": given back twice";
  }
}

// For example, two library hides take 0 to -2, one show by others makes -1, and the stop brings
// the counter to 0. With one hide and four shows by others the counter stands at 3 at the stop,
// and the stop leaves it at 3.
TEST_F(Cursor, StopListeningNeverShowsPastZero) {
  // The library hides the cursor, someone else (the host over a menu of its own, another part of
  // the program) shows it some more, then listening stops.
  struct Case {
    const char* name;
    int start;
    int library_hides;  // ConfigLocalCursor(false, ...) calls
    int shown_by_others;  // ShowCursor(TRUE) calls
    int expected;
  };
  const Case cases[] = {
      {"the host showed it itself", 0, 1, 1, 0},
      {"partly shown again by the host", 0, 2, 1, 0},
      {"hidden from above zero, then shown to zero by someone else", 4, 1, 1, 0},
      {"shown above zero by someone else", 0, 1, 4, 3},
      {"nobody else touched it", 0, 2, 0, 0},
  };
  for (const Case& c : cases) {
    g_api.StopListening();
    tindrel_test::SetCursorCounter(c.start);
    g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
    for (int i = 0; i < c.library_hides; ++i) g_api.ConfigLocalCursor(false, false);
    for (int i = 0; i < c.shown_by_others; ++i) ::ShowCursor(TRUE);
    g_api.StopListening();
    EXPECT_EQ(tindrel_test::CursorCounter(), c.expected) << c.name;
  }
}

// Each of 25 sessions hides through the library, shows once on its own and stops. The counter must
// end every session at 0 instead of creeping upward, or one later hide would no longer take it
// below zero.
TEST_F(Cursor, SessionsWhereTheHostShowsTheCursorItselfDoNotDrift) {
  for (int session = 0; session < 25; ++session) {
    g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
    g_api.ConfigLocalCursor(false, false);
    ::ShowCursor(TRUE);  // the host's own menu
    g_api.StopListening();
  }
  EXPECT_EQ(tindrel_test::CursorCounter(), 0);
  g_api.StartListening(host_, &RecordPacket, &IgnoreJoystick);
  g_api.ConfigLocalCursor(false, false);
  EXPECT_EQ(tindrel_test::CursorCounter(), -1) << "one hide no longer hides the cursor";
}

// ---- Listener and settings ---------------------------------------------------------------------------

// True when `lines` appear in `text` in this order (each after the previous one).
bool InOrder(const std::string& text, std::initializer_list<const char*> lines, std::string* missing) {
  // Each search starts where the previous line was found, not after it, so the same text can match
  // two entries: "ab" with lines {"a", "a"} returns true. On failure, *missing receives the first
  // line that was not found.
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos) {
      if (missing) *missing = line;
      return false;
    }
    at = found;
  }
  return true;
}

// With the real SDL2 beside the program, a listener must log its start, SDL2's start and the
// joystick start in that order, and after StopListening its end. The process must be left with no
// more threads than it had before.
TEST(Listener, RealSdlStartsAndIsReleased) {
  LogTail log(L"tindrel.log");
  g_api.StopListening();
  tindrel_test::PumpFor(300);  // earlier listeners end
  // The thread count is taken after earlier listeners have had time to end; the final check
  // compares against it.
  int threads = tindrel_test::ThreadCount();
  log.Mark();
  g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
  // A listener of an earlier test that is still ending may write its own lines after the mark:
  // only this listener's start writes "Initialize sdk." after it, so wait for the whole sequence.
  std::string missing;
  ASSERT_TRUE(tindrel_test::WaitFor(
      [&] {
        return InOrder(log.Read(), {"starting input capture", "enter message loop", "Initialize sdk.",
                                    "initialize joystick success."},
                       &missing);
      },
      10000))
      << "missing or out of order: " << missing << "\n" << log.Read();
  g_api.StopListening();
  EXPECT_TRUE(tindrel_test::WaitFor(
      [&] {
        return InOrder(log.Read(), {"starting input capture", "enter message loop", "Initialize sdk.",
                                    "initialize joystick success.", "stop input capture", "exit message loop"},
                       &missing);
      },
      10000))
      << "missing or out of order: " << missing << "\n" << log.Read();
  EXPECT_LE(tindrel_test::WaitForThreadCount(threads), threads);
}

// Blocks the listener thread inside the host's callback until the test lets it go.
HANDLE g_let_callback_return = nullptr;
// Manual-reset event, made by the test that uses it, on which BlockingJoystick waits for up to 10
// s.
std::atomic<bool> g_callback_entered{false};

// Marks that the listener thread is inside the host's callback, then keeps it there until the
// event is set or 10 s pass.
void __cdecl BlockingJoystick(int, const char*, int) {
  g_callback_entered = true;
  ::WaitForSingleObject(g_let_callback_return, 10000);
}

// A virtual pad makes the listener enter BlockingJoystick. While it waits there, the host stops
// listening and frees the copy: the module must stay loaded until the callback returns, and then
// leave memory.
TEST(Listener, LibraryUnloadedWhileItsListenerThreadRuns) {
  // A second copy of the library, which this test loads and unloads on its own.
  const std::wstring path = tindrel_test::ExeFolder() + L"tindrel_unload.dll";
  g_api.StopListening();
  tindrel_test::PumpFor(300);  // earlier listeners end
  const int threads = tindrel_test::ThreadCount();
  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR adds the DLL's own folder to the search for its dependencies,
  // alongside the default directories.
  HMODULE copy = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  ASSERT_NE(copy, nullptr) << ::GetLastError();
  auto start = reinterpret_cast<tindrel_api::StartListeningFn>(
      reinterpret_cast<void*>(::GetProcAddress(copy, "StartListening")));
  auto stop = reinterpret_cast<tindrel_api::StopListeningFn>(
      reinterpret_cast<void*>(::GetProcAddress(copy, "StopListening")));
  ASSERT_TRUE(start != nullptr && stop != nullptr);
  // Checks whether the copy is still mapped without adding a reference, so the check itself cannot
  // keep the copy loaded.
  auto loaded = [&path] {
    HMODULE module = nullptr;
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &module) != FALSE;
  };

  LogTail log(L"tindrel_unload.log");
  log.Mark();
  g_let_callback_return = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_callback_entered = false;
  start(g_host, &RecordPacket, &BlockingJoystick);
  ASSERT_TRUE(log.WaitFor("initialize joystick success.", 1, 10000)) << log.Read();
  // The SDL2 module the listener loaded, found by name in this process. A pad attached through it
  // reaches that listener.
  HMODULE sdl = ::GetModuleHandleW(L"sdl2.dll");
  ASSERT_NE(sdl, nullptr);
  auto attach = reinterpret_cast<decltype(&::SDL_JoystickAttachVirtual)>(
      reinterpret_cast<void*>(::GetProcAddress(sdl, "SDL_JoystickAttachVirtual")));
  ASSERT_NE(attach, nullptr);
  // A game-controller pad with 2 axes, 2 buttons and no hats; its device-added message is what
  // blocks the listener.
  ASSERT_GE(attach(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 2, 2, 0), 0);
  ASSERT_TRUE(WaitFor([] { return g_callback_entered.load(); })) << "the pad's message never came";

  // The host stops listening and unloads the library while the listener is still inside it.
  stop();
  ::FreeLibrary(copy);
  // FreeLibrary dropped this test's reference, but the copy must still be mapped while the
  // listener runs inside it.
  EXPECT_TRUE(loaded()) << "the library went away under its running listener thread";
  ::SetEvent(g_let_callback_return);
  // Once the callback returns, the listener ends and the module must leave memory within 10 s.
  EXPECT_TRUE(WaitFor([&] { return !loaded(); }, 10000)) << "the listener thread kept the library loaded";
  EXPECT_LE(tindrel_test::WaitForThreadCount(threads), threads);
  ::CloseHandle(g_let_callback_return);
  g_let_callback_return = nullptr;
}

// Notes the records that reach it while the host's teardown call is running on the same thread.
thread_local bool t_in_teardown = false;
// Counts the records RecordOutsideTeardown gets while t_in_teardown is set. t_in_teardown is
// thread-local, so only records that arrive on the hook thread during the teardown Run are
// counted.
std::atomic<int> g_records_in_teardown{0};

void __cdecl RecordOutsideTeardown(const char* data, int length) {
  if (t_in_teardown) ++g_records_in_teardown;
  RecordPacket(data, length);
}

// Uses its own copy of the library and its own HookThread, so the teardown below does not touch
// g_api or the Keyboard suite's hook.
TEST(Listener, LibraryUnloadedRightAfterUnInitInputStillReleasesTheKeyHeld) {
  // The natural teardown on the host's UI thread, which is the hook thread: StopListening,
  // UnInitInput and FreeLibrary in one go, with a key held. The release comes on that thread once
  // it retrieves messages again, never inside those calls, and the library leaves memory after it.
  const std::wstring path = tindrel_test::ExeFolder() + L"tindrel_unload.dll";
  g_api.StopListening();
  tindrel_test::PumpFor(300);  // earlier listeners end
  HMODULE copy = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  ASSERT_NE(copy, nullptr) << ::GetLastError();
  Api api = {};
  // A generic lambda: the pointer type comes from the slot, so one lambda fills each member of the
  // local Api.
  auto resolve = [copy](auto* slot, const char* name) {
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(reinterpret_cast<void*>(::GetProcAddress(copy, name)));
    return *slot != nullptr;
  };
  // Only the five functions this test calls are resolved; the other members stay null.
  ASSERT_TRUE(resolve(&api.InitInput, "InitInput") && resolve(&api.UnInitInput, "UnInitInput") &&
              resolve(&api.StartListening, "StartListening") && resolve(&api.StopListening, "StopListening") &&
              resolve(&api.SetWindowActive, "SetWindowActive"));
  auto loaded = [&path] {
    HMODULE module = nullptr;
    return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, path.c_str(), &module) != FALSE;
  };

  // This thread plays the host's UI thread: it installs the hook and later runs the whole
  // teardown.
  HookThread hook;
  ASSERT_EQ(hook.Run([&api] { return api.InitInput(); }), 0);
  api.StartListening(g_host, &RecordOutsideTeardown, &IgnoreJoystick);
  api.SetWindowActive(true);
  tindrel_test::PumpFor(20);
  TakeEvents();
  // W stays down through the teardown, so the library has a key to release.
  tindrel_test::InjectKey('W', 0x11, false);
  ASSERT_TRUE(WaitForEvents(1));
  TakeEvents();
  g_records_in_teardown = 0;
  // All three calls run in one Run, with no messages retrieved between them; a release that
  // arrived inside them would be counted as in teardown.
  hook.Run([&] {
    t_in_teardown = true;
    api.StopListening();
    api.UnInitInput();
    ::FreeLibrary(copy);
    t_in_teardown = false;
    return 0;
  });
  ASSERT_TRUE(WaitForEvents(1)) << "the key held was never released";
  tindrel_test::PumpFor(20);
  std::vector<DWORD> threads;
  std::vector<InputEvent> events = TakeEvents(&threads);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].vk_code, static_cast<uint32_t>('W'));
  EXPECT_EQ(events[0].key_flags, input::kKeyReleased);
  // The release came on the hook thread, after the teardown calls had returned.
  EXPECT_EQ(threads[0], hook.thread_id());
  EXPECT_EQ(g_records_in_teardown.load(), 0) << "a release came inside the teardown calls";
  EXPECT_TRUE(WaitFor([&] { return !loaded(); }, 10000)) << "the library stayed loaded";
  // The user's release of W. The library is gone by now, so only the system sees it.
  tindrel_test::InjectKey('W', 0x11, true);
  tindrel_test::PumpFor(20);
  TakeEvents();
}

// Without a listener, the setters log their values and the missing-window line. Negative values
// are logged as unsigned: -8 becomes 4294967288, that is 2^32 - 8. SetHostTopLeft(-8, 20) logs
// top:20 and left:4294967288, so its first argument is the left edge.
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
  // SetWindowActive with no listener sends no reset packets.
  EXPECT_TRUE(TakeEvents().empty());

  // With a listener, each setter also reaches the listener's window, which writes its own line.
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

// ---- Raw mouse through SendInput ----------------------------------------------------------------------
// Real raw input: SendInput reports reach the listener's message-only window (this process owns the
// visible host window). Wine accelerates raw deltas unless the system mouse acceleration is off, and
// follows every injected move with a report of no motion and no buttons; those reports are left out
// of the relative-mode checks below.

INPUT MouseInput(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD data = 0) {
  // Builds one mouse INPUT. What dx, dy and data mean depends on the flags: mouseData is the wheel
  // delta for MOUSEEVENTF_WHEEL and the button number for MOUSEEVENTF_XDOWN and XUP.
  INPUT input = {};
  input.type = INPUT_MOUSE;
  input.mi.dwFlags = flags;
  input.mi.dx = dx;
  input.mi.dy = dy;
  input.mi.mouseData = data;
  return input;
}

// Matches only a relative move of 0, 0. An absolute record is never empty by this test, because
// its flags also carry MOUSEEVENTF_ABSOLUTE.
bool IsEmptyMotion(const InputEvent& e) {
  return e.flags == MOUSEEVENTF_MOVE && e.x == 0 && e.y == 0;
}

// One listener serves the whole suite. Acceleration is switched off so injected deltas arrive
// unchanged, the cursor position is saved for the end, and each test starts from Configure with
// the cursor parked.
class RawMouse : public ::testing::Test {
 protected:
  // Saves the three acceleration values (two thresholds and the speed) before zeroing them, and
  // TearDownTestSuite restores them.
  static void SetUpTestSuite() {
    ::SystemParametersInfoW(SPI_GETMOUSE, 0, saved_acceleration_, 0);
    int off[3] = {0, 0, 0};
    ::SystemParametersInfoW(SPI_SETMOUSE, 0, off, 0);
    ::GetCursorPos(&saved_cursor_);
    Listen();
  }

  // Starts a listener (replacing any) and waits until it polls with SDL2.
  static void Listen() {
    LogTail log(L"tindrel.log");
    log.Mark();
    g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
    EXPECT_TRUE(log.WaitFor("initialize joystick success.", 1, 10000));
  }

  // Stops listening and waits until the listener thread has ended.
  static void StopAndWait() {
    LogTail log(L"tindrel.log");
    log.Mark();
    g_api.StopListening();
    EXPECT_TRUE(log.WaitFor("exit message loop", 1, 10000));
  }

  // The settings each test starts from: the video's top-left corner at (300, 200) on the screen,
  // relative mode, forwarding on.
  static void Configure() {
    // The video sits at (100, 50) inside a host whose top-left is (200, 150). On screen, its
    // top-left is therefore 100 + 200, 50 + 150, which is (300, 200).
    g_api.SetVideoPosition(100, 50, 640, 360);
    g_api.SetHostTopLeft(200, 150);
    g_api.UseMouseRelativeMode(true);
    g_api.SetWindowActive(true);
  }

  // Restores acceleration and the cursor, then drops the packets that the restoring move produced.
  static void TearDownTestSuite() {
    g_api.StopListening();
    ::SystemParametersInfoW(SPI_SETMOUSE, 0, saved_acceleration_, 0);
    ::SetCursorPos(saved_cursor_.x, saved_cursor_.y);
    tindrel_test::PumpFor(30);
    TakeEvents();
  }

  void SetUp() override {
    Configure();
    // Away from every window of this process, so that clicks land on the bare desktop.
    ::SetCursorPos(kParkX, kParkY);
    tindrel_test::PumpFor(30);  // past the motion throttle, too
    TakeEvents();
  }

  // Forwarding is switched off after each test, so input between tests is not reported.
  void TearDown() override {
    g_api.SetWindowActive(false);
    tindrel_test::PumpFor(20);
    TakeEvents();
  }

  // Mouse records received so far; in relative mode without Wine's motionless reports.
  static std::vector<InputEvent> TakeMouseRecords(bool keep_empty_motion = false) {
    // Keyboard and lock-key records, such as activation's reset, are dropped as well.
    std::vector<InputEvent> records;
    for (const InputEvent& e : TakeEvents()) {
      if (e.category != input::kDeviceInput || e.device_type != input::kMouse) continue;
      if (!keep_empty_motion && IsEmptyMotion(e)) continue;
      records.push_back(e);
    }
    return records;
  }

  // Injects the inputs in one SendInput call and collects the records they produce: waits for
  // `expected` of them, then a little longer for any extra one.
  static std::vector<InputEvent> Inject(std::vector<INPUT> inputs, size_t expected) {
    // All inputs go in one SendInput call, so they enter the input stream back to back. Records
    // are gathered while waiting, so the wait ends as soon as the expected number is in; with
    // expected 0 it ends at once, before the 20 ms pump.
    EXPECT_EQ(::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
    std::vector<InputEvent> records;
    WaitFor([&] {
      for (const InputEvent& e : TakeMouseRecords()) records.push_back(e);
      return records.size() >= expected;
    });
    tindrel_test::PumpFor(20);
    for (const InputEvent& e : TakeMouseRecords()) records.push_back(e);
    return records;
  }

  static constexpr int kParkX = 900;
  static constexpr int kParkY = 700;
  static int saved_acceleration_[3];
  static POINT saved_cursor_;
};

int RawMouse::saved_acceleration_[3] = {};
POINT RawMouse::saved_cursor_ = {};

// With acceleration off, motion arrives exactly as injected, and every record carries the video's
// size. Each button or wheel input then becomes one record whose flags and mouse_data are compared
// below.
TEST_F(RawMouse, MotionButtonsAndWheels) {
  std::vector<InputEvent> records = Inject({MouseInput(MOUSEEVENTF_MOVE, 10, 5)}, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].x, 10);
  EXPECT_EQ(records[0].y, 5);
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_MOVE));
  EXPECT_EQ(records[0].mouse_data, 0);
  EXPECT_EQ(records[0].video_width, 640);
  EXPECT_EQ(records[0].video_height, 360);

  struct Case {
    const char* name;
    DWORD input_flags;
    DWORD input_data;
    uint32_t flags;
    int32_t mouse_data;
  };
  // Both extra buttons share one flag and are told apart by mouse_data 1 or 2. A horizontal wheel
  // goes out with no flags and no data.
  const Case cases[] = {
      {"left down", MOUSEEVENTF_LEFTDOWN, 0, 0x0002, 0},
      {"left up", MOUSEEVENTF_LEFTUP, 0, 0x0004, 0},
      {"right down", MOUSEEVENTF_RIGHTDOWN, 0, 0x0008, 0},
      {"right up", MOUSEEVENTF_RIGHTUP, 0, 0x0010, 0},
      {"middle down", MOUSEEVENTF_MIDDLEDOWN, 0, 0x0020, 0},
      {"middle up", MOUSEEVENTF_MIDDLEUP, 0, 0x0040, 0},
      {"first extra button down", MOUSEEVENTF_XDOWN, XBUTTON1, 0x0080, 1},
      {"first extra button up", MOUSEEVENTF_XUP, XBUTTON1, 0x0100, 1},
      {"second extra button down", MOUSEEVENTF_XDOWN, XBUTTON2, 0x0080, 2},
      {"second extra button up", MOUSEEVENTF_XUP, XBUTTON2, 0x0100, 2},
      {"wheel toward the user", MOUSEEVENTF_WHEEL, static_cast<DWORD>(-120), 0x0800, -120},
      {"wheel away", MOUSEEVENTF_WHEEL, 120, 0x0800, 120},
      {"horizontal wheel", MOUSEEVENTF_HWHEEL, 120, 0, 0},
  };
  for (const Case& c : cases) {
    records = Inject({MouseInput(c.input_flags, 0, 0, c.input_data)}, 1);
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].flags, c.flags) << c.name;
    EXPECT_EQ(records[0].mouse_data, c.mouse_data) << c.name;
    EXPECT_EQ(records[0].x, 0) << c.name;
    EXPECT_EQ(records[0].y, 0) << c.name;
    EXPECT_EQ(records[0].video_width, 640) << c.name;
  }
}

// In absolute mode, x and y are the cursor's screen position minus the video's corner (300, 200),
// and they are not clamped to the video: (250, 180) gives (-50, -20), and (950, 565) gives (650,
// 365).
TEST_F(RawMouse, AbsolutePositionsRelativeToTheVideo) {
  g_api.UseMouseRelativeMode(false);
  struct Case {
    const char* name;
    POINT cursor;
    int32_t x, y;
  };
  const Case cases[] = {
      {"left of and above the video", {250, 180}, -50, -20},
      {"beyond the right and bottom edges", {950, 565}, 650, 365},
  };
  for (const Case& c : cases) {
    // The last few pixels by an injected motion, which the listener reports as a position.
    ::SetCursorPos(c.cursor.x - 3, c.cursor.y - 2);
    tindrel_test::PumpFor(20);
    TakeEvents();
    // The cursor was placed 3, 2 short of the target, so this motion lands exactly on it; the
    // assertion below checks that before the records are read.
    std::vector<InputEvent> records = Inject({MouseInput(MOUSEEVENTF_MOVE, 3, 2)}, 1);
    POINT now;
    ::GetCursorPos(&now);
    ASSERT_TRUE(now.x == c.cursor.x && now.y == c.cursor.y) << c.name << ": the cursor went to " << now.x << ","
                                                            << now.y;
    ASSERT_FALSE(records.empty()) << c.name;
    for (const InputEvent& e : records) {
      EXPECT_EQ(e.flags, static_cast<uint32_t>(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE)) << c.name;
      EXPECT_EQ(e.x, c.x) << c.name;
      EXPECT_EQ(e.y, c.y) << c.name;
    }
  }

  // Wheel records carry the position too (the cursor stays beyond the video's corner).
  std::vector<InputEvent> records = Inject({MouseInput(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-120))}, 1);
  // The cursor stayed at (950, 565), so the wheel record carries 650, 365.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_WHEEL | MOUSEEVENTF_ABSOLUTE));
  EXPECT_EQ(records[0].mouse_data, -120);
  EXPECT_EQ(records[0].x, 650);
  EXPECT_EQ(records[0].y, 365);
  // The horizontal wheel keeps only the absolute flag, matching the zero flags it gets in relative
  // mode.
  records = Inject({MouseInput(MOUSEEVENTF_HWHEEL, 0, 0, 120)}, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_ABSOLUTE));
  EXPECT_EQ(records[0].mouse_data, 0);
}

TEST_F(RawMouse, MotionIsThrottledButButtonsAreNot) {
  // The second motion comes within 8 ms of the first: it is held back and follows, not lost.
  std::vector<InputEvent> records =
      Inject({MouseInput(MOUSEEVENTF_MOVE, 10, 0), MouseInput(MOUSEEVENTF_MOVE, 7, 0)}, 1);
  // The first move goes out at once, as 10.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].x, 10);
  // The x values are summed rather than counted: however the held-back move is delivered, the
  // total must be 10 + 7 = 17.
  int32_t sum = 0;
  for (const InputEvent& e : records) sum += e.x;
  WaitFor([&] {
    for (const InputEvent& e : TakeMouseRecords()) sum += e.x;
    return sum >= 17;
  });
  EXPECT_EQ(sum, 17);

  tindrel_test::PumpFor(20);
  TakeEvents();
  // A button right after a move is not held back: both records arrive, the move first.
  records = Inject({MouseInput(MOUSEEVENTF_MOVE, 4, 0), MouseInput(MOUSEEVENTF_LEFTDOWN)}, 2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_MOVE));
  EXPECT_EQ(records[0].x, 4);
  EXPECT_EQ(records[1].flags, static_cast<uint32_t>(MOUSEEVENTF_LEFTDOWN));
  records = Inject({MouseInput(MOUSEEVENTF_LEFTUP)}, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_LEFTUP));
}

// For each mode, the motion reported before the press must account for both moves, and nothing may
// move after the press.
TEST_F(RawMouse, MotionReachesTheHostBeforeTheClickThatFollowsIt) {
  // Moves and a press in one burst: the press comes within the throttle's interval, while the
  // second move is held back.
  struct Case {
    const char* name;
    bool relative;
  };
  const Case cases[] = {{"relative", true}, {"absolute", false}};
  for (const Case& c : cases) {
    g_api.UseMouseRelativeMode(c.relative);
    ::SetCursorPos(400, 300);  // (100, 100) inside the video
    tindrel_test::PumpFor(30);
    TakeEvents();
    // With acceleration off the cursor ends at (412, 303), which is (112, 103) in the video. The
    // relative sums are 5 + 7 = 12 and 2 + 1 = 3.
    std::vector<InputEvent> records = Inject(
        {MouseInput(MOUSEEVENTF_MOVE, 5, 2), MouseInput(MOUSEEVENTF_MOVE, 7, 1), MouseInput(MOUSEEVENTF_LEFTDOWN)}, 3);
    const uint32_t absolute = c.relative ? 0 : MOUSEEVENTF_ABSOLUTE;
    // press stays at size() when no press is found, which the assertion below reports.
    size_t press = records.size();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].flags == (MOUSEEVENTF_LEFTDOWN | absolute)) press = i;
    }
    ASSERT_LT(press, records.size()) << c.name << ": no press";
    int32_t sum_x = 0, sum_y = 0;
    InputEvent last_motion = {};
    for (size_t i = 0; i < press; ++i) {
      EXPECT_EQ(records[i].flags, MOUSEEVENTF_MOVE | absolute) << c.name;
      sum_x += records[i].x;
      sum_y += records[i].y;
      last_motion = records[i];
    }
    if (c.relative) {
      EXPECT_EQ(sum_x, 12) << c.name << ": motion before the press";
      EXPECT_EQ(sum_y, 3) << c.name << ": motion before the press";
    } else {
      EXPECT_EQ(last_motion.x, 112) << c.name << ": position before the press";
      EXPECT_EQ(last_motion.y, 103) << c.name << ": position before the press";
      EXPECT_EQ(records[press].x, 112) << c.name;
      EXPECT_EQ(records[press].y, 103) << c.name;
    }
    // Wine's motionless reports may still follow (kept in absolute mode): nothing moves after it.
    for (size_t i = press + 1; i < records.size(); ++i) {
      const bool moved = (records[i].flags & MOUSEEVENTF_MOVE) != 0 &&
                         (c.relative || records[i].x != records[press].x || records[i].y != records[press].y);
      EXPECT_FALSE(moved) << c.name << ": motion after the press to " << records[i].x << "," << records[i].y;
    }
    Inject({MouseInput(MOUSEEVENTF_LEFTUP)}, 1);
  }
}

// Eight moves of (5, 2) must total (40, 16), and fewer than eight records shows that the throttle
// combined some of them.
TEST_F(RawMouse, BurstOfMotionAddsUpToWhatTheMouseReported) {
  // Eight reports within a few milliseconds, as a 1000 Hz mouse sends them.
  struct Case {
    const char* name;
    LONG dx, dy;
  };
  const Case cases[] = {{"right and down", 5, 2}, {"left and up", -3, -7}};
  for (const Case& c : cases) {
    std::vector<INPUT> burst(8, MouseInput(MOUSEEVENTF_MOVE, c.dx, c.dy));
    ASSERT_EQ(::SendInput(static_cast<UINT>(burst.size()), burst.data(), sizeof(INPUT)), burst.size());
    int32_t sum_x = 0, sum_y = 0;
    size_t motion_records = 0;
    auto collect = [&] {
      for (const InputEvent& e : TakeMouseRecords()) {
        EXPECT_EQ(e.flags, static_cast<uint32_t>(MOUSEEVENTF_MOVE)) << c.name;
        sum_x += e.x;
        sum_y += e.y;
        ++motion_records;
      }
    };
    WaitFor([&] {
      collect();
      return sum_x == 8 * c.dx && sum_y == 8 * c.dy;
    });
    tindrel_test::PumpFor(30);
    collect();
    EXPECT_EQ(sum_x, 8 * c.dx) << c.name;
    EXPECT_EQ(sum_y, 8 * c.dy) << c.name;
    EXPECT_LT(motion_records, 8u) << c.name << ": the throttle let every report through";
  }
}

// From (400, 300), the first move puts the cursor at (103, 102) in the video and the second at
// (107, 103). The last record must reach that position even though the second move comes inside
// the first one's interval.
TEST_F(RawMouse, AbsolutePositionCatchesUpWithTheLastMove) {
  g_api.UseMouseRelativeMode(false);
  for (int round = 0; round < 5; ++round) {
    ::SetCursorPos(400, 300);
    tindrel_test::PumpFor(20);
    TakeEvents();
    // The second move follows the first one's record at once, inside its 8 ms: the host must still
    // learn where the cursor ended up.
    INPUT first = MouseInput(MOUSEEVENTF_MOVE, 3, 2);
    // Empty-motion records are kept in these waits; in absolute mode they carry
    // MOUSEEVENTF_ABSOLUTE anyway.
    ASSERT_EQ(::SendInput(1, &first, sizeof(first)), 1u);
    std::vector<InputEvent> records;
    ASSERT_TRUE(WaitFor([&] {
      for (const InputEvent& e : TakeMouseRecords(/*keep_empty_motion=*/true)) records.push_back(e);
      return !records.empty();
    }));
    INPUT second = MouseInput(MOUSEEVENTF_MOVE, 4, 1);
    ASSERT_EQ(::SendInput(1, &second, sizeof(second)), 1u);
    bool arrived = WaitFor([&] {
      for (const InputEvent& e : TakeMouseRecords(/*keep_empty_motion=*/true)) records.push_back(e);
      return records.back().x == 107 && records.back().y == 103;
    }, 2000);
    EXPECT_TRUE(arrived) << "round " << round << ": the host was left at " << records.back().x << ","
                         << records.back().y;
    EXPECT_EQ(records.back().flags, static_cast<uint32_t>(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE));
  }
}

// Left and the first extra button stay down while right is clicked and released. Each ending must
// release only the two held buttons, left first, with no position and with the video's width.
TEST_F(RawMouse, HeldButtonsAreReleasedWhenForwardingEnds) {
  for (const Ending& ending : ForwardingEndings([] { Listen(); })) {
    Configure();
    tindrel_test::PumpFor(20);
    TakeEvents();
    std::vector<InputEvent> pressed =
        Inject({MouseInput(MOUSEEVENTF_LEFTDOWN), MouseInput(MOUSEEVENTF_XDOWN, 0, 0, XBUTTON1),
                MouseInput(MOUSEEVENTF_RIGHTDOWN), MouseInput(MOUSEEVENTF_RIGHTUP)},
               4);
    ASSERT_EQ(pressed.size(), 4u) << ending.name;

    ending.end();
    // Sent by the listener thread, through the callback that was told of the presses.
    std::vector<InputEvent> released;
    WaitFor([&] {
      for (const InputEvent& e : TakeMouseRecords()) released.push_back(e);
      return released.size() >= 2;
    });
    tindrel_test::PumpFor(30);
    for (const InputEvent& e : TakeMouseRecords()) released.push_back(e);
    EXPECT_EQ(TakeOtherPackets(), 0u) << ending.name;
    ASSERT_EQ(released.size(), 2u) << ending.name << ": left and the first extra button, not right";
    EXPECT_EQ(released[0].flags, static_cast<uint32_t>(MOUSEEVENTF_LEFTUP)) << ending.name;
    EXPECT_EQ(released[0].mouse_data, 0) << ending.name;
    EXPECT_EQ(released[1].flags, static_cast<uint32_t>(MOUSEEVENTF_XUP)) << ending.name;
    EXPECT_EQ(released[1].mouse_data, XBUTTON1) << ending.name;
    for (const InputEvent& e : released) {
      EXPECT_EQ(e.x, 0) << ending.name;
      EXPECT_EQ(e.y, 0) << ending.name;
      EXPECT_EQ(e.video_width, 640) << ending.name;
    }

    // The user lets go later: the host hears nothing more.
    g_api.SetWindowActive(false);
    // After the ending, the user's real releases must produce nothing; Inject with 0 expected
    // returns whatever arrived.
    EXPECT_TRUE(Inject({MouseInput(MOUSEEVENTF_LEFTUP), MouseInput(MOUSEEVENTF_XUP, 0, 0, XBUTTON1)}, 0).empty())
        << ending.name;
    ending.resume();
    TakeOtherPackets();
  }
}

// WM_INPUT messages received by the host's own raw-input window. CountRawInput runs on the thread
// that made the window, which is the test thread.
LONG g_own_raw_inputs = 0;

LRESULT CALLBACK CountRawInput(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INPUT) ++g_own_raw_inputs;
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

// Asks first for the count and then for the entries, and returns the registration for usage page
// 1, usage 2 (the generic mouse); returns false if the process has none.
bool ReadMouseRegistration(RAWINPUTDEVICE* mouse) {
  UINT count = 0;
  ::GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE));
  std::vector<RAWINPUTDEVICE> devices(count);
  UINT got = count == 0 ? 0 : ::GetRegisteredRawInputDevices(devices.data(), &count, sizeof(RAWINPUTDEVICE));
  for (UINT i = 0; i < got && i < devices.size(); ++i) {
    if (devices[i].usUsagePage == 0x01 && devices[i].usUsage == 0x02) {
      *mouse = devices[i];
      return true;
    }
  }
  return false;
}

// While it listens, the listener takes over the process's single mouse registration. When it
// stops, it must hand back the host's own registration, flags included; if there was none before,
// none may remain.
TEST_F(RawMouse, HostsOwnRegistrationIsHandedBack) {
  // The host's own window for raw mouse input (hidden: a message-only one would do as well).
  WNDCLASSEXW wc = {};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &CountRawInput;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TindrelTestRawHost";
  ::RegisterClassExW(&wc);
  HWND own = ::CreateWindowExW(0, wc.lpszClassName, L"raw", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr,
                               wc.hInstance, nullptr);
  ASSERT_NE(own, nullptr);

  struct Case {
    const char* name;
    DWORD host_flags;  // 0: the host registered nothing
  };
  const Case cases[] = {
      {"the host's registration", RIDEV_INPUTSINK},
      {"the host's registration with device notices", RIDEV_INPUTSINK | RIDEV_DEVNOTIFY},
      {"no registration", 0},
  };
  // The suite's listener is stopped first, so that each case registers the host's mouse before a
  // listener starts.
  StopAndWait();
  for (const Case& c : cases) {
    RAWINPUTDEVICE host_mouse = {0x01, 0x02, c.host_flags, own};
    // RIDEV_REMOVE with a null target clears any registration, for the case with none.
    if (c.host_flags == 0) host_mouse = {0x01, 0x02, RIDEV_REMOVE, nullptr};
    ::RegisterRawInputDevices(&host_mouse, 1, sizeof(host_mouse));

    Listen();
    RAWINPUTDEVICE now = {};
    ASSERT_TRUE(ReadMouseRegistration(&now)) << c.name;
    EXPECT_NE(now.hwndTarget, own) << c.name << ": the listener takes the mouse while it listens";

    StopAndWait();
    const bool registered = ReadMouseRegistration(&now);
    if (c.host_flags == 0) {
      EXPECT_FALSE(registered) << c.name << ": a registration is left for a destroyed window";
      continue;
    }
    ASSERT_TRUE(registered) << c.name;
    EXPECT_EQ(now.hwndTarget, own) << c.name;
    EXPECT_EQ(now.dwFlags, c.host_flags) << c.name;
    g_own_raw_inputs = 0;
    INPUT move = MouseInput(MOUSEEVENTF_MOVE, 1, 1);
    ::SendInput(1, &move, sizeof(move));
    EXPECT_TRUE(WaitFor([] { return g_own_raw_inputs > 0; })) << c.name << ": the host gets no raw mouse input";
  }

  // Clears the host's registration, destroys its window and restarts the suite's listener for the
  // tests that follow.
  RAWINPUTDEVICE remove = {0x01, 0x02, RIDEV_REMOVE, nullptr};
  ::RegisterRawInputDevices(&remove, 1, sizeof(remove));
  ::DestroyWindow(own);
  Listen();
}

// While inactive, nothing reaches the host, not even empty motion. Once activated, the first
// motion goes out without waiting for the throttle interval.
TEST_F(RawMouse, NothingWhileTheHostIsInactive) {
  g_api.SetWindowActive(false);
  tindrel_test::PumpFor(20);
  std::vector<INPUT> inputs = {MouseInput(MOUSEEVENTF_MOVE, 6, 3), MouseInput(MOUSEEVENTF_LEFTDOWN),
                               MouseInput(MOUSEEVENTF_LEFTUP),
                               MouseInput(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(-120))};
  ASSERT_EQ(::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)), inputs.size());
  tindrel_test::PumpFor(100);
  EXPECT_TRUE(TakeMouseRecords(true).empty());

  g_api.SetWindowActive(true);
  TakeEvents();  // the keyboard reset
  std::vector<InputEvent> records = Inject({MouseInput(MOUSEEVENTF_MOVE, 6, 3)}, 1);
  ASSERT_EQ(records.size(), 1u) << "the first motion after activation goes out at once";
  EXPECT_EQ(records[0].x, 6);
  EXPECT_EQ(records[0].y, 3);
}

TEST_F(RawMouse, MouseFollowsTheNewestOfQuicklyReplacedListeners) {
  // Raw-input registration is process-wide and the last one wins: a replaced listener that is
  // still starting up must not take the mouse away from the one that replaced it.
  for (int i = 0; i < 8; ++i) g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
  // Follows eight StartListening calls in a row, so several replaced listeners may still be
  // starting when these settings arrive.
  g_api.SetVideoPosition(100, 50, 640, 360);
  g_api.UseMouseRelativeMode(true);
  g_api.SetWindowActive(true);
  TakeEvents();
  // Until the newest listener polls, injected motion has nowhere to go: keep moving.
  bool arrived = WaitFor([] {
    INPUT move = MouseInput(MOUSEEVENTF_MOVE, 2, 1);
    ::SendInput(1, &move, sizeof(move));
    tindrel_test::PumpFor(20);
    for (const InputEvent& e : TakeMouseRecords()) {
      // 2, 1 is the injected motion; empty reports and other records do not end the wait.
      if (e.x == 2 && e.y == 1) return true;
    }
    return false;
  }, 5000);
  EXPECT_TRUE(arrived) << "the mouse stayed with a replaced listener";
}

// ---- Game controllers through SDL2's virtual joysticks ------------------------------------------------
// The test drives virtual pads through the very SDL2 module that tindrel loaded; the listener sees
// their events on its own thread. Controller messages flow without SetWindowActive.

struct SdlTestApi {
  // Functions of the SDL2 module that the listener loaded, resolved by name at run time so the
  // test drives that same SDL2 instance. decltype keeps each pointer's type equal to the
  // declaration in SDL.h.
  decltype(&::SDL_JoystickAttachVirtual) AttachVirtual = nullptr;
  decltype(&::SDL_JoystickDetachVirtual) DetachVirtual = nullptr;
  decltype(&::SDL_JoystickSetVirtualAxis) SetVirtualAxis = nullptr;
  decltype(&::SDL_JoystickSetVirtualButton) SetVirtualButton = nullptr;
  decltype(&::SDL_JoystickSetVirtualHat) SetVirtualHat = nullptr;
  decltype(&::SDL_JoystickOpen) Open = nullptr;
  decltype(&::SDL_JoystickClose) Close = nullptr;
  decltype(&::SDL_PushEvent) PushEvent = nullptr;
};

// Like Resolve, but for any module, with the slot last and no message on failure; SetUp skips the
// tests when Open is missing.
template <typename Fn>
bool ResolveFrom(HMODULE module, const char* name, Fn* slot) {
  *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  return *slot != nullptr;
}

// Reads the six integer fields at tags 0 to 5, in the order the payload holds them.
input::JoystickEvent DecodeJoystickEvent(const std::vector<char>& payload) {
  input::JoystickEvent e;
  qov::JceFieldReader reader(payload.data(), payload.size());
  reader.readInt32(e.instance_id, 0, true);
  reader.readInt32(e.kind, 1, true);
  reader.readInt32(e.code, 2, true);
  reader.readInt32(e.value, 3, true);
  reader.readInt32(e.x, 4, true);
  reader.readInt32(e.y, 5, true);
  return e;
}

// The bytes of an integer field of 0..127 at a tag below 15: a zero is a head alone.
std::vector<unsigned char> SmallIntField(int tag, int32_t value) {
  // For example, tag 3 with value 5 gives 0x30, 0x05, and tag 2 with value 0 gives the single byte
  // 0x2C.
  const unsigned char head = static_cast<unsigned char>(tag << 4);
  if (value == 0) return {static_cast<unsigned char>(head | 0x0C)};
  return {head, static_cast<unsigned char>(value)};
}

// The payload of a device-removed message is this field alone, as Detach checks.
std::vector<unsigned char> IdField(int32_t id) {
  return SmallIntField(0, id);
}

// Converts for comparison with the unsigned byte vectors built above; char may be signed, and then
// bytes above 0x7F would not compare equal.
std::vector<unsigned char> Unsigned(const std::vector<char>& in) {
  return std::vector<unsigned char>(in.begin(), in.end());
}

// Every test shares one listener whose joystick callback is RecordJoystick. Pads are driven
// through the SDL2 functions in sdl_ and removed again before each test ends.
class Controllers : public ::testing::Test {
 protected:
  // A fresh listener: SDL2 is loaded anew, so the first pad gets instance id 0.
  static void SetUpTestSuite() {
    g_api.StopListening();
    tindrel_test::PumpFor(100);
    // Listen's assertions end only Listen; when they fail, sdl_ stays incomplete and SetUp skips
    // the tests.
    Listen();
  }

  // Starts a listener and finds the SDL2 module it has loaded.
  static void Listen() {
    LogTail log(L"tindrel.log");
    log.Mark();
    g_api.StartListening(g_host, &RecordPacket, &RecordJoystick);
    ASSERT_TRUE(log.WaitFor("initialize joystick success.", 1, 10000));
    // Found by module name, so these are the functions of the SDL2 instance the listener loaded
    // and polls.
    HMODULE sdl = ::GetModuleHandleW(L"sdl2.dll");
    ASSERT_NE(sdl, nullptr);
    bool complete = ResolveFrom(sdl, "SDL_JoystickAttachVirtual", &sdl_.AttachVirtual) &&
                    ResolveFrom(sdl, "SDL_JoystickDetachVirtual", &sdl_.DetachVirtual) &&
                    ResolveFrom(sdl, "SDL_JoystickSetVirtualAxis", &sdl_.SetVirtualAxis) &&
                    ResolveFrom(sdl, "SDL_JoystickSetVirtualButton", &sdl_.SetVirtualButton) &&
                    ResolveFrom(sdl, "SDL_JoystickSetVirtualHat", &sdl_.SetVirtualHat) &&
                    ResolveFrom(sdl, "SDL_JoystickOpen", &sdl_.Open) &&
                    ResolveFrom(sdl, "SDL_JoystickClose", &sdl_.Close) &&
                    ResolveFrom(sdl, "SDL_PushEvent", &sdl_.PushEvent);
    ASSERT_TRUE(complete);
  }

  static void TearDownTestSuite() {
    g_api.StopListening();
    tindrel_test::PumpFor(50);
    TakeJoystickMessages();
    TakeEvents();
  }

  // Tests are skipped when the virtual joystick functions could not be resolved. Otherwise each
  // test starts with no pending controller messages and a fresh log mark.
  void SetUp() override {
    if (sdl_.Open == nullptr) GTEST_SKIP() << "SDL2's virtual joystick functions are missing";
    TakeJoystickMessages();
    log_.Mark();
  }

  // Waits for `count` messages and takes them all.
  static std::vector<JoystickMessage> Expect(size_t count) {
    // Waits up to 3 s for at least count messages, then takes everything, so an extra message
    // fails the size check instead of leaking into the next step.
    EXPECT_TRUE(WaitFor([&] { return JoystickMessageCount() >= count; }, 3000))
        << "got " << JoystickMessageCount() << " of " << count << " controller messages";
    std::vector<JoystickMessage> messages = TakeJoystickMessages();
    EXPECT_EQ(messages.size(), count);
    return messages;
  }

  // Takes whatever comes until nothing has come for a while (the device-added message is followed
  // by each axis's starting value).
  static std::vector<JoystickMessage> Settle() {
    // Ends after five pumps of 10 ms in a row with no new message, about 50 ms of quiet; any
    // arrival resets the quiet count.
    size_t seen = JoystickMessageCount();
    for (int quiet = 0; quiet < 5;) {
      tindrel_test::PumpFor(10);
      size_t now = JoystickMessageCount();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    return TakeJoystickMessages();
  }

  // Attaches a pad, checks the device-added message and opens the pad on this thread, too.
  SDL_Joystick* Attach(int axes, int buttons, int hats, int* device, int32_t* id) {
    *device = sdl_.AttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, axes, buttons, hats);
    EXPECT_GE(*device, 0);
    // Waits for the first message before settling, since the listener takes time to see the new
    // pad.
    EXPECT_TRUE(WaitFor([] { return JoystickMessageCount() > 0; }, 3000));
    std::vector<JoystickMessage> added = Settle();
    if (added.empty()) return nullptr;
    EXPECT_EQ(added[0].kind, input::kDeviceAddedEvent);
    input::JoystickDeviceInfo info;
    qov::JceFieldReader reader(added[0].payload.data(), added[0].payload.size());
    reader.readInt32(info.instance_id, 0, true);
    reader.readInt32(info.num_axes, 1, true);
    reader.readInt32(info.num_balls, 2, true);
    reader.readInt32(info.num_hats, 3, true);
    reader.readInt32(info.num_buttons, 4, true);
    EXPECT_EQ(info.num_axes, axes);
    EXPECT_EQ(info.num_balls, 0);
    EXPECT_EQ(info.num_hats, hats);
    EXPECT_EQ(info.num_buttons, buttons);
    *id = info.instance_id;
    // Builds the exact payload the device-added message must have: five small fields at tags 0 to
    // 4, where a 0 takes one byte and other values take two.
    std::vector<unsigned char> expected;
    const int32_t fields[] = {info.instance_id, axes, 0, hats, buttons};
    for (int tag = 0; tag < 5; ++tag) {
      for (unsigned char b : SmallIntField(tag, fields[tag])) expected.push_back(b);
    }
    EXPECT_EQ(Unsigned(added[0].payload), expected);
    // Opened on this thread as well, because SDL's virtual setters work on an opened SDL_Joystick.
    SDL_Joystick* pad = sdl_.Open(*device);
    EXPECT_NE(pad, nullptr);
    return pad;
  }

  // Closes this thread's handle, detaches the pad and checks the device-removed message. SDL2
  // re-centres a removed pad's axes first, which the listener reports like any motion.
  void Detach(SDL_Joystick* pad, int device, int32_t id) {
    sdl_.Close(pad);
    ASSERT_EQ(sdl_.DetachVirtual(device), 0);
    std::vector<JoystickMessage> messages;
    // Collects messages until the removal arrives. The re-centring moves before it are allowed, as
    // stick or trigger messages.
    EXPECT_TRUE(WaitFor([&] {
      for (JoystickMessage& m : TakeJoystickMessages()) messages.push_back(std::move(m));
      return !messages.empty() && messages.back().kind == input::kDeviceRemovedEvent;
    }, 3000));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back().kind, input::kDeviceRemovedEvent);
    EXPECT_EQ(Unsigned(messages.back().payload), IdField(id));
    for (size_t i = 0; i + 1 < messages.size(); ++i) {
      EXPECT_TRUE(messages[i].kind == input::kStickEvent || messages[i].kind == input::kTriggerEvent)
          << "before the removal: kind " << messages[i].kind;
    }
  }

  // One expected message: the kind, both as the callback argument and inside the payload, then
  // code, value and stick position.
  struct Control {
    int kind, code, value, x, y;
  };

  // Checks the count first, then each message in order: it decodes the payload and also compares
  // the callback's kind with the decoded kind.
  static void ExpectControls(const std::vector<JoystickMessage>& messages, int32_t id,
                             const std::vector<Control>& expected, const std::string& what) {
    ASSERT_EQ(messages.size(), expected.size()) << what;
    for (size_t i = 0; i < expected.size(); ++i) {
      const Control& c = expected[i];
      input::JoystickEvent e = DecodeJoystickEvent(messages[i].payload);
      EXPECT_EQ(messages[i].kind, c.kind) << what << " #" << i;
      EXPECT_EQ(e.instance_id, id) << what << " #" << i;
      EXPECT_EQ(e.kind, c.kind) << what << " #" << i;
      EXPECT_EQ(e.code, c.code) << what << " #" << i;
      EXPECT_EQ(e.value, c.value) << what << " #" << i;
      EXPECT_EQ(e.x, c.x) << what << " #" << i;
      EXPECT_EQ(e.y, c.y) << what << " #" << i;
    }
  }

  // Presses and releases every button; returns the press message of each.
  std::vector<JoystickMessage> PressEveryButton(SDL_Joystick* pad, int32_t id, const std::vector<Control>& layout) {
    // Presses and releases button i in turn, waiting for one message each time; the release must
    // be the press's message with value 0. An empty press result is kept as an empty message, so
    // indexes stay aligned with buttons.
    std::vector<JoystickMessage> presses;
    for (size_t button = 0; button < layout.size(); ++button) {
      const Control& pressed = layout[button];
      Control released = pressed;
      released.value = 0;
      const std::string name = "button " + std::to_string(button);
      sdl_.SetVirtualButton(pad, static_cast<int>(button), 1);
      std::vector<JoystickMessage> down = Expect(1);
      ExpectControls(down, id, {pressed}, name + " down");
      sdl_.SetVirtualButton(pad, static_cast<int>(button), 0);
      ExpectControls(Expect(1), id, {released}, name + " up");
      presses.push_back(down.empty() ? JoystickMessage{} : down[0]);
    }
    return presses;
  }

  static SdlTestApi sdl_;
  LogTail log_{L"tindrel.log"};
};

SdlTestApi Controllers::sdl_;

TEST_F(Controllers, PadWithFourAxes) {
  int device = -1;
  int32_t id = -1;
  SDL_Joystick* pad = Attach(4, 11, 1, &device, &id);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(id, 0) << "the first pad since SDL2 was loaded";

  using namespace input;
  // What each of the 11 button indices reports on this four-axis pad: buttons 6 and 7 come out as
  // triggers with value 255, and button 10 as kUnmapped.
  const std::vector<Control> layout = {
      {kButtonEvent, kButtonY, 1, 0, 0},       {kButtonEvent, kButtonB, 1, 0, 0},
      {kButtonEvent, kButtonA, 1, 0, 0},       {kButtonEvent, kButtonX, 1, 0, 0},
      {kShoulderEvent, kLeftShoulder, 1, 0, 0}, {kShoulderEvent, kRightShoulder, 1, 0, 0},
      {kTriggerEvent, kLeftTrigger, 255, 0, 0}, {kTriggerEvent, kRightTrigger, 255, 0, 0},
      {kButtonEvent, kButtonStart, 1, 0, 0},   {kButtonEvent, kButtonBack, 1, 0, 0},
      {kButtonEvent, kUnmapped, 1, 0, 0},
  };
  std::vector<JoystickMessage> presses = PressEveryButton(pad, id, layout);
  ASSERT_EQ(presses.size(), layout.size());
  std::vector<unsigned char> left_trigger = IdField(id);
  for (unsigned char b : {0x10, 0x03, 0x20, 0x09, 0x31, 0x00, 0xFF, 0x4C, 0x5C}) left_trigger.push_back(b);
  EXPECT_EQ(Unsigned(presses[6].payload), left_trigger) << "left trigger pressed";
  // The layout is asked once per event, and again for buttons 0, 2, 3, 6 and 7.
  EXPECT_EQ(log_.Count("] axes:4"), 2u * (5 * 2 + 6 * 1));
  // That makes 32 lines: one for each of the 22 presses and releases, plus one more for each press
  // and release of the five buttons named. Each line must come from the window's source file.
  for (const std::string& line : log_.Lines("] axes:4")) {
    EXPECT_NE(line.find(":INFO:tindrel_window.cc("), std::string::npos) << line;
  }

  // Every stick motion reports both sticks, the left one first, y pointing up.
  sdl_.SetVirtualAxis(pad, 1, -32768);
  // Axis 1 at -32768 (fully up) becomes a left y of 32767, and axis 3 at 32767 becomes a right y
  // of -32767. The sign flips, and both results stay within ±32767.
  ExpectControls(Expect(2), id, {{kStickEvent, kLeftStick, 0, 0, 32767}, {kStickEvent, kRightStick, 0, 0, 0}},
                 "left stick fully up");
  sdl_.SetVirtualAxis(pad, 3, 32767);
  ExpectControls(Expect(2), id, {{kStickEvent, kLeftStick, 0, 0, 32767}, {kStickEvent, kRightStick, 0, 0, -32767}},
                 "right stick fully down");
  sdl_.SetVirtualAxis(pad, 0, -1234);
  ExpectControls(Expect(2), id,
                 {{kStickEvent, kLeftStick, 0, -1234, 32767}, {kStickEvent, kRightStick, 0, 0, -32767}},
                 "left stick left");

  const struct {
    Uint8 hat;
    int dpad;
  } hats[] = {{SDL_HAT_RIGHTUP, 9}, {SDL_HAT_LEFTDOWN, 6}, {SDL_HAT_UP, 1}, {SDL_HAT_CENTERED, 0}};
  for (const auto& h : hats) {
    sdl_.SetVirtualHat(pad, 0, h.hat);
    ExpectControls(Expect(1), id, {{kDpadEvent, kDpad, h.dpad, 0, 0}}, "hat " + std::to_string(h.hat));
  }

  Detach(pad, device, id);
}

// A pad with six axes: axes 4 and 5 act as the triggers and axes 2 and 3 as the right stick.
TEST_F(Controllers, PadWithSixAxes) {
  int device = -1;
  int32_t id = -1;
  SDL_Joystick* pad = Attach(6, 15, 1, &device, &id);
  ASSERT_NE(pad, nullptr);

  using namespace input;
  // The triggers start at -32768.
  const struct {
    int axis;
    Sint16 value;
    Control expected;
  } triggers[] = {
      {4, 0, {kTriggerEvent, kLeftTrigger, 127, 0, 0}},
      {5, 32767, {kTriggerEvent, kRightTrigger, 255, 0, 0}},
      {4, -32768, {kTriggerEvent, kLeftTrigger, 0, 0, 0}},
  };
  // The whole axis range maps onto 0..255 for triggers: -32768 gives 0, 0 gives 127 and 32767
  // gives 255.
  for (const auto& t : triggers) {
    sdl_.SetVirtualAxis(pad, t.axis, t.value);
    ExpectControls(Expect(1), id, {t.expected}, "trigger axis " + std::to_string(t.axis));
  }
  // The left stick stays at 0, 0 because its axes never moved.
  sdl_.SetVirtualAxis(pad, 2, 1000);
  ExpectControls(Expect(2), id, {{kStickEvent, kLeftStick, 0, 0, 0}, {kStickEvent, kRightStick, 0, 1000, 0}},
                 "right stick right");
  sdl_.SetVirtualAxis(pad, 3, -32768);
  ExpectControls(Expect(2), id, {{kStickEvent, kLeftStick, 0, 0, 0}, {kStickEvent, kRightStick, 0, 1000, 32767}},
                 "right stick fully up");

  std::vector<Control> layout = {
      {kButtonEvent, kButtonA, 1, 0, 0},       {kButtonEvent, kButtonB, 1, 0, 0},
      {kButtonEvent, kButtonX, 1, 0, 0},       {kButtonEvent, kButtonY, 1, 0, 0},
      {kShoulderEvent, kLeftShoulder, 1, 0, 0}, {kShoulderEvent, kRightShoulder, 1, 0, 0},
      {kButtonEvent, kButtonBack, 1, 0, 0},    {kButtonEvent, kButtonStart, 1, 0, 0},
  };
  while (layout.size() < 15) layout.push_back({kButtonEvent, kUnmapped, 1, 0, 0});
  // Buttons 8 to 14 have no mapping on this pad.
  log_.Mark();
  std::vector<JoystickMessage> presses = PressEveryButton(pad, id, layout);
  ASSERT_EQ(presses.size(), layout.size());
  std::vector<unsigned char> button_12 = IdField(id);
  for (unsigned char b : {0x1C, 0x20, 0xFF, 0x30, 0x01, 0x4C, 0x5C}) button_12.push_back(b);
  EXPECT_EQ(Unsigned(presses[12].payload), button_12) << "button 12, unmapped";
  // 2 * (5 * 2 + 10 * 1) = 40 lines: 30 presses and releases, plus 10 for the five buttons named
  // above.
  EXPECT_EQ(log_.Count("] axes:6"), 2u * (5 * 2 + 10 * 1));

  Detach(pad, device, id);
}

// With only three axes, the right stick's y, which has no axis, is reported as -32768 rather than
// 0.
TEST_F(Controllers, PadWithThreeAxesHasARightStickWithoutY) {
  int device = -1;
  int32_t id = -1;
  SDL_Joystick* pad = Attach(3, 2, 0, &device, &id);
  ASSERT_NE(pad, nullptr);
  using namespace input;
  // Axis 2 moves the right stick's x to 500; the left stick stays at 0, 0.
  sdl_.SetVirtualAxis(pad, 2, 500);
  ExpectControls(Expect(2), id, {{kStickEvent, kLeftStick, 0, 0, 0}, {kStickEvent, kRightStick, 0, 500, -32768}},
                 "third axis");
  Detach(pad, device, id);
}

TEST_F(Controllers, PadHeldWhenTheListenerEndsIsRemoved) {
  // The listener's end unloads SDL2 and its virtual pads with it: each case listens anew.
  const struct {
    const char* name;
    std::function<void()> end;
  } endings[] = {
      {"listening stopped", [] { g_api.StopListening(); }},
      {"listener replaced", [] { g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick); }},
  };
  for (const auto& ending : endings) {
    int device = -1;
    int32_t id = -1;
    SDL_Joystick* pad = Attach(4, 4, 1, &device, &id);
    ASSERT_NE(pad, nullptr) << ending.name;
    sdl_.SetVirtualButton(pad, 0, 1);
    ExpectControls(Expect(1), id, {{input::kButtonEvent, input::kButtonY, 1, 0, 0}}, ending.name);
    sdl_.SetVirtualHat(pad, 0, SDL_HAT_UP);
    ExpectControls(Expect(1), id, {{input::kDpadEvent, input::kDpad, 1, 0, 0}}, ending.name);

    LogTail log(L"tindrel.log");
    log.Mark();
    // The removal comes after the listener has ended, for the pad the host was still holding.
    ending.end();
    EXPECT_TRUE(log.WaitFor("exit message loop", 1, 10000)) << ending.name;
    std::vector<JoystickMessage> removed = Expect(1);
    ASSERT_EQ(removed.size(), 1u) << ending.name;
    EXPECT_EQ(removed[0].kind, input::kDeviceRemovedEvent) << ending.name;
    EXPECT_EQ(Unsigned(removed[0].payload), IdField(id)) << ending.name;

    // Each case ends with a fresh listener whose joystick callback records, ready for the next
    // case and the next test.
    g_api.StopListening();
    tindrel_test::PumpFor(100);
    TakeJoystickMessages();
    Listen();
  }
}

// Events are pushed straight into SDL2's queue for a joystick id that does not exist. Each is
// logged with its values, five lookups of 4242 fail, the added event for device index 77 fails to
// open, and nothing is sent to the host.
TEST_F(Controllers, UnknownJoysticksAreLoggedAndNothingIsSent) {
  auto push = [](Uint32 type, SDL_JoystickID which) {
    SDL_Event event;
    std::memset(&event, 0, sizeof(event));
    event.type = type;
    switch (type) {
      case SDL_JOYAXISMOTION: event.jaxis.which = which; event.jaxis.axis = 1; event.jaxis.value = -5; break;
      case SDL_JOYBALLMOTION: event.jball.which = which; break;
      case SDL_JOYHATMOTION: event.jhat.which = which; event.jhat.value = SDL_HAT_UP; break;
      case SDL_JOYBUTTONDOWN:
      case SDL_JOYBUTTONUP: event.jbutton.which = which; event.jbutton.button = 3; break;
      default: event.jdevice.which = which; break;
    }
    EXPECT_EQ(sdl_.PushEvent(&event), 1);
  };
  push(SDL_JOYAXISMOTION, 4242);
  push(SDL_JOYBALLMOTION, 4242);
  push(SDL_JOYHATMOTION, 4242);
  push(SDL_JOYBUTTONDOWN, 4242);
  push(SDL_JOYBUTTONUP, 4242);
  push(SDL_JOYDEVICEREMOVED, 4242);
  push(SDL_JOYDEVICEADDED, 77);  // no such device index
  ASSERT_TRUE(log_.WaitFor("Couldn't open joystick:", 1, 3000)) << log_.Read();
  tindrel_test::PumpFor(20);
  EXPECT_EQ(log_.Count("Couldn't find joystick :4242"), 5u) << log_.Read();
  EXPECT_EQ(log_.Count("Joystick 4242 axis 1 value: -5"), 1u);
  EXPECT_EQ(log_.Count("Joystick 4242 hat 0 value: 1"), 1u);
  EXPECT_EQ(log_.Count("Joystick 4242 button 3 down"), 1u);
  EXPECT_EQ(log_.Count("Joystick 4242 button 3 up"), 1u);
  EXPECT_EQ(log_.Count("Joystick device removed:4242"), 1u);
  EXPECT_EQ(log_.Count("Joystick device added:77"), 1u);
  std::vector<std::string> open_failed = log_.Lines("Couldn't open joystick:");
  ASSERT_EQ(open_failed.size(), 1u);
  // The line must run past the 23 characters of "Couldn't open joystick:", so SDL2's error text
  // follows that prefix.
  EXPECT_GT(open_failed[0].size(), open_failed[0].find("Couldn't open joystick:") + 23)
      << "SDL2's reason follows: " << open_failed[0];
  EXPECT_EQ(log_.Count("] axes:"), 0u);
  EXPECT_TRUE(TakeJoystickMessages().empty());
  // Log tooling finds the listener's lines by its source name.
  for (const char* text : {"Couldn't find joystick :", "Couldn't open joystick:"}) {
    for (const std::string& line : log_.Lines(text)) {
      EXPECT_NE(line.find(":ERROR:tindrel_window.cc("), std::string::npos) << line;
    }
  }
}

// Stops listening from inside the first left-stick message it gets.
std::atomic<bool> g_stop_on_left_stick{false};

// Records first, so the left-stick message itself is kept. Then, for the first left-stick message
// while the flag is set, it stops listening from inside the callback; clearing the flag first
// keeps a later call from stopping again.
void __cdecl StopOnLeftStick(int kind, const char* data, int length) {
  RecordJoystick(kind, data, length);
  if (kind != input::kStickEvent || !g_stop_on_left_stick.load()) return;
  if (DecodeJoystickEvent(std::vector<char>(data, data + length)).code != input::kLeftStick) return;
  g_stop_on_left_stick = false;
  g_api.StopListening();
}

TEST_F(Controllers, NoSecondStickOnceTheFirstOneStoppedTheListener) {
  // A stick motion reports the left stick, then the right one; the host stops listening inside
  // the first. The right stick is news from a stopped listener: only the pad's removal follows.
  g_api.StopListening();
  tindrel_test::PumpFor(100);
  TakeJoystickMessages();
  LogTail log(L"tindrel.log");
  log.Mark();
  g_api.StartListening(g_host, &RecordPacket, &StopOnLeftStick);
  ASSERT_TRUE(log.WaitFor("initialize joystick success.", 1, 10000));
  int device = -1;
  int32_t id = -1;
  SDL_Joystick* pad = Attach(6, 4, 0, &device, &id);
  ASSERT_NE(pad, nullptr);
  g_stop_on_left_stick = true;
  // Axis 2 on a six-axis pad moves the right stick, but every stick motion reports the left stick
  // first.
  sdl_.SetVirtualAxis(pad, 2, 1000);
  ASSERT_TRUE(log.WaitFor("exit message loop", 1, 10000));
  tindrel_test::PumpFor(50);
  std::vector<JoystickMessage> messages = TakeJoystickMessages();
  // Two messages: the left stick, then the pad's removal when the stopped listener ends.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].kind, input::kStickEvent);
  EXPECT_EQ(DecodeJoystickEvent(messages[0].payload).code, input::kLeftStick);
  EXPECT_EQ(messages[1].kind, input::kDeviceRemovedEvent) << "the right stick came after the stop";
  // The listener's end unloaded SDL2, and the pad with it.
  g_stop_on_left_stick = false;
  Listen();
}

// ---- SDL2 failures (run from the folders with no or a stand-in "sdl2.dll") ----------------------------

TEST(SdlFailure, ListenerWithoutSdlStillWorksAndEnds) {
  // The mark is set once for both rounds, so counts accumulate and round 2 waits for the second
  // occurrence of each line.
  LogTail log(L"tindrel.log");
  log.Mark();
  int threads = tindrel_test::ThreadCount();

  // Each round starts a listener, checks the scenario's SDL2 failure line, checks that the
  // keyboard side still works, then stops and checks that the thread count drops back.
  for (int round = 1; round <= 2; ++round) {
    // The first call of the process: the manager and its log come into being here.
    g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
    if (g_scenario == "none") {
      // 126 is the Windows error code for a module that was not found.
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
    // Nine reset packets: activation works with no SDL2 at all.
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

TEST(SdlFailure, MouseWithoutSdlAddsUpAndIsReleased) {
  // Without SDL2 the listener waits for its messages: held-back motion and button releases must
  // still go out when nothing else comes.
  int saved_acceleration[3] = {};
  ::SystemParametersInfoW(SPI_GETMOUSE, 0, saved_acceleration, 0);
  int off[3] = {0, 0, 0};
  ::SystemParametersInfoW(SPI_SETMOUSE, 0, off, 0);
  LogTail log(L"tindrel.log");
  log.Mark();
  POINT saved_cursor;
  ::GetCursorPos(&saved_cursor);
  ::SetCursorPos(900, 700);  // clicks land on the bare desktop
  g_api.StartListening(g_host, &RecordPacket, &IgnoreJoystick);
  ASSERT_TRUE(log.WaitFor("enter message loop"));
  tindrel_test::PumpFor(300);  // the listener gives up on SDL2 and waits for messages
  g_api.UseMouseRelativeMode(true);
  g_api.SetWindowActive(true);
  TakeEvents();

  auto mouse_records = [] {
    std::vector<InputEvent> records;
    for (const InputEvent& e : TakeEvents()) {
      if (e.category == input::kDeviceInput && e.device_type == input::kMouse && !IsEmptyMotion(e)) {
        records.push_back(e);
      }
    }
    return records;
  };
  // Eight moves of 5 must total 40, however the listener holds back and combines them.
  std::vector<INPUT> burst(8, MouseInput(MOUSEEVENTF_MOVE, 5, 0));
  ASSERT_EQ(::SendInput(static_cast<UINT>(burst.size()), burst.data(), sizeof(INPUT)), burst.size());
  int32_t sum = 0;
  WaitFor([&] {
    for (const InputEvent& e : mouse_records()) sum += e.x;
    return sum >= 40;
  });
  EXPECT_EQ(sum, 40) << "motion held back without a poll loop";

  INPUT press = MouseInput(MOUSEEVENTF_LEFTDOWN);
  ASSERT_EQ(::SendInput(1, &press, sizeof(press)), 1u);
  std::vector<InputEvent> records;
  ASSERT_TRUE(WaitFor([&] {
    for (const InputEvent& e : mouse_records()) records.push_back(e);
    return !records.empty();
  }));
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_LEFTDOWN));
  // Deactivating with the left button still down must release it for the host, even though nothing
  // else arrives to wake the listener.
  g_api.SetWindowActive(false);
  records.clear();
  EXPECT_TRUE(WaitFor([&] {
    for (const InputEvent& e : mouse_records()) records.push_back(e);
    return !records.empty();
  })) << "the button the host holds was not released";
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].flags, static_cast<uint32_t>(MOUSEEVENTF_LEFTUP));

  // Releases the real button, so the desktop is not left with it down.
  INPUT release = MouseInput(MOUSEEVENTF_LEFTUP);
  ::SendInput(1, &release, sizeof(release));
  g_api.StopListening();
  EXPECT_TRUE(log.WaitFor("exit message loop"));
  ::SystemParametersInfoW(SPI_SETMOUSE, 0, saved_acceleration, 0);
  ::SetCursorPos(saved_cursor.x, saved_cursor.y);
  TakeEvents();
}

}  // namespace

// InitGoogleTest removes the flags it knows from argv, so the loop below sees only the program's
// own arguments, such as --sdl=.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--sdl=", 0) == 0) g_scenario = arg.substr(6);
  }
  // Applies only when no filter was given: the real-SDL folder runs everything except SdlFailure,
  // and the other folders run only SdlFailure and Exports.
  if (::testing::GTEST_FLAG(filter) == "*") {
    ::testing::GTEST_FLAG(filter) = g_scenario == "real" ? "-SdlFailure.*" : "SdlFailure.*:Exports.*";
  }

  std::wstring dll = tindrel_test::ExeFolder() + L"tindrel.dll";
  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR adds the library's own folder to the search for its
  // dependencies, alongside the default directories.
  g_tindrel = ::LoadLibraryExW(dll.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (g_tindrel == nullptr) {
    std::fprintf(stderr, "cannot load %ls: %lu\n", dll.c_str(), ::GetLastError());
    return 2;
  }
  // Bitwise & rather than &&, so every Resolve runs and each missing export is reported, not only
  // the first.
  bool complete = Resolve(&g_api.InitInput, "InitInput") & Resolve(&g_api.UnInitInput, "UnInitInput") &
                  Resolve(&g_api.StartListening, "StartListening") & Resolve(&g_api.StopListening, "StopListening") &
                  Resolve(&g_api.SetWindowActive, "SetWindowActive") &
                  Resolve(&g_api.SetHostTopLeft, "SetHostTopLeft") &
                  Resolve(&g_api.SetVideoPosition, "SetVideoPosition") &
                  Resolve(&g_api.ConfigLocalCursor, "ConfigLocalCursor") &
                  Resolve(&g_api.UseMouseRelativeMode, "UseMouseRelativeMode");
  if (!complete) return 2;

  // Made once, before any test, because of the destroy cost noted at g_host; Cursor tests make
  // invisible windows of their own.
  g_host = CreateHostWindow(100, 100, 400, 300, /*visible=*/true);
  int result = RUN_ALL_TESTS();
  // Listener threads run inside the library: let the last one end before the process does.
  g_api.StopListening();
  tindrel_test::PumpFor(100);
  return result;
}
