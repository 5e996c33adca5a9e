#include "tindrel/tindrel_window.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "common/jce_field_writer.h"
#include "tindrel/host_calls.h"
#include "tindrel/input_sdl_wrapper.h"

namespace input {

namespace {

// SDL2 has one binding and one event queue per process, so listeners take turns: a listener
// starts SDL2 only while no other one uses it. The same lock guards every listener's stop
// handshake, so that Stop can never push into an SDL2 that its listener has not started yet or
// has already released.
std::mutex g_listener_lock;
std::condition_variable g_sdl_released;
bool g_sdl_in_use = false;

// Wakes a listener that runs without SDL2 (a thread message, no window).
constexpr UINT kWakeMessage = WM_APP + 0x71;

thread_local TindrelWindow* t_exiting_window = nullptr;

std::atomic<uint32_t> g_constructed{0};
std::atomic<uint32_t> g_destroyed{0};
std::atomic<bool> g_fail_starts{false};

// Runs a part of the listener thread; an exception that ends it is logged at ERROR.
template <typename Fn>
void RunLoggingFailure(Fn&& part) {
  try {
    part();
  } catch (const std::exception& e) {
    LOG(ERROR) << "listener failed:" << e.what();
  } catch (...) {
    LOG(ERROR) << "listener failed.";
  }
}

// The process's raw-input registration for the mouse (usage page 1, usage 2), if there is one.
bool ReadMouseRegistration(RAWINPUTDEVICE* mouse) {
  std::vector<RAWINPUTDEVICE> devices;
  // Other threads (SDL2's among them) may register devices between the two calls: try again then.
  for (int attempt = 0; attempt < 4; ++attempt) {
    UINT count = 0;
    ::GetRegisteredRawInputDevices(nullptr, &count, sizeof(RAWINPUTDEVICE));
    if (count == 0) return false;
    devices.resize(count);
    UINT got = ::GetRegisteredRawInputDevices(devices.data(), &count, sizeof(RAWINPUTDEVICE));
    if (got == static_cast<UINT>(-1)) continue;
    for (UINT i = 0; i < got; ++i) {
      if (devices[i].usUsagePage == 0x01 && devices[i].usUsage == 0x02) {
        *mouse = devices[i];
        return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace

TindrelWindow::TindrelWindow(std::function<void()> exit_callback, InputEventCallback on_input,
                             JoystickEventCallback on_joystick)
    : input_callback(on_input), joystick_callback(on_joystick), exit_callback(std::move(exit_callback)) {
  g_constructed.fetch_add(1);
}

TindrelWindow::~TindrelWindow() {
  g_destroyed.fetch_add(1);
}

TindrelWindow* TindrelWindow::ExitingOnThisThread() {
  return t_exiting_window;
}

uint32_t TindrelWindow::ConstructedCount() {
  return g_constructed.load();
}

uint32_t TindrelWindow::DestroyedCount() {
  return g_destroyed.load();
}

void TindrelWindow::SetFailStartsForTesting(bool fail) {
  g_fail_starts.store(fail);
}

void TindrelWindow::Start() {
  if (DWORD error = StartThread()) {
    throw std::system_error(static_cast<int>(error), std::system_category(), "listener thread");
  }
}

DWORD TindrelWindow::StartThread() {
  LOG(INFO) << "starting input capture";
  // The thread runs this module's code until its very end, also after StopListening has returned:
  // it keeps the module loaded until then, whatever the host does with its own reference.
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&TindrelWindow::ListenerThreadMain), &module)) {
    module = nullptr;
  }
  module_ = module;
  HANDLE thread = nullptr;
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  if (!g_fail_starts.load()) {
    thread = ::CreateThread(nullptr, 0, &TindrelWindow::ListenerThreadMain, this, 0, nullptr);
    error = ::GetLastError();
  }
  if (thread == nullptr) {
    module_ = nullptr;
    if (module != nullptr) ::FreeLibrary(module);
    return error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY;
  }
  ::CloseHandle(thread);  // detached
  started_ = true;
  return 0;
}

DWORD WINAPI TindrelWindow::ListenerThreadMain(void* window) {
  auto* self = static_cast<TindrelWindow*>(window);
  // The window may be deleted by the end of RunMessageLoop: take what the end needs first.
  HMODULE module = self->module_;
  self->RunMessageLoop();
  // Drops the thread's reference and ends the thread without returning into code that may just
  // have been unloaded.
  if (module != nullptr) ::FreeLibraryAndExitThread(module, 0);
  return 0;
}

void TindrelWindow::Stop() {
  LOG(INFO) << "stop input capture";
  stopping_.store(true);
  host_active.store(false);
  std::lock_guard<std::mutex> hold(g_listener_lock);
  stop_requested_ = true;
  if (sdl_polling_) {
    SDL_Event quit;
    std::memset(&quit, 0, sizeof(quit));
    quit.type = quit_event_type;
    g_sdl_wrapper.Get().SDL_PushEvent(&quit);
  } else if (waiting_messages_) {
    ::PostThreadMessageW(thread_id_, kWakeMessage, 0, 0);
  }
  // A listener still waiting for SDL2 gives up waiting.
  g_sdl_released.notify_all();
}

void TindrelWindow::SetHostTopLeft(int left, int top) {
  LOG(INFO) << "set window top:" << static_cast<uint32_t>(top) << ", left:" << static_cast<uint32_t>(left);
  host_left.exchange(left);
  host_top.exchange(top);
}

void TindrelWindow::SetVideoPosition(int left, int top, int width, int height) {
  LOG(INFO) << "set video position left:" << static_cast<uint32_t>(left) << ",top:" << static_cast<uint32_t>(top)
            << ",width:" << static_cast<uint32_t>(width) << ",height:" << static_cast<uint32_t>(height);
  video_left.exchange(left);
  video_top.exchange(top);
  video_width.exchange(width);
  video_height.exchange(height);
}

void TindrelWindow::SetHostActive(bool active) {
  LOG(INFO) << "set host active:" << static_cast<int>(active);
  host_active.exchange(active);
  if (!active) {
    forwarding_ended_.fetch_add(1);
    // A listener without SDL2 waits for messages: wake it to release the buttons held.
    std::lock_guard<std::mutex> hold(g_listener_lock);
    if (waiting_messages_) ::PostThreadMessageW(thread_id_, kWakeMessage, 0, 0);
  }
}

void TindrelWindow::SetMouseRelativeMode(bool relative) {
  LOG(INFO) << "set mouse relative mode:" << static_cast<int>(relative);
  mouse_relative_mode.exchange(relative);
}

void TindrelWindow::SendInputEvent(const InputEvent& event) {
  if (input_callback == nullptr) {
    LOG(ERROR) << "Input event is nullptr.";
    return;
  }
  const InputEventCallback callback = input_callback;
  HostCall::Run([callback, event] { DeliverInputEvent(callback, event); });
}

void TindrelWindow::DeliverInputEvent(InputEventCallback callback, const InputEvent& event) {
  if (callback == nullptr) {
    LOG(ERROR) << "Input event is nullptr.";
    return;
  }
  std::vector<char> record(sizeof(InputEvent));
  std::memcpy(record.data(), &event, sizeof(InputEvent));
  qov::JceFieldWriter writer;
  writer.writeInt32(kInputEventCommand, 0);
  writer.writeBytes(record, 1);
  callback(writer.data(), static_cast<int>(writer.length()));
}

void TindrelWindow::SendJoystickEvent(int kind, const char* data, int length) {
  if (joystick_callback == nullptr) return;
  const JoystickEventCallback callback = joystick_callback;
  if (HostCall::InsideOnThisThread()) {
    // The data is the caller's only for this call: the queued call keeps a copy.
    std::vector<char> copy(data, data + (length > 0 ? length : 0));
    HostCall::Run([callback, kind, copy, length] { callback(kind, copy.data(), length); });
    return;
  }
  HostCall::Run([callback, kind, data, length] { callback(kind, data, length); });
}

void TindrelWindow::RunMessageLoop() {
  LOG(INFO) << "enter message loop";
  {
    std::lock_guard<std::mutex> hold(g_listener_lock);
    thread_id_ = ::GetCurrentThreadId();
  }
  // Give the thread its message queue before anyone may post to it.
  MSG peek;
  ::PeekMessageW(&peek, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

  bool owns_sdl = false;
  bool sdl_ready = false;
  bool stopped = false;
  RunLoggingFailure([&] {
    CreateMessageWindow();

    {
      std::unique_lock<std::mutex> hold(g_listener_lock);
      g_sdl_released.wait(hold, [this] { return !g_sdl_in_use || stop_requested_; });
      if (!stop_requested_) {
        g_sdl_in_use = true;
        owns_sdl = true;
      }
    }
    // The mouse registration is process-wide and the last one wins, so it is made only in this
    // listener's turn: a replaced listener that is still starting up cannot take the mouse away from
    // the one that replaced it, and one that gives up its turn never registers.
    if (owns_sdl) RegisterRawInput();
    if (owns_sdl && InitSdl()) {
      Uint32 type = g_sdl_wrapper.Get().SDL_RegisterEvents(1);
      std::lock_guard<std::mutex> hold(g_listener_lock);
      quit_event_type = type;
      sdl_ready = true;
      // (Uint32)-1: SDL2 has no event type left, so no quit event can come; the stop flag ends
      // the loop instead.
      sdl_polling_ = type != static_cast<Uint32>(-1);
      stopped = stop_requested_;
    }

    if (sdl_ready) {
      if (!stopped) {
        while (PollSdlEvents() == 0) {
          FlushMouse();
          if (!sdl_polling_) {
            std::lock_guard<std::mutex> hold(g_listener_lock);
            if (stop_requested_) break;
          }
        }
      }
    } else {
      RunWithoutSdl();
    }
  });
  // However the listener ends, the buttons the host holds down through it go up.
  RunLoggingFailure([this] { ReleaseHeldButtons(); });
  // And the pads it was told about are gone, with whatever they held: each one, even after a
  // callback that throws.
  do {
    RunLoggingFailure([this] { RemovePadsToldAdded(); });
  } while (!pads_told_added_.empty());
  // The quit event destroys the window inside the poll; every other way out leaves it here.
  if (m_hWnd != nullptr) DestroyWindow();
  RestoreRawInput();
  LOG(INFO) << "exit message loop";

  if (owns_sdl) {
    {
      std::lock_guard<std::mutex> hold(g_listener_lock);
      sdl_polling_ = false;
    }
    g_sdl_wrapper.Get().UnInitialize();
    {
      std::lock_guard<std::mutex> hold(g_listener_lock);
      g_sdl_in_use = false;
    }
    g_sdl_released.notify_all();
  }

  // The callback may delete this object: nothing of it is touched afterwards.
  std::function<void()> on_exit = std::move(exit_callback);
  if (on_exit) {
    t_exiting_window = this;
    on_exit();
    t_exiting_window = nullptr;
  }
}

bool TindrelWindow::CreateMessageWindow() {
  HWND hwnd = Create(HWND_MESSAGE, nullptr, nullptr, kWindowStyle, 0);
  return ::IsWindow(hwnd) != FALSE;
}

bool TindrelWindow::RegisterRawInput() {
  // The registration is the process's, not ours: the host may have one of its own, which it gets
  // back when this listener ends.
  had_mouse_registration_ = ReadMouseRegistration(&previous_mouse_registration_);
  RAWINPUTDEVICE device = {};
  device.usUsagePage = 0x01;  // generic desktop
  device.usUsage = 0x02;      // mouse
  device.dwFlags = RIDEV_INPUTSINK | RIDEV_DEVNOTIFY;
  device.hwndTarget = m_hWnd;
  registered_mouse_ = ::RegisterRawInputDevices(&device, 1, sizeof(device)) == TRUE;
  registered_target_ = m_hWnd;
  return registered_mouse_;
}

void TindrelWindow::RestoreRawInput() {
  if (!registered_mouse_) return;
  registered_mouse_ = false;
  RAWINPUTDEVICE now = {};
  if (!ReadMouseRegistration(&now) || now.hwndTarget != registered_target_) return;
  if (had_mouse_registration_ &&
      ::RegisterRawInputDevices(&previous_mouse_registration_, 1, sizeof(RAWINPUTDEVICE)) == TRUE) {
    return;
  }
  // Nothing to give back (or it no longer registers): no registration is left pointing at the
  // destroyed window.
  RAWINPUTDEVICE remove = {};
  remove.usUsagePage = 0x01;
  remove.usUsage = 0x02;
  remove.dwFlags = RIDEV_REMOVE;
  remove.hwndTarget = nullptr;
  ::RegisterRawInputDevices(&remove, 1, sizeof(remove));
}

bool TindrelWindow::InitSdl() {
  return g_sdl_wrapper.Get().Initialize();
}

void TindrelWindow::RunWithoutSdl() {
  {
    std::lock_guard<std::mutex> hold(g_listener_lock);
    if (stop_requested_) return;
    waiting_messages_ = true;
  }
  bool ended = false;
  while (!ended) {
    // Sleeps until a message comes or the mouse has work (held-back motion, buttons to release).
    ::MsgWaitForMultipleObjectsEx(0, nullptr, MouseFlushDelay(), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG msg;
    while (!ended && ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        ended = true;
      } else if (msg.hwnd == nullptr && msg.message == kWakeMessage) {
        std::lock_guard<std::mutex> hold(g_listener_lock);
        ended = stop_requested_;
      } else {
        ::DispatchMessageW(&msg);
      }
    }
    if (!ended) FlushMouse();
  }
  std::lock_guard<std::mutex> hold(g_listener_lock);
  waiting_messages_ = false;
}

int TindrelWindow::PollSdlEvents() {
  SdlWrapper& sdl = g_sdl_wrapper.Get();
  SDL_Event event;
  while (sdl.SDL_PollEvent(&event) != 0) {
    if (event.type == quit_event_type) {
      DestroyWindow();
      return -1;
    }
    // Stopped: what is still queued ahead of the quit event no longer reaches the host.
    if (stopping_.load()) continue;
    switch (event.type) {
      case SDL_JOYAXISMOTION:
        LOG(INFO) << "Joystick " << event.jaxis.which << " axis " << static_cast<int>(event.jaxis.axis)
                  << " value: " << static_cast<int>(event.jaxis.value);
        OnJoystickAxis(event.jaxis);
        break;
      case SDL_JOYHATMOTION:
        LOG(INFO) << "Joystick " << event.jhat.which << " hat " << static_cast<int>(event.jhat.hat)
                  << " value: " << static_cast<int>(event.jhat.value);
        OnJoystickHat(event.jhat);
        break;
      case SDL_JOYBUTTONDOWN:
        LOG(INFO) << "Joystick " << event.jbutton.which << " button " << static_cast<int>(event.jbutton.button)
                  << " down";
        OnJoystickButton(event.jbutton);
        break;
      case SDL_JOYBUTTONUP:
        LOG(INFO) << "Joystick " << event.jbutton.which << " button " << static_cast<int>(event.jbutton.button)
                  << " up";
        OnJoystickButton(event.jbutton);
        break;
      case SDL_JOYDEVICEADDED:
        LOG(INFO) << "Joystick device added:" << event.jdevice.which;
        OnJoystickAdded(event.jdevice);
        break;
      case SDL_JOYDEVICEREMOVED:
        LOG(INFO) << "Joystick device removed:" << event.jdevice.which;
        OnJoystickRemoved(event.jdevice);
        break;
      default:  // ball motion and everything else
        break;
    }
  }
  return 0;
}

bool TindrelWindow::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                         LRESULT& result) {
  bool saved_handled = IsMsgHandled();
  bool handled = false;
  switch (message) {
    case WM_INPUT:
      SetMsgHandled(true);
      OnInput(GET_RAWINPUT_CODE_WPARAM(wparam), reinterpret_cast<HRAWINPUT>(lparam));
      result = 0;
      handled = IsMsgHandled();
      break;
    case WM_CREATE:
      result = 0;
      handled = true;
      break;
    default:
      break;
  }
  SetMsgHandled(saved_handled);
  return handled;
}

}  // namespace input
