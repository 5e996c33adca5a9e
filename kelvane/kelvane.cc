// kelvane's entry and start-up: the platform (COM, common controls, the application module), the
// base library's process facilities, the optional "debug" pause, the crash-dump client and logging;
// then the game instance's start-up steps, the message loop and the teardown.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <cstdlib>
#include <string>

#include "base/at_exit.h"
#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "common/user_directories.h"
#include "kelvane/app_module.h"
#include "kelvane/kelvane_instance.h"

namespace {

// Shows the process id and waits, so that a debugger can be attached before anything starts.
constexpr char kSwitchDebug[] = "debug";

constexpr wchar_t kCrashDumpLibrary[] = L"Dravik.dll";
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

// The crash-dump client's exports; both use the C calling convention.
using DravikInitFn = void(__cdecl*)(void* reserved);
using DravikUnInitFn = void(__cdecl*)();

// Crash-dump client state, written only by LoadCrashDumpLibrary (and cleared at exit).
HMODULE g_dravik_module = nullptr;
DravikInitFn g_dravik_init = nullptr;
DravikUnInitFn g_dravik_uninit = nullptr;

kelvane::AppModule g_app_module;

static_assert(sizeof(INITCOMMONCONTROLSEX) == 8, "the common controls take an 8-byte structure");

template <typename Fn>
Fn ToExport(FARPROC address) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
}

}  // namespace

// Loads Dravik.dll from the program's folder. True when it loaded and exports Dravik_UnInit.
bool LoadCrashDumpLibrary() {
  base::FilePath exe_dir;
  base::PathService::Get(base::DIR_EXE, &exe_dir);
  const base::FilePath path = exe_dir.Append(kCrashDumpLibrary);

  g_dravik_module = ::LoadLibraryExW(path.value().c_str(), nullptr, kLoadFlags);
  const DWORD error = ::GetLastError();
  if (!g_dravik_module) {
    LOG(ERROR) << "load dump client failed path:" << path.AsUTF8Unsafe()
               << ",error code:" << static_cast<unsigned long>(error);
    return false;
  }
  g_dravik_init = ToExport<DravikInitFn>(::GetProcAddress(g_dravik_module, "Dravik_Init"));
  g_dravik_uninit = ToExport<DravikUnInitFn>(::GetProcAddress(g_dravik_module, "Dravik_UnInit"));
  return g_dravik_uninit != nullptr;
}

// Logs to "<program name>.log" in the day's log folder, to the debugger and to standard error,
// appending.
bool SetupLogging() {
  base::FilePath log_dir;
  GetLogDirectory(&log_dir);
  base::FilePath exe;
  base::PathService::Get(base::FILE_EXE, &exe);
  const base::FilePath log_file = log_dir.Append(exe.BaseName().ReplaceExtension(L"log"));

  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_ALL;
  settings.log_file_path = log_file.value().c_str();
  settings.lock_log = logging::LOCK_LOG_FILE;
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  return logging::InitLogging(settings);
}

// Start-up, run and teardown of one game. Returns the exit code: the message loop's result, or -1
// when a start-up step of the game fails.
int RunPlayer() {
  // Its hooks destroy the game instance (and reset the media-library binding) as this returns.
  base::AtExitManager at_exit_manager;
  base::PathService::DisableCache();
  base::CommandLine::Init(__argc, __argv);

  if (base::CommandLine::ForCurrentProcess()->HasSwitch(kSwitchDebug)) {
    const std::string pid = std::to_string(::GetCurrentProcessId());
    ::MessageBoxA(nullptr, pid.c_str(), "Note", MB_OK);
  }

  if (LoadCrashDumpLibrary() && g_dravik_init) g_dravik_init(nullptr);
  SetupLogging();

  if (!orvo::g_player_instance.Get().ParseCommandLine()) {
    LOG(ERROR) << "parsing command line failed.";
    return -1;
  }
  if (!orvo::g_player_instance.Get().LoadSdk()) {
    LOG(ERROR) << "load orvo SDK failed.";
    return -1;
  }
  if (!orvo::g_player_instance.Get().CreateEndPoint()) {
    LOG(ERROR) << "create ipc endpoint failed.";
    return -1;
  }
  if (!orvo::g_player_instance.Get().CreatePlayerWindow()) {
    LOG(ERROR) << "Create player windows failed";
    return -1;
  }
  const int result = orvo::g_player_instance.Get().RunMessageLoop();
  orvo::g_player_instance.Get().UnloadSdk();
  return result;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR command_line, int show) {
  ::CoInitialize(nullptr);
  INITCOMMONCONTROLSEX controls = {};
  controls.dwSize = sizeof(controls);
  controls.dwICC = ICC_BAR_CLASSES;
  ::InitCommonControlsEx(&controls);
  g_app_module.Init(nullptr);

  const int result = RunPlayer();

  if (g_dravik_uninit) g_dravik_uninit();
  if (g_dravik_module) {
    ::FreeLibrary(g_dravik_module);
    g_dravik_module = nullptr;
  }
  g_app_module.Term();
  ::CoUninitialize();
  // ExitProcess ends the log writers wherever they are: the lines still waiting go out first, as
  // long as the destinations keep taking them (a destination that is stuck is given up on).
  logging::FlushLogsAtExit();
  ::ExitProcess(static_cast<UINT>(result));
}
