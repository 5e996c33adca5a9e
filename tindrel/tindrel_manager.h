// The process-wide manager behind tindrel's exports: logging, the listener windows (one listening,
// stopped ones retired until their threads end), the keyboard hook with the lock-key reset, and the
// local cursor.
#ifndef TINDREL_TINDREL_MANAGER_H_
#define TINDREL_TINDREL_MANAGER_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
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
  // its own thread deletes when it ends (DeleteRetiredWindow, the windows' exit callback). The keys
  // the host was told are down through the stopped window are released through it first.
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

  // Holds key_lock for a scope, unless the calling thread holds it already (the host's keyboard
  // callback runs under it and may call the exports): only the outermost hold locks. Windows
  // that are to be deleted while it is held are deleted when the outermost hold lets go, once no
  // delivery on this thread's stack can still be using them.
  class KeyLockHold {
   public:
    explicit KeyLockHold(TindrelManager* manager);
    ~KeyLockHold();
    KeyLockHold(const KeyLockHold&) = delete;
    KeyLockHold& operator=(const KeyLockHold&) = delete;

    // The outermost hold of the calling thread, or null.
    static KeyLockHold* OnThisThread();
    void DeleteLater(TindrelWindow* window) { deferred_.push_back(window); }

   private:
    // The calling thread's outermost hold.
    static KeyLockHold*& ThreadSlot();

    TindrelManager* const manager_;
    const bool outermost_;
    std::vector<TindrelWindow*> deferred_;
  };

  TindrelManager();

  // The retire step, with window_lock held: the listening window joins the retired ones. Returns
  // the window if no thread of its own will delete it (it never started, or its thread has already
  // ended); the caller deletes it after letting go of window_lock.
  TindrelWindow* RetireCurrentWindow();
  // Deletes a window once no keyboard delivery can be using it.
  void DeleteWindow(TindrelWindow* window);
  // Releases, through the listening window, the keys the host was told are down.
  void ReleaseHeldKeys();
  // ConfigLocalCursor's steps. With give_back_only (StopListening) the display counter is moved
  // only by the hides this library made since listening began, so a listening cycle leaves the
  // counter where it found it.
  void ApplyLocalCursor(bool show, bool move_limit, bool give_back_only);

  // The listening window. Written by host threads under window_lock; read without it by host
  // threads and, under key_lock, by the hook thread. A window is deleted only after it has left
  // this slot and under key_lock, so a delivery never runs into a deleted window.
  std::atomic<TindrelWindow*> current_window{nullptr};
  // Stopped windows whose listener threads may still run; each is deleted by its own thread's exit
  // callback (or at once when its thread never started). Guarded by window_lock.
  std::vector<TindrelWindow*> retired_windows;
  // The listening window if its thread has ended on its own (a failure): deleted when it is
  // retired. Guarded by window_lock.
  TindrelWindow* ended_window = nullptr;
  std::mutex window_lock;
  // Held by the keyboard path while it checks the active flag, reads current_window and delivers.
  std::mutex key_lock;

  std::atomic<bool> m_bUiWindowActive{false};
  // Per Shift key (left, right): its last press was kept from the local system, so its release
  // must be kept too. Guarded by key_lock (the hook thread).
  bool shift_press_kept[2] = {false, false};
  // ShowCursor(FALSE) calls of ConfigLocalCursor not yet given back by a ShowCursor(TRUE) of its
  // own: what StopListening gives back.
  std::atomic<int> cursor_hides{0};
  std::atomic<bool> cursor_show{false};
  std::atomic<bool> cursor_move_limit{false};
  HWND host_window = nullptr;
  std::atomic<HHOOK> keyboard_hook{nullptr};
};

}  // namespace input

#endif  // TINDREL_TINDREL_MANAGER_H_
