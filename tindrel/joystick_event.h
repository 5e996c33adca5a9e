// The game-controller messages handed to the host's JoystickEventCallback: a kind number and a run
// of bare JCE fields (every field an integer, always written, in ascending tag order, with no
// record head around them).
#ifndef TINDREL_JOYSTICK_EVENT_H_
#define TINDREL_JOYSTICK_EVENT_H_

#include <cstdint>

namespace input {

// The callback's kind argument (and JoystickEvent::kind). The two device kinds are SDL2's own
// SDL_JOYDEVICEADDED and SDL_JOYDEVICEREMOVED event types, passed through.
enum JoystickEventKind : int32_t {
  kButtonEvent = 0,
  kDpadEvent = 1,
  kStickEvent = 2,
  kTriggerEvent = 3,
  kShoulderEvent = 4,
  kDeviceAddedEvent = 0x605,
  kDeviceRemovedEvent = 0x606,
};

// JoystickEvent::code. No event carries 8.
enum JoystickControl : int32_t {
  kButtonA = 0,
  kButtonB = 1,
  kButtonX = 2,
  kButtonY = 3,
  kButtonBack = 4,
  kButtonStart = 5,
  kLeftShoulder = 6,
  kRightShoulder = 7,
  kLeftTrigger = 9,
  kRightTrigger = 10,
  kLeftStick = 11,
  kRightStick = 12,
  kDpad = 13,
  kUnmapped = -1,
};

// Bits of a d-pad value.
enum DpadBits : int32_t {
  kDpadUp = 1,
  kDpadDown = 2,
  kDpadLeft = 4,
  kDpadRight = 8,
};

// Sent with kDeviceAddedEvent.
struct JoystickDeviceInfo {
  int32_t instance_id = 0;  // tag 0
  int32_t num_axes = 0;     // tag 1
  int32_t num_balls = 0;    // tag 2
  int32_t num_hats = 0;     // tag 3
  int32_t num_buttons = 0;  // tag 4
};

// Sent with kDeviceRemovedEvent.
struct JoystickDeviceId {
  int32_t instance_id = 0;  // tag 0
};

// Sent for every control change, with its own kind as the callback's kind.
struct JoystickEvent {
  int32_t instance_id = 0;  // tag 0
  int32_t kind = 0;         // tag 1, JoystickEventKind
  int32_t code = 0;         // tag 2, JoystickControl
  int32_t value = 0;        // tag 3: button 1/0, trigger 0..255, d-pad bits, 0 for sticks
  int32_t x = 0;            // tag 4: stick x
  int32_t y = 0;            // tag 5: stick y, positive is up
};

}  // namespace input

#endif  // TINDREL_JOYSTICK_EVENT_H_
