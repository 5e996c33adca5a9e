// Game controllers of the listener: SDL2's joystick events become controller messages for the
// host (bare JCE fields), and the three payload encoders.
#include "tindrel/game_controllers.h"

#include <algorithm>
#include <vector>

#include "common/jce_field_writer.h"
#include "tindrel/input_sdl_wrapper.h"
#include "tindrel/tindrel_window.h"
#include "tindrel/window_log.h"

namespace input {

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
  WINDOW_LOG(INFO) << "axes:" << sdl.SDL_JoystickNumAxes(joystick);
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
    WINDOW_LOG(ERROR) << "Couldn't find joystick :" << id;
    return nullptr;
  }
  return found->second;
}

void TindrelWindow::SendJoystickPayload(int kind, const std::vector<char>& payload) {
  SendJoystickEvent(kind, payload.data(), static_cast<int>(payload.size()));
}

void TindrelWindow::SendControl(SDL_Joystick* joystick, JoystickEventKind kind, JoystickControl code,
                                int32_t value, int32_t x, int32_t y) {
  // Stopped by a callback that came before (the left stick's, say): nothing new goes out.
  if (stopping_.load()) return;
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
    WINDOW_LOG(ERROR) << "Couldn't open joystick:" << (reason != nullptr ? reason : "");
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
  // Told once the callback has returned; one that throws has refused the pad.
  if (std::find(pads_told_added_.begin(), pads_told_added_.end(), info.instance_id) == pads_told_added_.end()) {
    pads_told_added_.push_back(info.instance_id);
  }
}

void TindrelWindow::OnJoystickRemoved(const SDL_JoyDeviceEvent& event) {
  auto found = joysticks.find(event.which);
  if (found == joysticks.end()) {
    WINDOW_LOG(ERROR) << "Couldn't find joystick :" << event.which;
    return;
  }
  g_sdl_wrapper.Get().SDL_JoystickClose(found->second);
  joysticks.erase(found);
  pads_told_added_.erase(std::remove(pads_told_added_.begin(), pads_told_added_.end(), event.which),
                         pads_told_added_.end());
  JoystickDeviceId id;
  id.instance_id = event.which;
  SendJoystickPayload(static_cast<int>(event.type), EncodeJoystickDeviceId(id));
}

void TindrelWindow::RemovePadsToldAdded() {
  // The remote game would keep a pad's buttons and sticks where they were last reported; a
  // removal lets go of all of them at once. Each pad leaves the list before its call, so a
  // callback that throws does not get the same pad again.
  while (!pads_told_added_.empty()) {
    JoystickDeviceId id;
    id.instance_id = pads_told_added_.front();
    pads_told_added_.erase(pads_told_added_.begin());
    SendJoystickPayload(SDL_JOYDEVICEREMOVED, EncodeJoystickDeviceId(id));
  }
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
