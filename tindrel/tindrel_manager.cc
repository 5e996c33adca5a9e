#include "tindrel/tindrel_manager.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <system_error>

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "common/user_directories.h"
#include "tindrel/host_calls.h"
#include "tindrel/tindrel_window.h"

namespace input {

namespace {

std::once_flag g_instance_once;
TindrelManager* g_instance = nullptr;

// 0 for the left Shift key, 1 for the right one, -1 for any other key.
int ShiftIndex(uint32_t vk) {
  if (vk == VK_LSHIFT) return 0;
  if (vk == VK_RSHIFT) return 1;
  return -1;
}

// The Alt keys are reported with their codes at WARNING; no other key's identity is logged, since
// the hook sees everything the user types anywhere.
bool IsAltKey(uint32_t vk) {
  return vk == VK_LMENU || vk == VK_RMENU;
}

InputEvent KeyboardEvent(uint32_t vk, uint32_t scan, uint32_t key_flags) {
  InputEvent event = {};
  event.category = kDeviceInput;
  event.device_type = kKeyboard;
  event.vk_code = vk;
  event.scan_code = scan;
  event.key_flags = key_flags;
  return event;
}

InputEvent LockKeyEvent(LockKeyState state) {
  InputEvent event = {};
  event.category = kLockKeyState;
  event.lock_state = state;
  return event;
}

bool Toggled(int vk) {
  return (::GetKeyState(vk) & 1) != 0;
}

// Starts the listener thread, logging a failure. Without throwing: under Wine (8.0, x86_64) a
// caught exception came back with a callee-saved register of the caller lost.
void StartListener(TindrelWindow& window) {
  if (DWORD error = window.StartThread()) {
    LOG(ERROR) << "start listener thread failed:"
               << std::system_error(static_cast<int>(error), std::system_category(), "listener thread").what();
    return;
  }
  LOG(INFO) << "start input event listening.";
}

}  // namespace

uint32_t TranslateHookFlags(uint32_t hook_flags) {
  uint32_t flags = hook_flags & ~static_cast<uint32_t>(kKeyReleased);
  if ((hook_flags & LLKHF_UP) != 0) flags |= kKeyReleased;
  return flags;
}

TindrelManager* TindrelManager::GetInstance() {
  std::call_once(g_instance_once, [] { g_instance = new TindrelManager(); });
  return g_instance;
}

TindrelManager::TindrelManager() {
  base::CommandLine::Init(0, nullptr);

  base::FilePath log_dir;
  RegisterLogDirectory(&log_dir);

  base::FilePath module_path;
  base::PathService::Get(base::FILE_MODULE, &module_path);
  base::FilePath log_file = log_dir.Append(module_path.ReplaceExtension(L"log").BaseName());

  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_ALL;
  settings.log_file_path = log_file.value().c_str();
  settings.lock_log = logging::LOCK_LOG_FILE;
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  logging::InitLogging(settings);
}

// ---- Listening ---------------------------------------------------------------------------------------

void TindrelManager::StartListening(HWND host, InputEventCallback on_input,
                                    JoystickEventCallback on_joystick) {
  auto window =
      std::make_shared<TindrelWindow>(std::bind(&TindrelManager::DeleteRetiredWindow, this), on_input, on_joystick);
  std::vector<Release> releases;
  WindowRef dropped;
  {
    // One step under the short locks: no key goes down through the old window after its held keys
    // were taken, and none is lost between the two windows.
    std::lock_guard<std::mutex> keys(key_lock);
    std::lock_guard<std::mutex> windows(window_lock);
    if (current_window != nullptr) {
      LOG(WARNING) << "stop a old listening window.";
      releases = TakeHeldKeys();
      current_window->Stop();
      dropped = RetireCurrentWindow();
    }
    host_window = host;
    current_window = window;
    // Without a thread the window stays listening; the next retire step drops it.
    StartListener(*window);
  }
  SendReleases(std::move(releases));
}

void TindrelManager::StopListening() {
  LOG(INFO) << "stop input event listening.";
  ApplyLocalCursor(true, false, /*give_back_only=*/true);
  cursor_hides.store(0);
  host_window = nullptr;

  std::vector<Release> releases;
  WindowRef dropped;
  {
    std::lock_guard<std::mutex> keys(key_lock);
    m_bUiWindowActive = false;
    ++activation_;
    if (current_window == nullptr) return;
    releases = TakeHeldKeys();
    std::lock_guard<std::mutex> windows(window_lock);
    current_window->Stop();
    dropped = RetireCurrentWindow();
  }
  SendReleases(std::move(releases));
}

TindrelManager::WindowRef TindrelManager::RetireCurrentWindow() {
  WindowRef window = std::move(current_window);
  current_window = nullptr;
  if (window == nullptr) return nullptr;
  if (!window->started() || window.get() == ended_window) {
    // No thread will ever run its exit callback (again).
    if (window.get() == ended_window) ended_window = nullptr;
    return window;
  }
  retired_windows.push_back(window);
  return nullptr;
}

void TindrelManager::DeleteRetiredWindow() {
  TindrelWindow* own = TindrelWindow::ExitingOnThisThread();
  if (own == nullptr) return;
  WindowRef dropped;
  {
    std::lock_guard<std::mutex> keys(key_lock);
    std::lock_guard<std::mutex> windows(window_lock);
    auto it = std::find_if(retired_windows.begin(), retired_windows.end(),
                           [own](const WindowRef& window) { return window.get() == own; });
    if (it == retired_windows.end()) {
      // Its thread ended while it still listens (the failure is logged): the host keeps using it
      // until it stops or replaces it, and the retire step drops it then.
      if (current_window.get() == own) ended_window = own;
      return;
    }
    dropped = std::move(*it);
    retired_windows.erase(it);
  }
  // A delivery still running through the window keeps it until it returns; otherwise it goes
  // here, and its thread touches nothing of it afterwards.
}

TindrelManager::WindowRef TindrelManager::CurrentWindow() {
  std::lock_guard<std::mutex> keys(key_lock);
  return current_window;
}

// ---- Settings ----------------------------------------------------------------------------------------

void TindrelManager::SetHostTopLeft(int left, int top) {
  LOG(INFO) << "set host top:" << static_cast<uint32_t>(top) << ",left:" << static_cast<uint32_t>(left);
  if (WindowRef window = CurrentWindow()) window->SetHostTopLeft(left, top);
}

void TindrelManager::SetVideoPosition(int left, int top, int width, int height) {
  LOG(INFO) << "set video position left:" << static_cast<uint32_t>(left) << ",top:" << static_cast<uint32_t>(top)
            << ",width:" << static_cast<uint32_t>(width) << ",height:" << static_cast<uint32_t>(height);
  WindowRef window = CurrentWindow();
  if (window == nullptr) {
    LOG(ERROR) << "current window is nullptr.";
    return;
  }
  window->SetVideoPosition(left, top, width, height);
}

void TindrelManager::UseMouseRelativeMode(bool relative) {
  LOG(INFO) << "use mouse relative mode:" << static_cast<int>(relative);
  WindowRef window = CurrentWindow();
  if (window == nullptr) {
    LOG(ERROR) << "current window is nullptr.";
    return;
  }
  window->SetMouseRelativeMode(relative);
}

// ---- Keyboard ----------------------------------------------------------------------------------------

bool TindrelManager::HookKeyboard() {
  LOG(INFO) << "Hook keyboard event.";
  if (keyboard_hook.load() != nullptr) {
    LOG(ERROR) << "Keyboard already hooked";
    return false;
  }
  HHOOK hook = ::SetWindowsHookExW(WH_KEYBOARD_LL, &OnKeyboardHook, ::GetModuleHandleW(nullptr), 0);
  if (hook == nullptr) {
    LOG(ERROR) << "Hook keyboard failed:" << static_cast<uint32_t>(::GetLastError());
    return false;
  }
  keyboard_hook.store(hook);
  return true;
}

void TindrelManager::UnHookKeyboard() {
  LOG(INFO) << "UnHook keyboard event.";
  HHOOK hook = keyboard_hook.load();
  if (hook == nullptr) {
    LOG(ERROR) << "keyboard hook instance is nullptr.";
    return;
  }
  if (::UnhookWindowsHookEx(hook)) {
    keyboard_hook.store(nullptr);
    LOG(INFO) << "unhook keyboard event success.";
  } else {
    LOG(ERROR) << "unhook keyboard event failed:" << static_cast<uint32_t>(::GetLastError());
  }
}

LRESULT CALLBACK OnKeyboardHook(int code, WPARAM wparam, LPARAM lparam) {
  HHOOK next = nullptr;
  try {
    TindrelManager* manager = TindrelManager::GetInstance();
    next = manager->keyboard_hook.load();
    LOG(INFO) << "OnKeyboardHook enter.";
    if (code >= 0 && ProcessKeyBoardHook(*reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam))) return 1;
  } catch (...) {
    // Nothing may unwind through the system's hook dispatch: the key simply goes on.
  }
  return ::CallNextHookEx(next, code, wparam, lparam);
}

bool ProcessKeyBoardHook(const KBDLLHOOKSTRUCT& kb) {
  TindrelManager* manager = TindrelManager::GetInstance();
  // The key's identity stays out of this line: it is written for every key typed anywhere.
  LOG(INFO) << "ProcessKeyBoardHook flags=" << static_cast<uint32_t>(kb.flags);

  InputEvent event = KeyboardEvent(kb.vkCode, kb.scanCode, TranslateHookFlags(kb.flags));
  const bool released = (kb.flags & LLKHF_UP) != 0;
  if (IsAltKey(event.vk_code)) {
    LOG(WARNING) << "ProcessKeyBoardHook enter,alt key press,vkcode:" << event.vk_code
                 << ",scanCode:" << event.scan_code << "flags:" << event.key_flags;
  }

  const int shift = ShiftIndex(event.vk_code);
  bool forwarding = false;
  bool keep = false;
  TindrelManager::WindowRef window;
  TindrelManager::HeldKeyRef held;
  {
    // Only bookkeeping here: the delivery itself runs after the lock is let go, so the hook never
    // waits for a callback that another thread is running.
    std::lock_guard<std::mutex> keys(manager->key_lock);
    forwarding = manager->m_bUiWindowActive;
    if (shift >= 0) {
      // Shift is kept from the local system while forwarding, except where the system would then
      // hold it down for good: it goes up locally whenever the system saw it go down, whatever
      // repeats came in between.
      bool& down_locally = manager->shift_down_locally[shift];
      if (!released) {
        keep = forwarding;
        if (!forwarding) down_locally = true;
      } else if (down_locally) {
        down_locally = false;
      } else {
        keep = forwarding;
      }
    }
    const uint32_t extended = event.key_flags & kKeyExtended;
    auto entry = std::find_if(manager->held_keys.begin(), manager->held_keys.end(),
                              [&](const TindrelManager::HeldKeyRef& key) {
                                return key->vk_code == event.vk_code && key->extended == extended;
                              });
    if (forwarding && manager->current_window != nullptr) {
      window = manager->current_window;
      if (!released) {
        if (entry == manager->held_keys.end()) {
          auto key = std::make_shared<TindrelManager::HeldKey>();
          key->vk_code = event.vk_code;
          key->scan_code = event.scan_code;
          key->extended = extended;
          key->window = window;
          entry = manager->held_keys.insert(manager->held_keys.end(), std::move(key));
        }
        held = *entry;
        ++held->deliveries;
      } else if (entry != manager->held_keys.end()) {
        manager->held_keys.erase(entry);
      }
    } else if (released && entry != manager->held_keys.end()) {
      // Forwarding pauses while SetWindowActive(true) reports the lock keys: a key the host holds
      // still goes up there.
      window = (*entry)->window;
      manager->held_keys.erase(entry);
    }
  }

  if (window != nullptr) {
    manager->DeliverKey(window, event, held);
  } else if (!forwarding) {
    LOG(ERROR) << "ProcessKeyBoardHook enter,m_bUiWindowActive:" << 0;
  } else {
    LOG(ERROR) << "current window is empty.";
  }
  if (keep) LOG(INFO) << "Filter VK_SHIFT Success.";
  return keep;
}

void TindrelManager::DeliverKey(const WindowRef& window, const InputEvent& event, const HeldKeyRef& held) {
  // Inside a callback that this thread is running, the key waits until that callback has
  // returned; the window stays alive for it either way.
  HostCall::Run([this, window, event, held] {
    struct PressDone {
      TindrelManager* manager;
      const HeldKeyRef& held;
      ~PressDone() {
        if (held != nullptr) manager->PressDelivered(held);
      }
    } done{this, held};
    TindrelWindow::DeliverInputEvent(window->on_input(), event);
  });
}

void TindrelManager::PressDelivered(const HeldKeyRef& held) {
  {
    std::lock_guard<std::mutex> keys(key_lock);
    if (--held->deliveries > 0 || !held->release_owed) return;
    held->release_owed = false;
  }
  // Forwarding ended while the press was on its way: its release follows it at once, ahead of
  // anything else this thread has queued.
  InputEventCallback callback = held->window->on_input();
  const InputEvent release = held->ReleaseEvent();
  HostCall::RunNextOnThisThread([callback, release] { TindrelWindow::DeliverInputEvent(callback, release); });
}

std::vector<TindrelManager::Release> TindrelManager::TakeHeldKeys() {
  std::vector<Release> releases;
  for (auto key = held_keys.rbegin(); key != held_keys.rend(); ++key) {
    if (!(*key)->LeaveReleaseToDelivery()) releases.push_back({(*key)->window, (*key)->ReleaseEvent()});
  }
  held_keys.clear();
  return releases;
}

bool TindrelManager::HeldKey::LeaveReleaseToDelivery() {
  if (deliveries == 0) return false;
  release_owed = true;
  return true;
}

InputEvent TindrelManager::HeldKey::ReleaseEvent() const {
  return KeyboardEvent(vk_code, scan_code, kKeyReleased | extended);
}

void TindrelManager::SendReleases(std::vector<Release> releases) {
  for (const Release& release : releases) release.window->SendInputEvent(release.event);
}

void TindrelManager::SetWindowActive(bool active) {
  LOG(INFO) << "set window active:" << static_cast<int>(active);
  WindowRef window;
  uint64_t activation = 0;
  std::vector<Release> releases;
  {
    std::lock_guard<std::mutex> keys(key_lock);
    window = current_window;
    if (window != nullptr) {
      activation = ++activation_;
      // Switching on, forwarding starts only once the reset below has reached the host, so that
      // no key the hook forwards can come between its records.
      m_bUiWindowActive = false;
      if (!active) releases = TakeHeldKeys();
    }
  }
  if (window == nullptr) {
    LOG(INFO) << "current window is nullptr.";
    return;
  }
  if (!active) {
    window->SetHostActive(false);
    SendReleases(std::move(releases));
    return;
  }
  ResetKeyboard();
  // Runs once the reset's records are delivered (at once, or after the callback this thread is
  // inside); a later SetWindowActive or StopListening overtakes it.
  HostCall::Run([this, window, activation] {
    {
      std::lock_guard<std::mutex> keys(key_lock);
      if (activation_ != activation || current_window != window) return;
      m_bUiWindowActive = true;
    }
    window->SetHostActive(true);
  });
}

void TindrelManager::ResetKeyboard() {
  LOG(INFO) << "reset keyboard";
  WindowRef window = CurrentWindow();
  if (window == nullptr) {
    LOG(ERROR) << "current window is nullptr";
    return;
  }
  window->SendInputEvent(LockKeyEvent(Toggled(VK_NUMLOCK) ? kNumLockOn : kNumLockOff));
  window->SendInputEvent(LockKeyEvent(Toggled(VK_SCROLL) ? kScrollLockOn : kScrollLockOff));
  window->SendInputEvent(LockKeyEvent(Toggled(VK_CAPITAL) ? kCapsLockOn : kCapsLockOff));
  for (uint32_t key : {VK_LMENU, VK_RMENU, VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL}) {
    ResetKeyPressed(false, key, 0);
  }
}

void TindrelManager::ResetKeyPressed(bool pressed, uint32_t key, uint32_t scan) {
  LOG(INFO) << "reset key pressed:" << static_cast<int>(pressed) << ",key_code:" << key << ", scan_code:" << scan;
  uint32_t key_flags = pressed ? 0u : static_cast<uint32_t>(kKeyReleased);
  if (key == VK_RMENU) key_flags |= kKeyExtended;
  WindowRef window;
  {
    std::lock_guard<std::mutex> keys(key_lock);
    window = current_window;
    if (!pressed) {
      // The host hears this key go up: it is no longer held. A press of it still on its way gets
      // its release right behind it instead, so the two never cross.
      for (auto held = held_keys.begin(); held != held_keys.end();) {
        if ((*held)->vk_code != key) {
          ++held;
          continue;
        }
        if ((*held)->LeaveReleaseToDelivery()) window = nullptr;
        held = held_keys.erase(held);
      }
    }
  }
  if (window != nullptr) window->SendInputEvent(KeyboardEvent(key, scan, key_flags));
}

// ---- Local cursor ------------------------------------------------------------------------------------

void TindrelManager::ConfigLocalCursor(bool show, bool move_limit) {
  ApplyLocalCursor(show, move_limit, /*give_back_only=*/false);
}

void TindrelManager::ApplyLocalCursor(bool show, bool move_limit, bool give_back_only) {
  LOG(INFO) << "config local cursor show:" << static_cast<int>(show) << ", move limit:" << static_cast<int>(move_limit);
  if (!::IsWindow(host_window)) {
    LOG(ERROR) << "host was not a window.";
    return;
  }
  cursor_show.store(show);
  cursor_move_limit.store(move_limit);

  const bool want_shown = cursor_show.load();
  if (give_back_only) {
    // Only while the counter is below zero, and no more than this library's own hides took: the
    // host (or anyone else) may have shown the cursor meanwhile, and a show past zero would push
    // the counter up by one per listening cycle until no hide can bring it below zero. ShowCursor
    // is the only way to read the counter, so a show that lands above zero is stepped back.
    for (int hides = cursor_hides.exchange(0); hides > 0; --hides) {
      const int counter = ::ShowCursor(TRUE);
      if (counter > 0) ::ShowCursor(FALSE);
      if (counter >= 0) break;
    }
  } else {
    // The display counter is shared with everything else in the process: push it across zero, but
    // give up quietly after twenty steps.
    for (int calls = 1; calls <= 20; ++calls) {
      int counter = ::ShowCursor(want_shown ? TRUE : FALSE);
      if (!want_shown) {
        cursor_hides.fetch_add(1);
      } else if (cursor_hides.load() > 0) {
        cursor_hides.fetch_sub(1);
      }
      if (want_shown ? counter >= 0 : counter < 0) break;
    }
  }

  if (cursor_move_limit.load()) {
    RECT rect;
    if (!::GetWindowRect(host_window, &rect)) {
      LOG(ERROR) << "ConfigLocalCursor GetWindowRect fail.Err:" << static_cast<uint32_t>(::GetLastError());
    } else if (!::ClipCursor(&rect)) {
      LOG(ERROR) << "ConfigLocalCursor ClipCursor fail.Err:" << static_cast<uint32_t>(::GetLastError());
    }
  } else {
    ::ClipCursor(nullptr);
  }
}

}  // namespace input
