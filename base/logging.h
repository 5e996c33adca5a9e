#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

// Log lines:
//
//   LOG(INFO) << "opened " << path << ", code " << code;
//
// Each statement makes one line, when the statement ends, for every destination chosen with
// logging::InitLogging (before that: the debugger and standard error):
//
//   [MMDD/HHMMSS.mmm:SEVERITY:file.cc(line)] message
//
// with the local time of the LOG statement and the base name of its source file. Lines never
// interleave, neither between threads nor, for LOCK_LOG_FILE, between processes appending to the
// same file. Wide text and paths are written as UTF-8. A line longer than kMaxLineBytes is cut
// there and ends in a mark that says so.
//
// The statement only hands its line over: each destination has a writer of its own that the
// process's thread pool runs while lines wait, so LOG never waits for a file, a lock, a debugger
// or a pipe, and a destination that is stuck holds up neither the others nor the callers. A
// destination that is blocked or too slow (a write or the file's lock taking longer than half a
// second) loses lines: the lines waiting for it then, and lines that arrive while 4096 lines or
// 4 MiB already wait. The next line that gets through there is preceded by a WARNING line of
// this file that says how many were lost ("log lines dropped here: N ..."). With destinations
// that keep up, every line reaches each of them, in the order of the LOG statements.
//
// A writer holds a reference to the module of this code only while it runs, so a DLL built with
// it can be unloaded as soon as its lines are out. Lines still waiting when a program returns from
// main are written before it ends, for as long as the destinations keep taking them (see
// FlushLogsAtExit); a program that ends with ExitProcess calls FlushLogsAtExit first. In a DLL
// they are written when the DLL is unloaded or the process ends, on the thread that does so,
// giving a destination that is stuck half a second at most. (A line that a writer is in the middle
// of as the process ends is taken as written to standard error and the debugger, which cannot
// tell; the file can, and gets it once.)
#define LOG(severity) ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOGGING_##severity).stream()

namespace logging {

// Longest line kept, in bytes, prefix included; the text beyond is left out (the line is cut at a
// character boundary) and a mark takes its place, so a huge value never makes a huge line.
constexpr size_t kMaxLineBytes = 16 * 1024;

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

// Waits until every line made before the call has been written (or dropped) by each destination,
// or `timeout` has passed; true when all were. For the end of a program that ends with
// ExitProcess, and for tests that read a destination back.
bool FlushLogs(std::chrono::milliseconds timeout);

// For the end of a program: waits until every line made before the call has been written (or
// dropped) by each destination, for as long as the destination keeps taking lines. A slow one
// that is still writing is waited for; one that has taken no line for two seconds is given up on
// (a blocked file lock or pipe drops its lines within half a second anyway), and the wait ends
// after a minute in all. True when every line was written or dropped.
bool FlushLogsAtExit();

// The system-wide lock that LOCK_LOG_FILE holds around each line appended to `path` (a HANDLE,
// opened or created; null when none can be made; close it with CloseHandle). Processes that name
// the same file in other letter case or by a relative path share it.
void* OpenLogFileLock(const std::wstring& path);

// For benchmarks that compare: while on, every line is written by the thread that logs it, to one
// destination after the other, before LOG returns (without the time limits of the writers).
void WriteOnCallingThreadForBenchmark(bool on);

// The text of one line while it is streamed: up to kMaxLineBytes is kept, the rest left out.
class LineBuffer final : public std::streambuf {
 public:
  LineBuffer();
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  // True once text has been left out (everything after is left out too).
  bool cut() const { return cut_; }
  // The line: the text kept, the cut mark when text was left out, and a newline. Once only.
  std::string TakeLine();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;

 private:
  // Makes room for `wanted` more bytes, up to the limit; false when no room is left at all.
  bool Grow(size_t wanted);

  std::string text_;  // the put area spans all of it
  bool cut_ = false;
};

// Text that comes from outside the program (a peer, the command line) as it goes into a log line:
//
//   LOG(INFO) << "name:" << logging::Escaped(name);
//
// Its control characters are written as escapes, so that the text can neither end the line nor
// begin one of its own that would pass for the program's: NUL as \0, tab \t, CR \r, LF \n, the
// other bytes below 0x20 and 0x7F as \xNN, and the UTF-8 characters U+0080 to U+009F, U+2028 and
// U+2029 as \uNNNN (upper-case hex digits). Every other byte, a backslash included, is written as
// it is. Into a log line only as much is escaped as the line can still take.
struct EscapedText {
  std::string_view text;
};
inline EscapedText Escaped(std::string_view text) { return EscapedText{text}; }

// One line in the making; LOG creates it. Writes the line when it is destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  ~LogMessage();

  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 private:
  unsigned long last_error_;  // the caller's GetLastError, kept across the logging
  LineBuffer line_;
  std::ostream stream_;
};

}  // namespace logging

// Wide text in log lines (and any other narrow stream) as UTF-8. A null pointer writes nothing.
// Into a log line, only as much is converted as the line can still take.
std::ostream& operator<<(std::ostream& out, const wchar_t* text);
std::ostream& operator<<(std::ostream& out, const std::wstring& text);
std::ostream& operator<<(std::ostream& out, logging::EscapedText text);

#endif  // BASE_LOGGING_H_
