#include "tindrel/tindrel_manager.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "common/user_directories.h"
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

TindrelManager::KeyLockHold::KeyLockHold(TindrelManager* manager)
    : manager_(manager), outermost_(ThreadSlot() == nullptr) {
  if (!outermost_) return;
  manager_->key_lock.lock();
  ThreadSlot() = this;
}

TindrelManager::KeyLockHold::~KeyLockHold() {
  if (!outermost_) return;
  ThreadSlot() = nullptr;
  manager_->key_lock.unlock();
  // Out of every slot, and no delivery reads one without key_lock: nothing can reach them now.
  for (TindrelWindow* window : deferred_) delete window;
}

TindrelManager::KeyLockHold* TindrelManager::KeyLockHold::OnThisThread() {
  return ThreadSlot();
}

TindrelManager::KeyLockHold*& TindrelManager::KeyLockHold::ThreadSlot() {
  thread_local KeyLockHold* outermost = nullptr;
  return outermost;
}

void TindrelManager::StartListening(HWND host, InputEventCallback on_input,
                                    JoystickEventCallback on_joystick) {
  // Under key_lock from the release of the old window's keys until the new window listens, so
  // that no key goes down through the old window after its releases.
  KeyLockHold keys(this);
  TindrelWindow* old_window = current_window.load();
  if (old_window != nullptr) {
    LOG(WARNING) << "stop a old listening window.";
    old_window->ReleaseHeldKeys();
  }
  TindrelWindow* unowned = nullptr;
  {
    std::lock_guard<std::mutex> hold(window_lock);
    if (old_window != nullptr) {
      old_window->Stop();
      unowned = RetireCurrentWindow();
    }
    host_window = host;

    auto* window = new TindrelWindow(std::bind(&TindrelManager::DeleteRetiredWindow, this), on_input, on_joystick);
    current_window.store(window);
    try {
      window->Start();
      LOG(INFO) << "start input event listening.";
    } catch (const std::system_error& e) {
      // The window stays listening without a thread; the next retire step deletes it.
      LOG(ERROR) << "start listener thread failed:" << e.what();
    }
  }
  if (unowned != nullptr) DeleteWindow(unowned);
}

void TindrelManager::StopListening() {
  LOG(INFO) << "stop input event listening.";
  ApplyLocalCursor(true, false, /*give_back_only=*/true);
  cursor_hides.store(0);
  host_window = nullptr;
  m_bUiWindowActive.store(false);

  KeyLockHold keys(this);
  TindrelWindow* window = current_window.load();
  if (window == nullptr) return;
  window->ReleaseHeldKeys();
  TindrelWindow* unowned = nullptr;
  {
    std::lock_guard<std::mutex> hold(window_lock);
    window->Stop();
    unowned = RetireCurrentWindow();
  }
  if (unowned != nullptr) DeleteWindow(unowned);
}

TindrelWindow* TindrelManager::RetireCurrentWindow() {
  TindrelWindow* window = current_window.exchange(nullptr);
  if (window == nullptr) return nullptr;
  if (!window->started() || window == ended_window) {
    // No thread will ever run its exit callback (again).
    if (window == ended_window) ended_window = nullptr;
    return window;
  }
  retired_windows.push_back(window);
  return nullptr;
}

void TindrelManager::DeleteRetiredWindow() {
  TindrelWindow* own = TindrelWindow::ExitingOnThisThread();
  if (own == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(window_lock);
    auto it = std::find(retired_windows.begin(), retired_windows.end(), own);
    if (it == retired_windows.end()) {
      // Its thread ended while it still listens (the failure is logged): the host keeps using it
      // until it stops or replaces it, and the retire step deletes it then.
      if (own == current_window.load()) ended_window = own;
      return;
    }
    retired_windows.erase(it);
  }
  DeleteWindow(own);
}

void TindrelManager::DeleteWindow(TindrelWindow* window) {
  // A keyboard delivery that read the window before it left current_window holds key_lock until it
  // is done with it; one on this very thread's stack is done once the outermost hold lets go.
  if (KeyLockHold* holder = KeyLockHold::OnThisThread()) {
    holder->DeleteLater(window);
    return;
  }
  KeyLockHold hold(this);
  hold.DeleteLater(window);
}

// ---- Settings ----------------------------------------------------------------------------------------

void TindrelManager::SetHostTopLeft(int left, int top) {
  LOG(INFO) << "set host top:" << static_cast<uint32_t>(top) << ",left:" << static_cast<uint32_t>(left);
  if (TindrelWindow* window = current_window.load()) window->SetHostTopLeft(left, top);
}

void TindrelManager::SetVideoPosition(int left, int top, int width, int height) {
  LOG(INFO) << "set video position left:" << static_cast<uint32_t>(left) << ",top:" << static_cast<uint32_t>(top)
            << ",width:" << static_cast<uint32_t>(width) << ",height:" << static_cast<uint32_t>(height);
  TindrelWindow* window = current_window.load();
  if (window == nullptr) {
    LOG(ERROR) << "current window is nullptr.";
    return;
  }
  window->SetVideoPosition(left, top, width, height);
}

void TindrelManager::UseMouseRelativeMode(bool relative) {
  LOG(INFO) << "use mouse relative mode:" << static_cast<int>(relative);
  TindrelWindow* window = current_window.load();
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

  TindrelManager::KeyLockHold hold(manager);
  if (IsAltKey(event.vk_code)) {
    LOG(WARNING) << "ProcessKeyBoardHook enter,alt key press,vkcode:" << event.vk_code
                 << ",scanCode:" << event.scan_code << "flags:" << event.key_flags;
  }
  // Whether the system was kept from this Shift key's last press; any event of the key ends that.
  const int shift = ShiftIndex(event.vk_code);
  bool press_was_kept = false;
  if (shift >= 0) {
    press_was_kept = manager->shift_press_kept[shift];
    manager->shift_press_kept[shift] = false;
  }
  if (!manager->m_bUiWindowActive.load()) {
    LOG(ERROR) << "ProcessKeyBoardHook enter,m_bUiWindowActive:" << 0;
    return false;
  }
  if (TindrelWindow* window = manager->current_window.load()) {
    window->SendInputEvent(event);
  } else {
    LOG(ERROR) << "current window is empty.";
  }
  if (shift < 0) return false;
  if (released && !press_was_kept) {
    // The system saw the press (forwarding was off then): it must see the release as well, or it
    // holds Shift down for the whole desktop.
    return false;
  }
  if (!released) manager->shift_press_kept[shift] = true;
  LOG(INFO) << "Filter VK_SHIFT Success.";
  return true;
}

void TindrelManager::SetWindowActive(bool active) {
  LOG(INFO) << "set window active:" << static_cast<int>(active);
  TindrelWindow* window = current_window.load();
  if (window == nullptr) {
    LOG(INFO) << "current window is nullptr.";
    return;
  }
  m_bUiWindowActive.store(active);
  if (m_bUiWindowActive.load()) {
    ResetKeyboard();
  } else {
    ReleaseHeldKeys();
  }
  window->SetHostActive(active);
}

void TindrelManager::ReleaseHeldKeys() {
  // Forwarding is off already: once the deliveries in progress are done (key_lock), no key goes
  // down any more and the releases are the last the host hears of each key.
  KeyLockHold hold(this);
  if (TindrelWindow* window = current_window.load()) window->ReleaseHeldKeys();
}

void TindrelManager::ResetKeyboard() {
  LOG(INFO) << "reset keyboard";
  TindrelWindow* window = current_window.load();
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
  if (TindrelWindow* window = current_window.load()) window->SendInputEvent(KeyboardEvent(key, scan, key_flags));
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
