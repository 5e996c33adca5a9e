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
#include "tindrel/hook_thread_window.h"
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
  WindowRef dropped;  // let go of after the locks
  // One step under the short locks: no key goes down through the old window once its held keys
  // are released, and none is lost between the two windows.
  std::lock_guard<std::mutex> keys(key_lock);
  std::lock_guard<std::mutex> windows(window_lock);
  if (current_window != nullptr) {
    LOG(WARNING) << "stop a old listening window.";
    EndKeyForwarding();
    current_window->Stop();
    dropped = RetireCurrentWindow();
  }
  host_window = host;
  current_window = window;
  // Without a thread the window stays listening; the next retire step drops it.
  StartListener(*window);
}

void TindrelManager::StopListening() {
  LOG(INFO) << "stop input event listening.";
  ApplyLocalCursor(true, false, /*give_back_only=*/true);
  host_window = nullptr;

  WindowRef dropped;  // let go of after the locks
  std::lock_guard<std::mutex> keys(key_lock);
  m_bUiWindowActive = false;
  ++activation_;
  EndKeyForwarding();
  if (current_window == nullptr) return;
  std::lock_guard<std::mutex> windows(window_lock);
  current_window->Stop();
  dropped = RetireCurrentWindow();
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

bool TindrelManager::KeyForwardingForTesting() {
  std::lock_guard<std::mutex> keys(key_lock);
  return m_bUiWindowActive;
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
// Keys, their releases included, reach the host on the hook thread only, in the order they came:
// the hook queues each key it forwards and delivers the queue at once; an export that ends
// forwarding queues the releases it owes and wakes the hook thread through its window. Whether a
// record is still due is decided when its turn comes, under key_lock: a press only if forwarding
// has not ended since the key went down, a key-up only if the host was told of the press.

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
  OpenHookThreadWindow();
  return true;
}

void TindrelManager::UnHookKeyboard() {
  LOG(INFO) << "UnHook keyboard event.";
  HHOOK hook = keyboard_hook.load();
  if (hook == nullptr) {
    LOG(ERROR) << "keyboard hook instance is nullptr.";
    return;
  }
  if (!::UnhookWindowsHookEx(hook)) {
    LOG(ERROR) << "unhook keyboard event failed:" << static_cast<uint32_t>(::GetLastError());
    return;
  }
  keyboard_hook.store(nullptr);
  LOG(INFO) << "unhook keyboard event success.";
  HWND window = nullptr;
  bool queued = false;
  {
    // No key-up will come for the keys still down: they go up now, on the hook thread once it
    // retrieves messages again, and the window goes after them.
    std::lock_guard<std::mutex> keys(key_lock);
    EndKeyForwarding();
    window = hook_thread_window;
    hook_thread_window = nullptr;
    queued = !key_queue.empty();
  }
  HookThreadWindow::Close(window, queued);
}

namespace {

void DeliverQueuedKeysOfTheManager(HWND window) {
  TindrelManager::GetInstance()->DeliverQueuedKeysFor(window);
}

}  // namespace

void TindrelManager::OpenHookThreadWindow() {
  HWND window = HookThreadWindow::Open(&DeliverQueuedKeysOfTheManager);
  HWND previous = nullptr;
  bool queued = false;
  {
    std::lock_guard<std::mutex> keys(key_lock);
    previous = hook_thread_window;
    hook_thread_window = window;
    queued = !key_queue.empty();
  }
  HookThreadWindow::Close(previous, /*deliver_first=*/false);
  if (queued) HookThreadWindow::Wake(window);
}

void TindrelManager::DeliverQueuedKeysFor(HWND window) {
  {
    std::lock_guard<std::mutex> keys(key_lock);
    // The window of an earlier hook thread, closing, leaves the queue to the newer one.
    if (hook_thread_window != nullptr && hook_thread_window != window) return;
  }
  DeliverQueuedKeys();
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
  bool listening = false;
  bool keep = false;
  bool queued = false;
  {
    // Only bookkeeping here: the delivery runs after the lock is let go, so the hook never waits
    // for a callback that another thread is running.
    std::lock_guard<std::mutex> keys(manager->key_lock);
    forwarding = manager->m_bUiWindowActive;
    listening = manager->current_window != nullptr;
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
    TindrelManager::HeldKeyRef key = manager->FindHeldKey(event.vk_code, extended);
    if (!released) {
      if (forwarding && listening) {
        if (key == nullptr) {
          key = std::make_shared<TindrelManager::HeldKey>();
          key->vk_code = event.vk_code;
          key->scan_code = event.scan_code;
          key->extended = extended;
          manager->held_keys.push_back(key);
        }
        ++key->queued_presses;
        manager->key_queue.push_back(
            {TindrelManager::QueuedKey::kPress, event, key, manager->current_window, manager->endings_});
        queued = true;
      }
    } else if (key != nullptr) {
      // Also while forwarding pauses for the lock-key report of SetWindowActive(true): a key the
      // host holds still goes up there. A key-up whose press the host never heard of goes nowhere.
      manager->key_queue.push_back({TindrelManager::QueuedKey::kKeyUp, event, key, nullptr, 0});
      queued = true;
    }
  }

  if (!queued && !forwarding) {
    LOG(ERROR) << "ProcessKeyBoardHook enter,m_bUiWindowActive:" << 0;
  } else if (!queued && !listening) {
    LOG(ERROR) << "current window is empty.";
  }
  // Also what the exports queued meanwhile, ahead of this key.
  manager->DeliverQueuedKeys();
  if (keep) LOG(INFO) << "Filter VK_SHIFT Success.";
  return keep;
}

void TindrelManager::DeliverQueuedKeys() {
  // Inside a callback of this thread (a modal loop in it), nothing reaches the host nested: the
  // queue goes on once that callback has returned.
  HostCall::Defer([this] { DeliverKeyQueue(); });
}

void TindrelManager::DeliverKeyQueue() {
  {
    std::lock_guard<std::mutex> keys(key_lock);
    // One thread delivers at a time; it goes on until the queue is empty, with what others queued.
    if (delivering_keys_) return;
    delivering_keys_ = true;
  }
  for (;;) {
    QueuedKey next;
    WindowRef window;
    {
      std::lock_guard<std::mutex> keys(key_lock);
      do {
        if (key_queue.empty()) {
          delivering_keys_ = false;
          return;
        }
        next = std::move(key_queue.front());
        key_queue.pop_front();
      } while (!TakeIfDue(next, &window));
    }
    try {
      const InputEventCallback callback = window->on_input();
      HostCall::Run([callback, &next] { TindrelWindow::DeliverInputEvent(callback, next.event); });
    } catch (const std::exception& e) {
      LOG(ERROR) << "host callback failed:" << e.what();
    } catch (...) {
      LOG(ERROR) << "host callback failed.";
    }
    if (next.kind == QueuedKey::kPress) {
      std::lock_guard<std::mutex> keys(key_lock);
      next.key->press_in_flight = false;
      ForgetIfIdle(next.key);
    }
  }
}

bool TindrelManager::TakeIfDue(const QueuedKey& next, WindowRef* window) {
  HeldKey& key = *next.key;
  switch (next.kind) {
    case QueuedKey::kPress:
      --key.queued_presses;
      if (next.endings != endings_) {
        // Forwarding ended after the key went down: the listener that was told to stop hears of
        // no new key.
        ForgetIfIdle(next.key);
        return false;
      }
      key.down = true;
      key.press_in_flight = true;
      key.scan_code = next.event.scan_code;
      key.window = next.window;
      *window = next.window;
      return true;
    case QueuedKey::kKeyUp:
      if (!key.down) {
        ForgetIfIdle(next.key);
        return false;
      }
      key.down = false;
      *window = key.window;
      ForgetIfIdle(next.key);
      return true;
    case QueuedKey::kOwedRelease:
      *window = next.window;
      return true;
  }
  return false;
}

TindrelManager::HeldKeyRef TindrelManager::FindHeldKey(uint32_t vk, uint32_t extended) {
  for (const HeldKeyRef& key : held_keys) {
    if (key->vk_code == vk && key->extended == extended) return key;
  }
  return nullptr;
}

void TindrelManager::ForgetIfIdle(const HeldKeyRef& key) {
  if (!key->Idle()) return;
  held_keys.erase(std::remove(held_keys.begin(), held_keys.end(), key), held_keys.end());
}

void TindrelManager::ForgetIdleKeys() {
  held_keys.erase(std::remove_if(held_keys.begin(), held_keys.end(), [](const HeldKeyRef& key) { return key->Idle(); }),
                  held_keys.end());
}

void TindrelManager::EndKeyForwarding() {
  ++endings_;
  for (auto key = held_keys.rbegin(); key != held_keys.rend(); ++key) {
    if (!(*key)->down) continue;
    (*key)->down = false;
    key_queue.push_back({QueuedKey::kOwedRelease, (*key)->ReleaseEvent(), *key, (*key)->window, 0});
  }
  ForgetIdleKeys();
  if (!key_queue.empty()) HookThreadWindow::Wake(hook_thread_window);
}

InputEvent TindrelManager::HeldKey::ReleaseEvent() const {
  return KeyboardEvent(vk_code, scan_code, kKeyReleased | extended);
}

void TindrelManager::SetWindowActive(bool active) {
  LOG(INFO) << "set window active:" << static_cast<int>(active);
  WindowRef window;
  uint64_t activation = 0;
  {
    // Keys and mouse switch together, under the same lock as any other call's switch: the call
    // the host made last decides for both.
    std::lock_guard<std::mutex> keys(key_lock);
    window = current_window;
    if (window != nullptr) {
      activation = ++activation_;
      // Switching on, forwarding starts only once the reset below has reached the host, so that
      // no key the hook forwards can come between its records.
      m_bUiWindowActive = false;
      if (!active) {
        EndKeyForwarding();
        window->SetHostActive(false);
      }
    }
  }
  if (window == nullptr) {
    LOG(INFO) << "current window is nullptr.";
    return;
  }
  if (!active) return;
  ResetKeyboard();
  // Runs once the reset's records are delivered (at once, or after the callback this thread is
  // inside); a later SetWindowActive or StopListening overtakes it.
  HostCall::Run([this, window, activation] {
    std::lock_guard<std::mutex> keys(key_lock);
    if (activation_ != activation || current_window != window) return;
    m_bUiWindowActive = true;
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
      // The host hears this key go up: it is no longer down. A press of it being delivered on the
      // hook thread right now gets its release right behind it there instead, so the two never
      // cross.
      const bool press_in_flight =
          std::any_of(held_keys.begin(), held_keys.end(),
                      [key](const HeldKeyRef& held) { return held->vk_code == key && held->press_in_flight; });
      for (const HeldKeyRef& held : held_keys) {
        if (held->vk_code != key || !held->down) continue;
        held->down = false;
        if (press_in_flight) key_queue.push_back({QueuedKey::kOwedRelease, held->ReleaseEvent(), held, held->window, 0});
      }
      if (press_in_flight) {
        window = nullptr;
        HookThreadWindow::Wake(hook_thread_window);
      } else {
        // A release still queued for the key is this one.
        key_queue.erase(std::remove_if(key_queue.begin(), key_queue.end(),
                                       [key](const QueuedKey& queued) {
                                         return queued.kind == QueuedKey::kOwedRelease && queued.event.vk_code == key;
                                       }),
                        key_queue.end());
      }
      ForgetIdleKeys();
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
  std::lock_guard<std::mutex> cursor(cursor_lock);
  if (!::IsWindow(host_window)) {
    LOG(ERROR) << "host was not a window.";
    // The hides stay counted for a later StopListening that can give them back, but the cursor
    // is never left confined to a window that is gone.
    if (give_back_only) ReleaseOwnConfinement();
    return;
  }
  cursor_show.store(show);
  cursor_move_limit.store(move_limit);

  const bool want_shown = cursor_show.load();
  // The display counter belongs to the calling thread: so do the hides counted against it.
  const DWORD thread = ::GetCurrentThreadId();
  const auto counted = cursor_hides.find(thread);
  int hides = counted != cursor_hides.end() ? counted->second : 0;
  if (give_back_only) {
    // Only while the counter is below zero, and no more than this library's own hides took: the
    // host (or anyone else) may have shown the cursor meanwhile, and a show past zero would push
    // the counter up by one per listening cycle until no hide can bring it below zero. ShowCursor
    // is the only way to read the counter, so a show that lands above zero is stepped back.
    for (; hides > 0; --hides) {
      const int counter = ::ShowCursor(TRUE);
      if (counter > 0) ::ShowCursor(FALSE);
      if (counter >= 0) break;
    }
    hides = 0;
  } else {
    // The display counter is shared with everything else on the thread: push it across zero, but
    // give up quietly after twenty steps.
    for (int calls = 1; calls <= 20; ++calls) {
      int counter = ::ShowCursor(want_shown ? TRUE : FALSE);
      if (!want_shown) {
        ++hides;
      } else if (hides > 0) {
        --hides;
      }
      if (want_shown ? counter >= 0 : counter < 0) break;
    }
  }
  if (hides > 0) {
    cursor_hides[thread] = hides;
  } else {
    cursor_hides.erase(thread);
  }

  if (cursor_move_limit.load()) {
    RECT rect;
    if (!::GetWindowRect(host_window, &rect)) {
      LOG(ERROR) << "ConfigLocalCursor GetWindowRect fail.Err:" << static_cast<uint32_t>(::GetLastError());
    } else if (!::ClipCursor(&rect)) {
      LOG(ERROR) << "ConfigLocalCursor ClipCursor fail.Err:" << static_cast<uint32_t>(::GetLastError());
    } else {
      cursor_clipped = ::GetClipCursor(&cursor_clip) != FALSE;
    }
  } else {
    ::ClipCursor(nullptr);
    cursor_clipped = false;
  }
}

void TindrelManager::ReleaseOwnConfinement() {
  if (!cursor_clipped) return;
  cursor_clipped = false;
  // Someone else may have confined the cursor since: that confinement is theirs to keep.
  RECT now;
  if (::GetClipCursor(&now) && ::EqualRect(&now, &cursor_clip)) ::ClipCursor(nullptr);
}

}  // namespace input
