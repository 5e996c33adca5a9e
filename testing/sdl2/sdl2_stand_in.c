/* A stand-in for SDL2 that fails in one chosen way, for the failure paths of a program that loads
 * SDL2 at run time. Built twice:
 *   STAND_IN_MISSING_FUNCTION: exports everything but SDL_JoystickGetAxis.
 *   STAND_IN_INIT_FAILS:       exports everything; SDL_Init refuses with "stand-in refuses to start".
 * What the program did with it is left in the process environment, which outlives the module:
 *   SDL2_STAND_IN_INIT        the flags of the last SDL_Init call (decimal)
 *   SDL2_STAND_IN_QUIT        the flags of the last SDL_QuitSubSystem call (decimal)
 *   SDL2_STAND_IN_UNLOADED    "1" once the module has been unloaded
 */
#include <windows.h>
#include <stdio.h>

#define STAND_IN_API __declspec(dllexport)

typedef unsigned int Uint32;
typedef short Sint16;
typedef int SDL_JoystickID;

static void note(const char* name, Uint32 value) {
  char text[16];
  snprintf(text, sizeof(text), "%u", value);
  SetEnvironmentVariableA(name, text);
}

STAND_IN_API int SDL_Init(Uint32 flags) {
  note("SDL2_STAND_IN_INIT", flags);
#ifdef STAND_IN_INIT_FAILS
  return -1;
#else
  return 0;
#endif
}

STAND_IN_API const char* SDL_GetError(void) { return "stand-in refuses to start"; }
STAND_IN_API Uint32 SDL_RegisterEvents(int count) { return 0x8000; }
STAND_IN_API int SDL_PollEvent(void* event) { return 0; }
STAND_IN_API int SDL_PushEvent(void* event) { return 1; }
STAND_IN_API void* SDL_JoystickOpen(int index) { return NULL; }
STAND_IN_API void SDL_JoystickClose(void* joystick) {}
STAND_IN_API SDL_JoystickID SDL_JoystickInstanceID(void* joystick) { return -1; }
STAND_IN_API int SDL_JoystickNumAxes(void* joystick) { return -1; }
STAND_IN_API int SDL_JoystickNumBalls(void* joystick) { return -1; }
STAND_IN_API int SDL_JoystickNumHats(void* joystick) { return -1; }
STAND_IN_API int SDL_JoystickNumButtons(void* joystick) { return -1; }
#ifndef STAND_IN_MISSING_FUNCTION
STAND_IN_API Sint16 SDL_JoystickGetAxis(void* joystick, int axis) { return 0; }
#endif
STAND_IN_API void SDL_QuitSubSystem(Uint32 flags) { note("SDL2_STAND_IN_QUIT", flags); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == NULL) SetEnvironmentVariableA("SDL2_STAND_IN_UNLOADED", "1");
  return TRUE;
}
