// Raw mouse input: the throttle of pure motion and its clock. The handlers themselves are methods
// of the listener (TindrelWindow::OnInput, OnRawMouse), defined in raw_mouse.cc.
#ifndef TINDREL_RAW_MOUSE_H_
#define TINDREL_RAW_MOUSE_H_

#include <cstdint>

namespace input {

// Pure mouse motion reaches the host at most once per this many milliseconds, across the process.
constexpr uint64_t kMouseMoveIntervalMs = 8;

// A millisecond clock for the motion throttle (GetTickCount64 in the listener).
using TickSource = uint64_t (*)();

}  // namespace input

#endif  // TINDREL_RAW_MOUSE_H_
