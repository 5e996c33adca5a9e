// tindrel's exported C interface, as the host sees it. Functions with arguments use stdcall; the
// callbacks use the C convention. Every function returns 0 on success.
#ifndef TINDREL_TINDREL_EXPORTS_H_
#define TINDREL_TINDREL_EXPORTS_H_

#include <windows.h>

#include "tindrel/input_event.h"

// A bool argument travels in a 32-bit slot of which only the low byte is read, as a host written
// against `bool` parameters passes it.
extern "C" {

int InitInput();
int UnInitInput();
int WINAPI StartListening(HWND host, input::InputEventCallback on_input, input::JoystickEventCallback on_joystick);
int StopListening();
int WINAPI SetWindowActive(int active);
int WINAPI SetHostTopLeft(int left, int top);
int WINAPI SetVideoPosition(int left, int top, int width, int height);
int WINAPI ConfigLocalCursor(int show, int move_limit);
int WINAPI UseMouseRelativeMode(int relative);

}  // extern "C"

// Pointer types for a host that loads the library at run time.
namespace tindrel_api {
using InitInputFn = int (*)();
using UnInitInputFn = int (*)();
using StartListeningFn = int(WINAPI*)(HWND, input::InputEventCallback, input::JoystickEventCallback);
using StopListeningFn = int (*)();
using SetWindowActiveFn = int(WINAPI*)(bool);
using SetHostTopLeftFn = int(WINAPI*)(int, int);
using SetVideoPositionFn = int(WINAPI*)(int, int, int, int);
using ConfigLocalCursorFn = int(WINAPI*)(bool, bool);
using UseMouseRelativeModeFn = int(WINAPI*)(bool);
}  // namespace tindrel_api

#endif  // TINDREL_TINDREL_EXPORTS_H_
