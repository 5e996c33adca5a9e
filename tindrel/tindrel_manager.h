// The process-wide manager behind tindrel's exports: logging, the listener windows (one listening,
// stopped ones retired until their threads end), the keyboard hook with the lock-key reset, and the
// local cursor. The host may call any export from inside its callbacks, and from several threads.
#ifndef TINDREL_TINDREL_MANAGER_H_
#define TINDREL_TINDREL_MANAGER_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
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
  // are released through it, on the hook thread, after the call has returned.
  void StartListening(HWND host, InputEventCallback on_input, JoystickEventCallback on_joystick);
  void StopListening();
  void DeleteRetiredWindow();

  // Passed to the listening window only.
  void SetHostTopLeft(int left, int top);
  void SetVideoPosition(int left, int top, int width, int height);
  void UseMouseRelativeMode(bool relative);

  // Keyboard. Every keyboard record but the nine of SetWindowActive(true) reaches the host on the
  // hook thread, in the order the keys came; the exports only queue what they cause.
  bool HookKeyboard();
  // Removing the hook releases every key the host was told is down (on the hook thread, once it
  // retrieves messages again).
  void UnHookKeyboard();
  // Switching forwarding off releases every key the host was told is down.
  void SetWindowActive(bool active);
  void ResetKeyboard();
  void ResetKeyPressed(bool pressed, uint32_t key, uint32_t scan);
  // Makes the calling thread the one that delivers keyboard records when another thread has queued
  // them (HookKeyboard does this; tests that play the hook thread without the system's hook call it
  // themselves). That thread must keep retrieving messages.
  void OpenHookThreadWindow();
  // Delivers the queued keyboard records on the calling thread (the hook thread), each only if it
  // is still due: a press only if forwarding has not ended since the key went down, a key-up only
  // if the host was told of the press. Inside a callback of this thread, once it has returned.
  void DeliverQueuedKeys();
  // The same, asked for through a hook thread window: unless a newer hook thread has taken over.
  void DeliverQueuedKeysFor(HWND window);

  // Local cursor: shows or hides it and confines it to the host window or releases it.
  void ConfigLocalCursor(bool show, bool move_limit);

  // For tests: whether keys are forwarded right now, and the listening window.
  bool KeyForwardingForTesting();
  std::shared_ptr<TindrelWindow> CurrentWindowForTesting() { return CurrentWindow(); }

 private:
  friend bool ProcessKeyBoardHook(const KBDLLHOOKSTRUCT& kb);
  friend LRESULT CALLBACK OnKeyboardHook(int code, WPARAM wparam, LPARAM lparam);

  using WindowRef = std::shared_ptr<TindrelWindow>;

  // A key the host was told is down, or whose press is on its way there. Keyed by the virtual key
  // and the extended flag: the main and numpad Enter share a virtual key.
  struct HeldKey {
    uint32_t vk_code;
    uint32_t scan_code;
    uint32_t extended;      // kKeyExtended or 0
    WindowRef window;       // the one whose callback got the press, and gets the release
    bool down = false;      // the host was told of a press and of no release since
    int queued_presses = 0;  // presses waiting in the keyboard queue
    bool press_in_flight = false;  // a press of it is being delivered right now

    bool Idle() const { return !down && queued_presses == 0 && !press_in_flight; }
    // The key's release: the press's scan code, released, and extended if the press was.
    InputEvent ReleaseEvent() const;
  };
  using HeldKeyRef = std::shared_ptr<HeldKey>;

  // One record waiting for the hook thread.
  struct QueuedKey {
    enum Kind { kPress, kKeyUp, kOwedRelease } kind;
    InputEvent event;
    HeldKeyRef key;
    WindowRef window;  // a press's listening window, an owed release's receiver
    uint64_t endings;  // a press: forwarding's endings when the key went down
  };

  TindrelManager();

  // With key_lock held: the listening window leaves current_window. With window_lock held as well:
  // it joins the retired windows unless no thread of its own is left to end (it never started, or
  // its thread has already ended), in which case it is simply dropped.
  WindowRef RetireCurrentWindow();
  // With key_lock held: forwarding has ended (or the hook is gone). Presses still queued will not
  // be delivered, and every key the host was told is down gets its release queued, most recent
  // first. Wakes the hook thread.
  void EndKeyForwarding();
  // With key_lock held: the key's entry for a hook event, or null.
  HeldKeyRef FindHeldKey(uint32_t vk, uint32_t extended);
  // With key_lock held: forgets the key once nothing is pending for it; or every such key.
  void ForgetIfIdle(const HeldKeyRef& key);
  void ForgetIdleKeys();
  // Delivers the keyboard queue on the calling thread until it is empty.
  void DeliverKeyQueue();
  // With key_lock held: whether the record taken off the queue is still due, and if so through
  // which window; the key's state follows.
  bool TakeIfDue(const QueuedKey& next, WindowRef* window);
  // The listening window, or null.
  WindowRef CurrentWindow();
  // ConfigLocalCursor's steps. With give_back_only (StopListening) only the hides this library made
  // on the calling thread are given back, and never beyond a counter of zero.
  void ApplyLocalCursor(bool show, bool move_limit, bool give_back_only);
  // With cursor_lock held: frees the confinement ConfigLocalCursor set, if it is still in force.
  void ReleaseOwnConfinement();

  // Guards the keyboard's state below. Held only for short bookkeeping, never across a call into
  // the host, so neither the hook nor an export ever waits for a callback.
  std::mutex key_lock;
  // The listening window.
  WindowRef current_window;
  // Keyboard forwarding.
  bool m_bUiWindowActive = false;
  // Counts the switches of forwarding; a switch on that a later call has overtaken does nothing.
  uint64_t activation_ = 0;
  // Counts the endings of forwarding (off, stop, replacement, unhook): a press queued before one is
  // not delivered.
  uint64_t endings_ = 0;
  // Keys the host was told are down or whose press is queued, in the order they went down.
  std::vector<HeldKeyRef> held_keys;
  // Keyboard records for the hook thread, in order, and whether a thread is delivering them.
  std::deque<QueuedKey> key_queue;
  bool delivering_keys_ = false;
  // The hook thread's window, through which other threads wake it.
  HWND hook_thread_window = nullptr;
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
  // own, per thread: the display counter is the thread's, so only StopListening on the same thread
  // can give them back. Guarded by cursor_lock.
  std::map<DWORD, int> cursor_hides;
  // The confinement ConfigLocalCursor set, as the system took it, while it is in force.
  bool cursor_clipped = false;
  RECT cursor_clip = {};
  std::mutex cursor_lock;
  std::atomic<bool> cursor_show{false};
  std::atomic<bool> cursor_move_limit{false};
  HWND host_window = nullptr;
  std::atomic<HHOOK> keyboard_hook{nullptr};
};

}  // namespace input

#endif  // TINDREL_TINDREL_MANAGER_H_
