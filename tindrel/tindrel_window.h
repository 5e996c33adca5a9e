// The listener: one object per StartListening. Its own detached thread owns a message-only window
// registered for raw mouse input, starts SDL2 through g_sdl_wrapper and polls SDL2's events (which
// also dispatches the window's messages) until Stop. The thread's last act is the exit callback,
// through which the manager deletes the object.
#ifndef TINDREL_TINDREL_WINDOW_H_
#define TINDREL_TINDREL_WINDOW_H_

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "SDL_events.h"
#include "SDL_joystick.h"
#include "tindrel/game_controllers.h"
#include "tindrel/input_event.h"
#include "tindrel/joystick_event.h"
#include "tindrel/raw_mouse.h"
#include "ui/window_impl.h"

namespace input {

class TindrelWindow : public ui::WindowImpl {
 public:
  // WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN.
  static constexpr DWORD kWindowStyle = 0x56000000;

  // Creates no window and no thread. Either callback may be null.
  TindrelWindow(std::function<void()> exit_callback, InputEventCallback on_input,
                JoystickEventCallback on_joystick);
  // Frees the joystick map (SDL2 owns and has shut down the joysticks by then) and the exit
  // callback; touches neither a Win32 window nor SDL2.
  ~TindrelWindow() override;

  // Starts the detached listener thread; throws std::system_error when it cannot be created.
  // Called once per object. The thread holds a reference to the module that contains this code
  // for its whole life and drops it as it ends, so a host may unload the library right after
  // StopListening.
  void Start();
  // Start without the exception: 0, or the system's error code.
  DWORD StartThread();
  // Asks the listener thread to end and returns at once. Works whenever it comes: before the
  // thread has reserved its quit event, while it waits for SDL2, without SDL2. From then on no new
  // mouse or controller input reaches the host through this window; what it holds goes up as the
  // thread ends.
  void Stop();

  // Settings for the listener thread; any thread, any time.
  void SetHostTopLeft(int left, int top);
  void SetVideoPosition(int left, int top, int width, int height);
  void SetHostActive(bool active);
  void SetMouseRelativeMode(bool relative);

  // Encodes the record into its 39-byte packet and hands it to the input callback on the calling
  // thread: at once, or, when the thread is inside a callback already, once that has returned.
  void SendInputEvent(const InputEvent& event);
  // Hands one controller message to the joystick callback unchanged (dropped silently without one),
  // at once or, like SendInputEvent, once the callback this thread is inside has returned.
  void SendJoystickEvent(int kind, const char* data, int length);
  // The host's input callback (may be null).
  InputEventCallback on_input() const { return input_callback; }
  // Encodes the record and calls `callback` with it now (logs at ERROR when it is null).
  static void DeliverInputEvent(InputEventCallback callback, const InputEvent& event);

  // True once Start has created the listener thread.
  bool started() const { return started_; }
  // Mouse records go to the host (for tests).
  bool HostActiveForTesting() const { return host_active.load(); }

  // The window whose listener thread is running its exit callback on the calling thread; null on
  // any other thread. Lets the exit callback find the one window it may delete.
  static TindrelWindow* ExitingOnThisThread();

  // Windows constructed and destroyed in this process so far (for tests of the lifecycle).
  static uint32_t ConstructedCount();
  static uint32_t DestroyedCount();
  // While set, Start fails as it does when the system cannot create the thread (for tests).
  static void SetFailStartsForTesting(bool fail);

  bool ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                            LRESULT& result) override;

  // Turns the mouse part of one raw-input report into at most one mouse record for the host.
  // Called on the listener thread for every WM_INPUT; public so that tests can feed it made-up
  // reports. The second form reads the throttle's clock from `clock` instead of GetTickCount64.
  // Motion that the throttle holds back is carried into the next motion record, or goes out as a
  // record of its own just before a button or wheel record. A held-back report of absolute
  // coordinates (MOUSE_MOVE_ABSOLUTE) replaces what was held back instead of adding to it.
  void OnRawMouse(const RAWMOUSE& mouse);
  void OnRawMouse(const RAWMOUSE& mouse, TickSource clock);
  // The listener's mouse chores between messages: once the throttle allows, the motion held back
  // goes out (relative: the summed deltas; absolute: the cursor's latest position); while the host
  // is inactive, or has been since the last look, held motion is dropped and every button the
  // host was told is down is released.
  void FlushMouse();
  void FlushMouse(TickSource clock);
  // Sends a release for every mouse button the host was told is down, and forgets them.
  void ReleaseHeldButtons();

 private:
  // Listener thread.
  void RunMessageLoop();
  bool CreateMessageWindow();
  bool RegisterRawInput();
  bool InitSdl();
  // Handles every queued SDL2 event; -1 when the quit event came (the window is destroyed then),
  // else 0.
  int PollSdlEvents();
  // Without SDL2 the thread still needs to dispatch its messages, to flush the mouse and to see
  // Stop.
  void RunWithoutSdl();
  // Hands the process's raw mouse registration back as it was before RegisterRawInput took it,
  // unless someone has registered the mouse anew since.
  void RestoreRawInput();
  static DWORD WINAPI ListenerThreadMain(void* window);

  // Raw mouse input and game controllers, on the listener thread.
  void OnInput(UINT input_code, HRAWINPUT raw_input);
  // A mouse record without buttons: the video size and the position (raw motion, or the cursor
  // inside the video with MOUSEEVENTF_ABSOLUTE).
  InputEvent MouseRecord(bool relative, LONG dx, LONG dy) const;
  // Notes the presses and releases of a report whose record reached the host.
  void NoteButtons(USHORT raw_button_flags);
  // The report's button flags without the button-ups whose press the host was not told of.
  USHORT ButtonsToForward(USHORT raw_button_flags) const;
  // Sends a press, motion or wheel record unless forwarding has ended (or the listener stopped)
  // since the listener last looked; true when it went.
  bool SendMouseRecord(const InputEvent& event);
  // The relative motion the throttle has held back, which it forgets.
  struct PendingMotion {
    int32_t dx;
    int32_t dy;
  };
  PendingMotion TakePendingMotion();
  // Sends the held-back motion, if any, as a motion record of its own.
  void SendPendingMotion(bool relative, TickSource clock);
  // If forwarding has ended since the listener last looked (even if it is back on by now): drops
  // the held-back motion and releases the held buttons.
  void CatchUpWithEndedForwarding();
  // How long the plain message loop may wait before FlushMouse has work (INFINITE: none).
  DWORD MouseFlushDelay() const;
  void OnJoystickAdded(const SDL_JoyDeviceEvent& event);
  void OnJoystickRemoved(const SDL_JoyDeviceEvent& event);
  void OnJoystickAxis(const SDL_JoyAxisEvent& event);
  void OnJoystickHat(const SDL_JoyHatEvent& event);
  void OnJoystickButton(const SDL_JoyButtonEvent& event);
  // As the listener ends: a removal (0x606) for every pad the host was told was added and not yet
  // told was removed. An exception from the callback leaves the pads not yet sent in the list.
  void RemovePadsToldAdded();
  // The open joystick with this instance id; null (and an error line) when it is not tracked.
  SDL_Joystick* FindJoystick(SDL_JoystickID id);
  // One controller message; the payload is freed by the caller after the call.
  void SendJoystickPayload(int kind, const std::vector<char>& payload);
  // A JoystickEvent of `joystick` with its own kind as the callback's kind.
  void SendControl(SDL_Joystick* joystick, JoystickEventKind kind, JoystickControl code, int32_t value,
                   int32_t x, int32_t y);

  const InputEventCallback input_callback;
  const JoystickEventCallback joystick_callback;
  std::function<void()> exit_callback;

  // Reserved by the listener thread; published to Stop under the listeners' lock.
  Uint32 quit_event_type = 0;

  std::atomic<bool> mouse_relative_mode{false};
  std::atomic<bool> host_active{false};
  std::atomic<int32_t> video_left{0};
  std::atomic<int32_t> video_top{0};
  std::atomic<int32_t> video_width{0};
  std::atomic<int32_t> video_height{0};
  std::atomic<int32_t> host_left{0};
  std::atomic<int32_t> host_top{0};
  // How many times forwarding has ended (SetHostActive(false)), so that the listener thread sees
  // an end that a quick SetHostActive(true) has already undone; and the count it last acted on.
  std::atomic<uint32_t> forwarding_ended_{0};
  uint32_t forwarding_ended_seen_ = 0;  // listener thread only

  std::unordered_map<SDL_JoystickID, SDL_Joystick*> joysticks;
  // Listener thread only: the pads the host was told were added (0x605) and not yet removed, in
  // the order they came.
  std::vector<SDL_JoystickID> pads_told_added_;

  // Listener thread only: the mouse buttons the host was told are down (one bit per button), and
  // the motion the throttle has held back.
  uint32_t held_buttons_ = 0;
  bool motion_pending_ = false;
  int32_t pending_dx_ = 0;
  int32_t pending_dy_ = 0;

  // The mouse registration found before RegisterRawInput made its own, and the target it set.
  bool registered_mouse_ = false;
  bool had_mouse_registration_ = false;
  RAWINPUTDEVICE previous_mouse_registration_ = {};
  HWND registered_target_ = nullptr;

  // This code's module, referenced for the listener thread by Start and released as it ends.
  HMODULE module_ = nullptr;

  // Stop handshake, guarded by the listeners' process-wide lock (see tindrel_window.cc).
  bool stop_requested_ = false;
  // Set by Stop; read by the listener thread before it hands input to the host.
  std::atomic<bool> stopping_{false};
  bool sdl_polling_ = false;       // SDL2 is started and the quit event type is reserved
  bool waiting_messages_ = false;  // running without SDL2 in a plain message loop
  DWORD thread_id_ = 0;

  bool started_ = false;
};

}  // namespace input

#endif  // TINDREL_TINDREL_WINDOW_H_
