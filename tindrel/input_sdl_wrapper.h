// Run-time binding of SDL2: the library is loaded from the host program's folder and called through
// a table of function pointers; tindrel never links against it. One process-wide binding,
// g_sdl_wrapper, which one listener at a time starts and releases.
#ifndef TINDREL_INPUT_SDL_WRAPPER_H_
#define TINDREL_INPUT_SDL_WRAPPER_H_

#include <windows.h>

#include "SDL.h"
#include "base/lazy_instance.h"

namespace input {

// SDL_INIT_VIDEO | SDL_INIT_JOYSTICK: the video subsystem makes SDL_PollEvent dispatch the
// listener thread's window messages.
constexpr Uint32 kSdlSubsystems = 0x220;

class SdlWrapper {
 public:
  // Loads "sdl2.dll" from the executable's folder, resolves the functions below in their order and
  // starts the video and joystick subsystems. False (and a log line) on the first failure.
  bool Initialize();
  // Shuts the subsystems down and unloads the library; does nothing when nothing is loaded.
  void UnInitialize();

  HMODULE module = nullptr;
  decltype(&::SDL_Init) SDL_Init = nullptr;
  decltype(&::SDL_GetError) SDL_GetError = nullptr;
  decltype(&::SDL_RegisterEvents) SDL_RegisterEvents = nullptr;
  decltype(&::SDL_PollEvent) SDL_PollEvent = nullptr;
  decltype(&::SDL_PushEvent) SDL_PushEvent = nullptr;
  decltype(&::SDL_JoystickOpen) SDL_JoystickOpen = nullptr;
  decltype(&::SDL_JoystickClose) SDL_JoystickClose = nullptr;
  decltype(&::SDL_JoystickInstanceID) SDL_JoystickInstanceID = nullptr;
  decltype(&::SDL_JoystickNumAxes) SDL_JoystickNumAxes = nullptr;
  decltype(&::SDL_JoystickNumBalls) SDL_JoystickNumBalls = nullptr;
  decltype(&::SDL_JoystickNumHats) SDL_JoystickNumHats = nullptr;
  decltype(&::SDL_JoystickNumButtons) SDL_JoystickNumButtons = nullptr;
  decltype(&::SDL_JoystickGetAxis) SDL_JoystickGetAxis = nullptr;
  decltype(&::SDL_QuitSubSystem) SDL_QuitSubSystem = nullptr;

 private:
  static constexpr int kResolvedAll = 14;
  // How many of the fourteen slots were resolved from the module loaded now: a slot past this
  // count may hold a stale address from an earlier load and must not be called.
  int resolved_count_ = 0;
};

extern base::LazyInstance<SdlWrapper>::Leaky g_sdl_wrapper;

}  // namespace input

#endif  // TINDREL_INPUT_SDL_WRAPPER_H_
