// The process-wide manager behind tindrel's exports: logging, the listener windows (one listening,
// stopped ones retired until their threads end), the keyboard hook with the lock-key reset, and the
// local cursor. The host may call any export from inside its callbacks, and from several threads.
#ifndef TINDREL_TINDREL_MANAGER_H_
#define TINDREL_TINDREL_MANAGER_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "tindrel/input_event.h"

namespace input {

class TindrelWindow;

// The low-level keyboard hook procedure; runs on the thread that installed the hook.
LRESULT CALLBACK OnKeyboardHook(int code, WPARAM wparam, LPARAM lparam);
// True when the key must be kept from the local system.
bool ProcessKeyBoardHook(const KBDLLHOOKSTRUCT& kb);
// The key flags of a record made from the hook: the hook's bit 1 is dropped and its released bit
// (0x80) is copied to bit 1 as well; every other bit stays.
uint32_t TranslateHookFlags(uint32_t hook_flags);

class TindrelManager {
 public:
  // Created on first use (thread-safe), never deleted.
  static TindrelManager* GetInstance();

  TindrelManager(const TindrelManager&) = delete;
  TindrelManager& operator=(const TindrelManager&) = delete;

  // Listening. StartListening replaces a listening window; both retire the stopped window, which
  // is deleted once its own thread has ended (DeleteRetiredWindow, the windows' exit callback) and
  // no delivery uses it any more. The keys the host was told are down through the stopped window
  // are released through it first.
  void StartListening(HWND host, InputEventCallback on_input, JoystickEventCallback on_joystick);
  void StopListening();
  void DeleteRetiredWindow();

  // Passed to the listening window only.
  void SetHostTopLeft(int left, int top);
  void SetVideoPosition(int left, int top, int width, int height);
  void UseMouseRelativeMode(bool relative);

  // Keyboard.
  bool HookKeyboard();
  void UnHookKeyboard();
  // Switching forwarding off releases every key the host was told is down.
  void SetWindowActive(bool active);
  void ResetKeyboard();
  void ResetKeyPressed(bool pressed, uint32_t key, uint32_t scan);

  // Local cursor: shows or hides it and confines it to the host window or releases it.
  void ConfigLocalCursor(bool show, bool move_limit);

 private:
  friend bool ProcessKeyBoardHook(const KBDLLHOOKSTRUCT& kb);
  friend LRESULT CALLBACK OnKeyboardHook(int code, WPARAM wparam, LPARAM lparam);

  using WindowRef = std::shared_ptr<TindrelWindow>;

  // A key the host was told is down (or is being told: a press whose delivery has not returned).
  // Keyed by the virtual key and the extended flag: the main and numpad Enter share a virtual key.
  struct HeldKey {
    uint32_t vk_code;
    uint32_t scan_code;
    uint32_t extended;  // kKeyExtended or 0
    WindowRef window;   // the one whose callback got the press, and gets the release
    int deliveries = 0; // presses of the key still being delivered
    // Taken off the held set while a press was being delivered: the last of those deliveries
    // sends the release once it has returned.
    bool release_owed = false;

    // With key_lock held, as the key leaves the held set: true when a press of it is still on its
    // way, which is then left to send the release itself.
    bool LeaveReleaseToDelivery();
    // The key's release: the press's scan code, released, and extended if the press was.
    InputEvent ReleaseEvent() const;
  };
  using HeldKeyRef = std::shared_ptr<HeldKey>;
  // A release to send once key_lock is let go.
  struct Release {
    WindowRef window;
    InputEvent event;
  };

  TindrelManager();

  // With key_lock held: the listening window leaves current_window. With window_lock held as well:
  // it joins the retired windows unless no thread of its own is left to end (it never started, or
  // its thread has already ended), in which case it is simply dropped.
  WindowRef RetireCurrentWindow();
  // With key_lock held: takes every key off the held set. Keys whose press has been delivered are
  // returned, most recent first, for the caller to release once it has let go of key_lock; a key
  // whose press is still being delivered is released by that delivery when it returns.
  std::vector<Release> TakeHeldKeys();
  // Sends each release through the callback that got its press, now, or after the delivery this
  // thread is inside.
  static void SendReleases(std::vector<Release> releases);
  // The hook's delivery of one forwarded key; `held` is the key's entry for a press.
  void DeliverKey(const WindowRef& window, const InputEvent& event, const HeldKeyRef& held);
  // A press delivery has returned: the key's release if forwarding ended meanwhile.
  void PressDelivered(const HeldKeyRef& held);
  // The listening window, or null.
  WindowRef CurrentWindow();
  // ConfigLocalCursor's steps. With give_back_only (StopListening) only the hides this library made
  // are given back, and never beyond a counter of zero.
  void ApplyLocalCursor(bool show, bool move_limit, bool give_back_only);

  // Guards the keyboard's state below. Held only for short bookkeeping, never across a call into
  // the host, so neither the hook nor an export ever waits for a callback.
  std::mutex key_lock;
  // The listening window.
  WindowRef current_window;
  // Keyboard forwarding.
  bool m_bUiWindowActive = false;
  // Counts the switches of forwarding; a switch on that a later call has overtaken does nothing.
  uint64_t activation_ = 0;
  // Keys the host was told are down, in the order they went down.
  std::vector<HeldKeyRef> held_keys;
  // Per Shift key (left, right): the local system holds it down, since it saw the press.
  bool shift_down_locally[2] = {false, false};

  // Stopped windows whose listener threads may still run; each is dropped by its own thread's exit
  // callback. Guarded by window_lock.
  std::vector<WindowRef> retired_windows;
  // The listening window if its thread has ended on its own (a failure): dropped when it is
  // retired. Guarded by window_lock.
  TindrelWindow* ended_window = nullptr;
  // Taken after key_lock when both are needed.
  std::mutex window_lock;

  // ShowCursor(FALSE) calls of ConfigLocalCursor not yet given back by a ShowCursor(TRUE) of its
  // own: the most that StopListening gives back.
  std::atomic<int> cursor_hides{0};
  std::atomic<bool> cursor_show{false};
  std::atomic<bool> cursor_move_limit{false};
  HWND host_window = nullptr;
  std::atomic<HHOOK> keyboard_hook{nullptr};
};

}  // namespace input

#endif  // TINDREL_TINDREL_MANAGER_H_
