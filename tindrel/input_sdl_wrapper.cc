/*
 * Binds SDL2 at run time into the process-wide g_sdl_wrapper. Initialize drops any module still
 * held, loads sdl2.dll from the executable's folder, fills fourteen function slots in a fixed
 * order while counting each success, and then starts the video and joystick subsystems.
 * UnInitialize shuts the subsystems down only when all fourteen slots came from the current load,
 * then frees the module.
 */
#include "tindrel/input_sdl_wrapper.h"

#include "base/base_paths.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"

namespace input {

// A leaky lazy instance is made on first use and never destroyed at exit.
base::LazyInstance<SdlWrapper>::Leaky g_sdl_wrapper = LAZY_INSTANCE_INITIALIZER;

namespace {

// Writes the slot only when the name is found; otherwise the slot keeps whatever an earlier load
// left there.
template <typename Fn>
bool Resolve(HMODULE module, const char* name, Fn* slot) {
  FARPROC address = ::GetProcAddress(module, name);
  if (address == nullptr) return false;
  *slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return true;
}

}  // namespace

bool SdlWrapper::Initialize() {
  LOG(INFO) << "Initialize sdk.";

  base::FilePath exe_dir;
  base::PathService::Get(base::DIR_EXE, &exe_dir);
  base::FilePath path = exe_dir.Append(L"sdl2.dll");

  if (module != nullptr) {
    ::FreeLibrary(module);
    module = nullptr;
  }
  // Zeroed before the load, so any failure below leaves the count at what this module alone
  // supplied.
  resolved_count_ = 0;

  module = ::LoadLibraryExW(path.value().c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  // Read at once, before logging can overwrite the thread's last error.
  DWORD error = ::GetLastError();
  if (module == nullptr) {
    LOG(ERROR) << "load sdl failed path:" << path.AsUTF8Unsafe() << ",error code:"
               << static_cast<uint32_t>(error);
    return false;
  }

  // Looked up in table order; the first missing name ends the load.
#define TINDREL_RESOLVE_SDL(name)                  \
  if (!Resolve(module, #name, &name)) {            \
    LOG(ERROR) << "load function error" << #name;  \
    return false;                                  \
  }                                                \
  ++resolved_count_;

  TINDREL_RESOLVE_SDL(SDL_Init)
  TINDREL_RESOLVE_SDL(SDL_GetError)
  TINDREL_RESOLVE_SDL(SDL_RegisterEvents)
  TINDREL_RESOLVE_SDL(SDL_PollEvent)
  TINDREL_RESOLVE_SDL(SDL_PushEvent)
  TINDREL_RESOLVE_SDL(SDL_JoystickOpen)
  TINDREL_RESOLVE_SDL(SDL_JoystickClose)
  TINDREL_RESOLVE_SDL(SDL_JoystickInstanceID)
  TINDREL_RESOLVE_SDL(SDL_JoystickNumAxes)
  TINDREL_RESOLVE_SDL(SDL_JoystickNumBalls)
  TINDREL_RESOLVE_SDL(SDL_JoystickNumHats)
  TINDREL_RESOLVE_SDL(SDL_JoystickNumButtons)
  TINDREL_RESOLVE_SDL(SDL_JoystickGetAxis)
  TINDREL_RESOLVE_SDL(SDL_QuitSubSystem)
#undef TINDREL_RESOLVE_SDL

  if (SDL_Init(kSdlSubsystems) < 0) {
    const char* reason = SDL_GetError();
    LOG(ERROR) << "Couldn't initialize SDL:" << (reason != nullptr ? reason : "");
    return false;
  }

  LOG(INFO) << "initialize joystick success.";
  return true;
}

void SdlWrapper::UnInitialize() {
  // If Initialize stopped at the fifth name, the count is 4 and this call is skipped, because the
  // slot may still hold an address from a module already freed.
  if (module != nullptr && resolved_count_ == kResolvedAll && SDL_QuitSubSystem != nullptr) {
    SDL_QuitSubSystem(kSdlSubsystems);
  }
  if (module != nullptr) {
    ::FreeLibrary(module);
    module = nullptr;
  }
  resolved_count_ = 0;
}

}  // namespace input
