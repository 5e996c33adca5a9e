// Second process for base_tests: runs what must happen in a fresh process, or in several at once.
//
//   log-before-init <marker>                 three lines before any InitLogging
//   log-append <file> <tag> <threads> <lines> lines from several threads into a shared log file
//   log-all <file>                           a line before and one after InitLogging(LOG_TO_ALL)
//   log-all-lines <file> <tag> <threads> <lines>  the same lines as log-append, with LOG_TO_ALL,
//                                            then FlushLogs (the debugger can be slow to take them)
//   log-burst <file> <tag> <lines> <event>   lines to the file and standard error as fast as LOG
//                                            takes them ("logged"), FlushLogs ("flushed=1"), then
//                                            once <event> is set, ten lines tagged <tag>-after
//   log-huge <file>                          a 16 MiB narrow and a 16 Mi-character wide value in
//                                            one line each; "peak_growth=<bytes>" that operator new
//                                            held at most while they were logged
//   dll-log <file> <tag> <lines> exit|unload lines logged inside base_test_log_module.dll, then the
//                                            process ends at once, or the DLL is unloaded
//                                            ("unloaded=<ms>" once it is gone)
//   switches                                 the switches named by BASE_TEST_SWITCHES (comma list)
//   dirs [<app-data folder>]                 the per-user folders, optionally below another root
//   dirs-twice [<app-data folder>]           the same, GetLogDirectory called twice
//
// Results go to standard output as "key=value" lines (UTF-8).

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/base_paths.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/strings/utf_string_conversions.h"
#include "base/tests/log_line.h"
#include "base/tests/test_util.h"
#include "common/user_directories.h"

namespace {

void Print(const std::string& key, const std::string& value) {
  std::printf("%s=%s\n", key.c_str(), value.c_str());
}

std::string Hex(const std::wstring& text) {
  std::string hex;
  char digits[8];
  for (wchar_t c : text) {
    std::snprintf(digits, sizeof(digits), "%04x", static_cast<unsigned>(c));
    hex += digits;
  }
  return hex;
}

std::string DateName(const SYSTEMTIME& t) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "%04u_%02u_%02u", unsigned{t.wYear}, unsigned{t.wMonth}, unsigned{t.wDay});
  return buffer;
}

int LogBeforeInit(const std::wstring& marker) {
  LOG(INFO) << marker << " info";
  LOG(WARNING) << marker << " warning";
  LOG(ERROR) << marker << " error";
  return 0;
}

int LogAppend(const std::wstring& file, const std::wstring& tag, int threads, int lines) {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path = file.c_str();
  settings.lock_log = logging::LOCK_LOG_FILE;
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  if (!logging::InitLogging(settings))
    return 2;
  base_test::WriteTestLines(base::WideToUTF8(tag), threads, lines);
  return 0;
}

int LogAll(const std::wstring& file) {
  LOG(INFO) << "before init";
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_ALL;
  settings.log_file_path = file.c_str();
  settings.lock_log = logging::LOCK_LOG_FILE;
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  if (!logging::InitLogging(settings))
    return 2;
  LOG(ERROR) << "after init";
  return 0;
}

logging::LoggingSettings FileSettings(const std::wstring& file, uint32_t destinations) {
  logging::LoggingSettings settings;
  settings.logging_dest = destinations;
  settings.log_file_path = file.c_str();
  settings.lock_log = logging::LOCK_LOG_FILE;
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  return settings;
}

int LogAllLines(const std::wstring& file, const std::wstring& tag, int threads, int lines) {
  if (!logging::InitLogging(FileSettings(file, logging::LOG_TO_ALL)))
    return 2;
  base_test::WriteTestLines(base::WideToUTF8(tag), threads, lines);
  return logging::FlushLogs(std::chrono::seconds(60)) ? 0 : 3;
}

int LogBurst(const std::wstring& file, const std::wstring& tag, int lines, const std::wstring& event_name) {
  HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, event_name.c_str());
  if (!go || !logging::InitLogging(FileSettings(file, logging::LOG_TO_FILE | logging::LOG_TO_STDERR)))
    return 2;
  const std::string narrow_tag = base::WideToUTF8(tag);
  base_test::WriteTestLines(narrow_tag, 1, lines);
  Print("logged", "1");
  std::fflush(stdout);
  Print("flushed", logging::FlushLogs(std::chrono::seconds(60)) ? "1" : "0");
  std::fflush(stdout);
  if (::WaitForSingleObject(go, 60000) != WAIT_OBJECT_0)
    return 3;
  base_test::WriteTestLines(narrow_tag + "-after", 1, 10);
  return 0;
}

// The bytes that operator new has handed out and not yet had back, and their highest count since
// ResetPeakMemory: the process's own counters cannot tell (under Wine its peak is only its current
// use), and every allocation of the logging goes through operator new.
std::atomic<uint64_t> g_live_bytes{0};
std::atomic<uint64_t> g_peak_bytes{0};

void ResetPeakMemory() {
  g_peak_bytes = g_live_bytes.load();
}

uint64_t PeakMemory() {
  return g_peak_bytes.load();
}

int LogHuge(const std::wstring& file) {
  if (!logging::InitLogging(FileSettings(file, logging::LOG_TO_FILE)))
    return 2;
  const std::string narrow(16u << 20, 'n');
  const std::wstring wide(16u << 20, L'w');
  ResetPeakMemory();
  const uint64_t before = PeakMemory();
  LOG(INFO) << "narrow:" << narrow;
  LOG(INFO) << "wide:" << wide;
  LOG(INFO) << "wide text:" << wide.c_str();
  if (!logging::FlushLogs(std::chrono::seconds(30)))
    return 3;
  Print("peak_growth", std::to_string(PeakMemory() - before));
  return 0;
}

int DllLog(const std::wstring& file, const std::wstring& tag, int lines, const std::wstring& end) {
  const std::wstring dll_path = base_test::BesideExe(L"base_test_log_module.dll");
  HMODULE dll = ::LoadLibraryW(dll_path.c_str());
  if (!dll)
    return 2;
  using StartLogFn = int (*)(const wchar_t*);
  using LogTestLinesFn = void (*)(const char*, int, int);
  const auto start_log = reinterpret_cast<StartLogFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "StartLog")));
  const auto log_lines =
      reinterpret_cast<LogTestLinesFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "LogTestLines")));
  if (!start_log || !log_lines || !start_log(file.c_str()))
    return 2;
  log_lines(base::WideToUTF8(tag).c_str(), 1, lines);
  if (end == L"exit")
    ::ExitProcess(0);  // no FreeLibrary: the lines still waiting go out as the process ends
  const ULONGLONG start = ::GetTickCount64();
  ::FreeLibrary(dll);
  while (::GetModuleHandleW(dll_path.c_str()) && ::GetTickCount64() - start < 30000)
    ::Sleep(5);
  if (::GetModuleHandleW(dll_path.c_str()))
    return 3;
  Print("unloaded", std::to_string(::GetTickCount64() - start));
  std::fflush(stdout);
  ::Sleep(500);  // a writer still running the DLL's code would crash the process now
  return 0;
}

int Switches() {
  const bool first = base::CommandLine::Init(0, nullptr);
  const bool second = base::CommandLine::Init(0, nullptr);
  Print("init", std::to_string(first) + std::to_string(second));
  const base::CommandLine* command_line = base::CommandLine::ForCurrentProcess();
  char names[1024] = {};
  ::GetEnvironmentVariableA("BASE_TEST_SWITCHES", names, sizeof(names));
  std::string list = names;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos)
      end = list.size();
    const std::string name = list.substr(start, end - start);
    if (!name.empty()) {
      Print("switch." + name, std::to_string(command_line->HasSwitch(name)) + "|" +
                                  command_line->GetSwitchValueASCII(name) + "|" +
                                  Hex(command_line->GetSwitchValueNative(name)));
    }
    start = end + 1;
  }
  return 0;
}

int Dirs(const std::wstring& app_data, bool twice) {
  if (!app_data.empty() &&
      !base::PathService::OverrideAndCreateIfNeeded(base::DIR_APP_DATA, base::FilePath(app_data), true, false)) {
    return 3;
  }
  SYSTEMTIME local_before, utc;
  ::GetLocalTime(&local_before);
  ::GetSystemTime(&utc);

  base::FilePath log_dir, data_dir, registered;
  GetLogDirectory(&log_dir);
  if (twice)
    GetLogDirectory(&log_dir);
  GetDataDirectory(&data_dir);
  RegisterLogDirectory(&registered);
  base::FilePath daily;
  const bool has_daily = base::PathService::Get(DIR_DAILY_LOG, &daily);

  SYSTEMTIME local_after;
  ::GetLocalTime(&local_after);
  Print("log", log_dir.AsUTF8Unsafe());
  Print("data", data_dir.AsUTF8Unsafe());
  Print("registered", registered.AsUTF8Unsafe());
  Print("daily", has_daily ? daily.AsUTF8Unsafe() : std::string("<none>"));
  Print("local_before", DateName(local_before));
  Print("local_after", DateName(local_after));
  Print("utc", DateName(utc));
  return 0;
}

}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  const uint64_t live = g_live_bytes += _msize(block);
  uint64_t peak = g_peak_bytes.load();
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  g_live_bytes -= _msize(block);
  std::free(block);
}

void operator delete(void* block, size_t) noexcept {
  operator delete(block);
}

int main() {
  // Arguments are read as the system gives them (wide), not through the narrow argv.
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::wstring> args(argv, argv + argc);
  ::LocalFree(argv);
  if (args.size() < 2)
    return 1;
  const std::wstring& mode = args[1];
  if (mode == L"log-before-init" && args.size() == 3)
    return LogBeforeInit(args[2]);
  if (mode == L"log-append" && args.size() == 6)
    return LogAppend(args[2], args[3], std::stoi(args[4]), std::stoi(args[5]));
  if (mode == L"log-all" && args.size() == 3)
    return LogAll(args[2]);
  if (mode == L"log-all-lines" && args.size() == 6)
    return LogAllLines(args[2], args[3], std::stoi(args[4]), std::stoi(args[5]));
  if (mode == L"log-burst" && args.size() == 6)
    return LogBurst(args[2], args[3], std::stoi(args[4]), args[5]);
  if (mode == L"log-huge" && args.size() == 3)
    return LogHuge(args[2]);
  if (mode == L"dll-log" && args.size() == 6)
    return DllLog(args[2], args[3], std::stoi(args[4]), args[5]);
  if (mode == L"switches")
    return Switches();
  if (mode == L"dirs" || mode == L"dirs-twice")
    return Dirs(args.size() > 2 ? args[2] : std::wstring(), mode == L"dirs-twice");
  return 1;
}
