#include "tindrel/tindrel_window.h"

#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "common/jce_field_writer.h"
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

void TindrelWindow::Start() {
  LOG(INFO) << "starting input capture";
  std::thread listener(&TindrelWindow::RunMessageLoop, this);
  listener.detach();
  started_ = true;
}

void TindrelWindow::Stop() {
  LOG(INFO) << "stop input capture";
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
}

void TindrelWindow::SetMouseRelativeMode(bool relative) {
  LOG(INFO) << "set mouse relative mode:" << static_cast<int>(relative);
  mouse_relative_mode.exchange(relative);
}

void TindrelWindow::SendInputEvent(const InputEvent& event) {
  std::vector<char> record(sizeof(InputEvent));
  std::memcpy(record.data(), &event, sizeof(InputEvent));
  qov::JceFieldWriter writer;
  writer.writeInt32(kInputEventCommand, 0);
  writer.writeBytes(record, 1);
  if (input_callback != nullptr) {
    input_callback(writer.data(), static_cast<int>(writer.length()));
  } else {
    LOG(ERROR) << "Input event is nullptr.";
  }
}

void TindrelWindow::SendJoystickEvent(int kind, const char* data, int length) {
  if (joystick_callback != nullptr) joystick_callback(kind, data, length);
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
  try {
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
          if (!sdl_polling_) {
            std::lock_guard<std::mutex> hold(g_listener_lock);
            if (stop_requested_) break;
          }
        }
      }
    } else {
      RunWithoutSdl();
    }
  } catch (const std::exception& e) {
    LOG(ERROR) << "listener failed:" << e.what();
  } catch (...) {
    LOG(ERROR) << "listener failed.";
  }
  // The quit event destroys the window inside the poll; every other way out leaves it here.
  if (m_hWnd != nullptr) DestroyWindow();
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
  RAWINPUTDEVICE device = {};
  device.usUsagePage = 0x01;  // generic desktop
  device.usUsage = 0x02;      // mouse
  device.dwFlags = RIDEV_INPUTSINK | RIDEV_DEVNOTIFY;
  device.hwndTarget = m_hWnd;
  return ::RegisterRawInputDevices(&device, 1, sizeof(device)) == TRUE;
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
  MSG msg;
  for (;;) {
    BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    if (msg.hwnd == nullptr && msg.message == kWakeMessage) {
      std::lock_guard<std::mutex> hold(g_listener_lock);
      if (stop_requested_) break;
      continue;
    }
    ::DispatchMessageW(&msg);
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
