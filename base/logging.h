#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

// Log lines:
//
//   LOG(INFO) << "opened " << path << ", code " << code;
//
// Each statement writes one line, when the statement ends, to every destination chosen with
// logging::InitLogging (before that: the debugger and standard error):
//
//   [MMDD/HHMMSS.mmm:SEVERITY:file.cc(line)] message
//
// with the local time of the LOG statement and the base name of its source file. Lines never
// interleave, neither between threads nor, for LOCK_LOG_FILE, between processes appending to the
// same file. Wide text and paths are written as UTF-8.
#define LOG(severity) ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream()

namespace logging {

using LogSeverity = int;
constexpr LogSeverity LOGGING_INFO = 0;
constexpr LogSeverity LOGGING_WARNING = 1;
constexpr LogSeverity LOGGING_ERROR = 2;

enum LoggingDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_FILE = 1 << 0,
  LOG_TO_SYSTEM_DEBUG_LOG = 1 << 1,  // OutputDebugString: a debugger or a debug-output monitor
  LOG_TO_STDERR = 1 << 2,
  LOG_TO_ALL = LOG_TO_FILE | LOG_TO_SYSTEM_DEBUG_LOG | LOG_TO_STDERR,
};

// LOCK_LOG_FILE: a system-wide lock named after the file is held around each line, so that
// processes sharing the file never mix their lines.
enum LogLockingState { LOCK_LOG_FILE, DONT_LOCK_LOG_FILE };

enum OldFileDeletionState { DELETE_OLD_LOG_FILE, APPEND_TO_OLD_LOG_FILE };

struct LoggingSettings {
  uint32_t logging_dest = LOG_TO_SYSTEM_DEBUG_LOG | LOG_TO_STDERR;  // LoggingDestination bits
  const wchar_t* log_file_path = nullptr;  // read during InitLogging only
  LogLockingState lock_log = LOCK_LOG_FILE;
  OldFileDeletionState delete_old = APPEND_TO_OLD_LOG_FILE;
};

// Replaces the destinations of every later line (also an earlier InitLogging's). Returns false
// when LOG_TO_FILE is asked for and the file cannot be opened (or no path is given); the other
// destinations are set up all the same. May be called from any thread.
bool InitLogging(const LoggingSettings& settings);

// One line in the making; LOG creates it. Writes the line when it is destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  LogSeverity severity_;
  unsigned long last_error_;  // the caller's GetLastError, kept across the logging
  std::ostringstream stream_;
};

}  // namespace logging

// Wide text in log lines (and any other narrow stream) as UTF-8. A null pointer writes nothing.
std::ostream& operator<<(std::ostream& out, const wchar_t* text);
std::ostream& operator<<(std::ostream& out, const std::wstring& text);

#endif  // BASE_LOGGING_H_
