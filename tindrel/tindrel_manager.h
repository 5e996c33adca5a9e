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
  // its own thread deletes when it ends (DeleteRetiredWindow, the windows' exit callback).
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
  void SetWindowActive(bool active);
  void ResetKeyboard();
  void ResetKeyPressed(bool pressed, uint32_t key, uint32_t scan);

  // Local cursor: shows or hides it and confines it to the host window or releases it.
  void ConfigLocalCursor(bool show, bool move_limit);

 private:
  friend bool ProcessKeyBoardHook(const KBDLLHOOKSTRUCT& kb);
  friend LRESULT CALLBACK OnKeyboardHook(int code, WPARAM wparam, LPARAM lparam);

  TindrelManager();

  // The retire step, with window_lock held: the listening window joins the retired ones.
  void RetireCurrentWindow();
  // Deletes a window once no keyboard delivery can be using it.
  void DeleteWindow(TindrelWindow* window);

  // The listening window. Written by host threads under window_lock; read without it by host
  // threads and, under key_lock, by the hook thread. A window is deleted only after it has left
  // this slot and under key_lock, so a delivery never runs into a deleted window.
  std::atomic<TindrelWindow*> current_window{nullptr};
  // Stopped windows whose listener threads may still run; each is deleted by its own thread's exit
  // callback (or at once when its thread never started). Guarded by window_lock.
  std::vector<TindrelWindow*> retired_windows;
  std::mutex window_lock;
  // Held by the keyboard path while it checks the active flag, reads current_window and delivers.
  std::mutex key_lock;

  std::atomic<bool> m_bUiWindowActive{false};
  std::atomic<bool> cursor_show{false};
  std::atomic<bool> cursor_move_limit{false};
  HWND host_window = nullptr;
  std::atomic<HHOOK> keyboard_hook{nullptr};
};

}  // namespace input

#endif  // TINDREL_TINDREL_MANAGER_H_
