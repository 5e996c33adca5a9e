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

// ---- Raw mouse input --------------------------------------------------------------------------------

namespace {

// When the last pure-motion record was let through (GetTickCount64 milliseconds). Shared by every
// listener; touched only on the one listener thread that dispatches mouse input at a time.
uint64_t g_last_mouse_move_tick = 0;

uint64_t SystemTicks() {
  return ::GetTickCount64();
}

// Raw-input button bits and what each one adds to a mouse record, in the order they are applied.
struct ButtonMapping {
  USHORT raw;
  uint32_t flag;
  int32_t extra_button;  // OR-ed into mouse_data
};

constexpr ButtonMapping kButtonMappings[] = {
    {RI_MOUSE_LEFT_BUTTON_DOWN, MOUSEEVENTF_LEFTDOWN, 0},
    {RI_MOUSE_LEFT_BUTTON_UP, MOUSEEVENTF_LEFTUP, 0},
    {RI_MOUSE_RIGHT_BUTTON_DOWN, MOUSEEVENTF_RIGHTDOWN, 0},
    {RI_MOUSE_RIGHT_BUTTON_UP, MOUSEEVENTF_RIGHTUP, 0},
    {RI_MOUSE_MIDDLE_BUTTON_DOWN, MOUSEEVENTF_MIDDLEDOWN, 0},
    {RI_MOUSE_MIDDLE_BUTTON_UP, MOUSEEVENTF_MIDDLEUP, 0},
    {RI_MOUSE_BUTTON_4_DOWN, MOUSEEVENTF_XDOWN, XBUTTON1},
    {RI_MOUSE_BUTTON_4_UP, MOUSEEVENTF_XUP, XBUTTON1},
    {RI_MOUSE_BUTTON_5_DOWN, MOUSEEVENTF_XDOWN, XBUTTON2},
    {RI_MOUSE_BUTTON_5_UP, MOUSEEVENTF_XUP, XBUTTON2},
};

// a - b - c with 32-bit wrap-around.
int32_t WrappingOffset(LONG a, int32_t b, int32_t c) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b) - static_cast<uint32_t>(c));
}

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};

}  // namespace

// The report follows the platform's own header: 16 bytes in the 32-bit build, 24 in the 64-bit one.
static_assert(sizeof(RAWINPUTHEADER) == (sizeof(void*) == 4 ? 16u : 24u), "raw-input header size");
static_assert(offsetof(RAWINPUT, data.mouse) == sizeof(RAWINPUTHEADER), "the mouse report follows the header");

void TindrelWindow::OnInput(UINT, HRAWINPUT raw_input) {
  // The message goes on to DefWindowProcW as well.
  SetMsgHandled(false);

  UINT size = 0;
  ::GetRawInputData(raw_input, RID_INPUT, nullptr, &size, sizeof(RAWINPUTHEADER));
  if (size == 0) {
    DWORD error = ::GetLastError();
    LOG(ERROR) << "get raw input data size failed:" << static_cast<uint32_t>(error);
    return;
  }

  // One block per message, sized as Windows asks; malloc's alignment suits RAWINPUT.
  std::unique_ptr<void, FreeDeleter> buffer(std::malloc(size));
  UINT buffer_size = size;
  UINT read = ::GetRawInputData(raw_input, RID_INPUT, buffer.get(), &buffer_size, sizeof(RAWINPUTHEADER));
  if (read != size) {
    DWORD error = ::GetLastError();
    LOG(ERROR) << "get raw input data failed:" << static_cast<uint32_t>(error);
    return;
  }
  // Only the mouse is registered for raw input; anything else, or a report too short to hold a
  // mouse record, is not read past its end.
  const RAWINPUT* input = static_cast<const RAWINPUT*>(buffer.get());
  if (read < offsetof(RAWINPUT, data.mouse) + sizeof(RAWMOUSE) || input->header.dwType != RIM_TYPEMOUSE) {
    return;
  }
  OnRawMouse(input->data.mouse);
}

void TindrelWindow::OnRawMouse(const RAWMOUSE& mouse) {
  OnRawMouse(mouse, &SystemTicks);
}

void TindrelWindow::OnRawMouse(const RAWMOUSE& mouse, TickSource clock) {
  if (!host_active.load()) return;

  InputEvent event;
  std::memset(&event, 0, sizeof(event));
  event.category = kDeviceInput;
  event.device_type = kMouse;
  event.video_width = video_width.load();
  event.video_height = video_height.load();

  if (mouse_relative_mode.load()) {
    // Taken as motion whatever the report's usFlags say.
    event.x = mouse.lLastX;
    event.y = mouse.lLastY;
  } else {
    // The cursor's position relative to the video's top-left corner; (0, 0) if it cannot be read.
    POINT cursor = {0, 0};
    ::GetCursorPos(&cursor);
    event.x = WrappingOffset(cursor.x, video_left.load(), host_left.load());
    event.y = WrappingOffset(cursor.y, video_top.load(), host_top.load());
    event.flags |= MOUSEEVENTF_ABSOLUTE;
  }

  const USHORT buttons = mouse.usButtonFlags;
  if (buttons != 0) {
    for (const ButtonMapping& mapping : kButtonMappings) {
      if ((buttons & mapping.raw) == 0) continue;
      event.flags |= mapping.flag;
      event.mouse_data |= mapping.extra_button;
    }
    if ((buttons & RI_MOUSE_WHEEL) != 0) {
      event.flags |= MOUSEEVENTF_WHEEL;
      // The delta is signed; it replaces any extra-button bits.
      event.mouse_data = static_cast<int16_t>(mouse.usButtonData);
    }
    // Other bits (the horizontal wheel among them) add nothing, but the record still goes out.
  } else {
    event.flags |= MOUSEEVENTF_MOVE;
    if (clock() - g_last_mouse_move_tick < kMouseMoveIntervalMs) return;
    g_last_mouse_move_tick = clock();
  }

  SendInputEvent(event);
}

// ---- Game controllers -----------------------------------------------------------------------------

std::vector<char> EncodeJoystickDeviceInfo(const JoystickDeviceInfo& info) {
  qov::JceFieldWriter writer;
  writer.writeInt32(info.instance_id, 0);
  writer.writeInt32(info.num_axes, 1);
  writer.writeInt32(info.num_balls, 2);
  writer.writeInt32(info.num_hats, 3);
  writer.writeInt32(info.num_buttons, 4);
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

std::vector<char> EncodeJoystickDeviceId(const JoystickDeviceId& id) {
  qov::JceFieldWriter writer;
  writer.writeInt32(id.instance_id, 0);
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

std::vector<char> EncodeJoystickEvent(const JoystickEvent& event) {
  qov::JceFieldWriter writer;
  writer.writeInt32(event.instance_id, 0);
  writer.writeInt32(event.kind, 1);
  writer.writeInt32(event.code, 2);
  writer.writeInt32(event.value, 3);
  writer.writeInt32(event.x, 4);
  writer.writeInt32(event.y, 5);
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

namespace {

// Pads with fewer than six axes lay out their face buttons differently and report their triggers
// as buttons. A failed (negative) count counts as few.
bool HasFewAxes(SDL_Joystick* joystick) {
  SdlWrapper& sdl = g_sdl_wrapper.Get();
  LOG(INFO) << "axes:" << sdl.SDL_JoystickNumAxes(joystick);
  return sdl.SDL_JoystickNumAxes(joystick) < 6;
}

// The trigger axes 4 and 5 (-32768..32767) as 0..255.
int32_t TriggerValue(Sint16 value) {
  return static_cast<int32_t>((value + 32768) / 65535.0 * 255.0);
}

// Stick y from SDL2's axis, which grows downwards: positive is up, and -32768 cannot be negated in
// 16 bits, so it becomes 32767.
int32_t StickY(Sint16 value) {
  return value == -32768 ? 32767 : -static_cast<int32_t>(value);
}

}  // namespace

SDL_Joystick* TindrelWindow::FindJoystick(SDL_JoystickID id) {
  auto found = joysticks.find(id);
  if (found == joysticks.end()) {
    LOG(ERROR) << "Couldn't find joystick :" << id;
    return nullptr;
  }
  return found->second;
}

void TindrelWindow::SendJoystickPayload(int kind, const std::vector<char>& payload) {
  SendJoystickEvent(kind, payload.data(), static_cast<int>(payload.size()));
}

void TindrelWindow::SendControl(SDL_Joystick* joystick, JoystickEventKind kind, JoystickControl code,
                                int32_t value, int32_t x, int32_t y) {
  JoystickEvent event;
  event.instance_id = g_sdl_wrapper.Get().SDL_JoystickInstanceID(joystick);
  event.kind = kind;
  event.code = code;
  event.value = value;
  event.x = x;
  event.y = y;
  SendJoystickPayload(kind, EncodeJoystickEvent(event));
}

void TindrelWindow::OnJoystickAdded(const SDL_JoyDeviceEvent& event) {
  SdlWrapper& sdl = g_sdl_wrapper.Get();
  SDL_Joystick* joystick = sdl.SDL_JoystickOpen(event.which);
  if (joystick == nullptr) {
    const char* reason = sdl.SDL_GetError();
    LOG(ERROR) << "Couldn't open joystick:" << (reason != nullptr ? reason : "");
    return;
  }
  JoystickDeviceInfo info;
  info.instance_id = sdl.SDL_JoystickInstanceID(joystick);
  joysticks[info.instance_id] = joystick;
  info.num_buttons = sdl.SDL_JoystickNumButtons(joystick);
  info.num_hats = sdl.SDL_JoystickNumHats(joystick);
  info.num_balls = sdl.SDL_JoystickNumBalls(joystick);
  info.num_axes = sdl.SDL_JoystickNumAxes(joystick);
  SendJoystickPayload(static_cast<int>(event.type), EncodeJoystickDeviceInfo(info));
}

void TindrelWindow::OnJoystickRemoved(const SDL_JoyDeviceEvent& event) {
  auto found = joysticks.find(event.which);
  if (found == joysticks.end()) {
    LOG(ERROR) << "Couldn't find joystick :" << event.which;
    return;
  }
  g_sdl_wrapper.Get().SDL_JoystickClose(found->second);
  joysticks.erase(found);
  JoystickDeviceId id;
  id.instance_id = event.which;
  SendJoystickPayload(static_cast<int>(event.type), EncodeJoystickDeviceId(id));
}

void TindrelWindow::OnJoystickAxis(const SDL_JoyAxisEvent& event) {
  SDL_Joystick* joystick = FindJoystick(event.which);
  if (joystick == nullptr) return;

  if (event.axis == 4 || event.axis == 5) {
    SendControl(joystick, kTriggerEvent, event.axis == 4 ? kLeftTrigger : kRightTrigger, TriggerValue(event.value),
                0, 0);
    return;
  }

  // Any other axis: report the sticks' current state, the left stick first.
  SdlWrapper& sdl = g_sdl_wrapper.Get();
  const int axes = sdl.SDL_JoystickNumAxes(joystick);
  if (axes <= 0) return;
  auto send_stick = [&](int first_axis, JoystickControl code) {
    const int32_t x = sdl.SDL_JoystickGetAxis(joystick, first_axis);
    int32_t y = -32768;  // a stick without a y axis
    if (first_axis + 1 < sdl.SDL_JoystickNumAxes(joystick)) {
      y = StickY(sdl.SDL_JoystickGetAxis(joystick, first_axis + 1));
    }
    SendControl(joystick, kStickEvent, code, 0, x, y);
  };
  send_stick(0, kLeftStick);
  if (2 < axes) send_stick(2, kRightStick);
}

void TindrelWindow::OnJoystickHat(const SDL_JoyHatEvent& event) {
  SDL_Joystick* joystick = FindJoystick(event.which);
  if (joystick == nullptr) return;
  // Every hat reports as the one d-pad.
  int32_t dpad = 0;
  if (event.value & SDL_HAT_UP) dpad |= kDpadUp;
  if (event.value & SDL_HAT_DOWN) dpad |= kDpadDown;
  if (event.value & SDL_HAT_LEFT) dpad |= kDpadLeft;
  if (event.value & SDL_HAT_RIGHT) dpad |= kDpadRight;
  SendControl(joystick, kDpadEvent, kDpad, dpad, 0, 0);
}

void TindrelWindow::OnJoystickButton(const SDL_JoyButtonEvent& event) {
  SDL_Joystick* joystick = FindJoystick(event.which);
  if (joystick == nullptr) return;
  const bool pressed = event.type == SDL_JOYBUTTONDOWN;
  const int32_t value = pressed ? 1 : 0;
  const int32_t trigger_value = pressed ? 255 : 0;

  // Consulted once per event; the buttons whose meaning depends on the layout ask again.
  const bool few_axes = HasFewAxes(joystick);
  switch (event.button) {
    case 0:
      SendControl(joystick, kButtonEvent, HasFewAxes(joystick) ? kButtonY : kButtonA, value, 0, 0);
      break;
    case 1:
      SendControl(joystick, kButtonEvent, kButtonB, value, 0, 0);
      break;
    case 2:
      SendControl(joystick, kButtonEvent, HasFewAxes(joystick) ? kButtonA : kButtonX, value, 0, 0);
      break;
    case 3:
      SendControl(joystick, kButtonEvent, HasFewAxes(joystick) ? kButtonX : kButtonY, value, 0, 0);
      break;
    case 4:
      SendControl(joystick, kShoulderEvent, kLeftShoulder, value, 0, 0);
      break;
    case 5:
      SendControl(joystick, kShoulderEvent, kRightShoulder, value, 0, 0);
      break;
    case 6:
      if (HasFewAxes(joystick)) {
        SendControl(joystick, kTriggerEvent, kLeftTrigger, trigger_value, 0, 0);
      } else {
        SendControl(joystick, kButtonEvent, kButtonBack, value, 0, 0);
      }
      break;
    case 7:
      if (HasFewAxes(joystick)) {
        SendControl(joystick, kTriggerEvent, kRightTrigger, trigger_value, 0, 0);
      } else {
        SendControl(joystick, kButtonEvent, kButtonStart, value, 0, 0);
      }
      break;
    case 8:
      SendControl(joystick, kButtonEvent, few_axes ? kButtonStart : kUnmapped, value, 0, 0);
      break;
    case 9:
      SendControl(joystick, kButtonEvent, few_axes ? kButtonBack : kUnmapped, value, 0, 0);
      break;
    default:
      SendControl(joystick, kButtonEvent, kUnmapped, value, 0, 0);
      break;
  }
}

}  // namespace input
