// Game controllers: the encoders of the three controller payloads. The handlers of SDL2's joystick
// events are methods of the listener (TindrelWindow::OnJoystick*), defined in game_controllers.cc.
#ifndef TINDREL_GAME_CONTROLLERS_H_
#define TINDREL_GAME_CONTROLLERS_H_

#include <vector>

#include "tindrel/joystick_event.h"

namespace input {

// The controller payloads as bare JCE fields, each integer in its shortest form.
std::vector<char> EncodeJoystickDeviceInfo(const JoystickDeviceInfo& info);
std::vector<char> EncodeJoystickDeviceId(const JoystickDeviceId& id);
std::vector<char> EncodeJoystickEvent(const JoystickEvent& event);

}  // namespace input

#endif  // TINDREL_GAME_CONTROLLERS_H_
