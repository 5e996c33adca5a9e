// A DLL that links the base library and logs: what happens to its lines when it is unloaded, or
// when the process ends while they still wait for their destinations.
#include <windows.h>

#include <string>

#include "base/logging.h"
#include "base/tests/log_line.h"

// Logs to `file` (appending, with its lock), to the debugger and to standard error. 1 on success.
extern "C" __declspec(dllexport) int StartLog(const wchar_t* file) {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_ALL;
  settings.log_file_path = file;
  settings.lock_log = logging::LOCK_LOG_FILE;
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  return logging::InitLogging(settings) ? 1 : 0;
}

// base_test::WriteTestLines from inside the DLL.
extern "C" __declspec(dllexport) void LogTestLines(const char* tag, int threads, int lines) {
  base_test::WriteTestLines(tag, threads, lines);
}
