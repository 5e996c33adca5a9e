// The only file of the project that includes spdlog and fmt (they are slow to compile).
#define SPDLOG_WCHAR_FILENAMES  // open log files by their wide path

#include "base/logging.h"

#include <windows.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/msvc_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/strings/utf_string_conversions.h"

namespace logging {

namespace {

using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;

// Lines arrive whole, prefix and newline included: the sinks add nothing.
std::unique_ptr<spdlog::formatter> PlainFormatter() {
  return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "");
}

// A system-wide mutex named after the file's full, lower-cased path, so that every process that
// appends to the file finds the same one. Null when none can be made.
HANDLE CreateFileLock(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
  if (length >= full.size()) {
    full.resize(length);
    length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
  }
  if (length == 0 || length >= full.size())
    full = path;
  else
    full.resize(length);
  if (!full.empty()) {
    std::wstring lower(full.size(), L'\0');
    if (::LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, full.c_str(), static_cast<int>(full.size()), &lower[0],
                       static_cast<int>(lower.size())) == static_cast<int>(full.size())) {
      full.swap(lower);
    }
  }

  // Object names are limited in length and may not hold '\': name the lock by a hash of the path.
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (wchar_t c : full) {
    hash ^= static_cast<uint16_t>(c);
    hash *= 1099511628211ull;
  }
  std::wstring suffix = L"log-file-lock-";
  for (int shift = 60; shift >= 0; shift -= 4)
    suffix.push_back(L"0123456789abcdef"[(hash >> shift) & 0xF]);

  for (const wchar_t* scope : {L"Global\\", L"Local\\"}) {
    const std::wstring name = std::wstring(scope) + suffix;
    if (HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str()))
      return mutex;
  }
  return nullptr;
}

// spdlog's file sink (append mode) with one line written and flushed at a time; with a file lock
// the line goes out while no other process holds the lock for the same file.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(const std::wstring& path, bool truncate, bool lock_across_processes)
      : file_(path, truncate) {  // throws spdlog::spdlog_ex when the file cannot be opened
    file_.set_formatter(PlainFormatter());
    if (lock_across_processes)
      lock_ = CreateFileLock(path);
  }

  ~LogFileSink() override {
    if (lock_)
      ::CloseHandle(lock_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // WAIT_ABANDONED: a process died holding the lock; it is ours now all the same.
    const bool locked = lock_ && ::WaitForSingleObject(lock_, INFINITE) != WAIT_FAILED;
    try {
      file_.log(msg);
      file_.flush();
    } catch (...) {
      if (locked)
        ::ReleaseMutex(lock_);
      throw;
    }
    if (locked)
      ::ReleaseMutex(lock_);
  }

  void flush_() override { file_.flush(); }

 private:
  spdlog::sinks::basic_file_sink_st file_;
  HANDLE lock_ = nullptr;
};

struct Destinations {
  std::vector<SinkPtr> sinks;
};

SinkPtr DebuggerSink() {
  SinkPtr sink = std::make_shared<spdlog::sinks::msvc_sink_mt>();
  sink->set_formatter(PlainFormatter());
  return sink;
}

SinkPtr StderrSink() {
  SinkPtr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();  // does nothing without stderr
  sink->set_formatter(PlainFormatter());
  return sink;
}

struct LogState {
  std::mutex lock;
  std::shared_ptr<const Destinations> destinations;  // replaced whole, never changed in place
};

// Never destroyed: lines may be written from static destructors and from threads still running
// at exit. Until InitLogging, lines go to the debugger and standard error.
LogState& State() {
  static LogState* state = [] {
    auto* s = new LogState;
    auto initial = std::make_shared<Destinations>();
    initial->sinks = {DebuggerSink(), StderrSink()};
    s->destinations = std::move(initial);
    return s;
  }();
  return *state;
}

const char* SeverityName(LogSeverity severity) {
  switch (severity) {
    case LOGGING_INFO:
      return "INFO";
    case LOGGING_WARNING:
      return "WARNING";
    case LOGGING_ERROR:
      return "ERROR";
  }
  return "UNKNOWN";
}

spdlog::level::level_enum SpdlogLevel(LogSeverity severity) {
  switch (severity) {
    case LOGGING_WARNING:
      return spdlog::level::warn;
    case LOGGING_ERROR:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

void WriteLine(LogSeverity severity, const std::string& line) {
  std::shared_ptr<const Destinations> destinations;
  {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    destinations = state.destinations;
  }
  const spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(), SpdlogLevel(severity),
                                     spdlog::string_view_t(line.data(), line.size()));
  for (const SinkPtr& sink : destinations->sinks) {
    try {
      sink->log(msg);
    } catch (...) {
      // A destination that fails (disk full, closed pipe) must not take the caller down.
    }
  }
}

}  // namespace

bool InitLogging(const LoggingSettings& settings) {
  auto destinations = std::make_shared<Destinations>();
  bool file_ok = true;
  if (settings.logging_dest & LOG_TO_FILE) {
    file_ok = false;
    if (settings.log_file_path && *settings.log_file_path) {
      try {
        destinations->sinks.push_back(std::make_shared<LogFileSink>(
            settings.log_file_path, settings.delete_old == DELETE_OLD_LOG_FILE, settings.lock_log == LOCK_LOG_FILE));
        file_ok = true;
      } catch (...) {
      }
    }
  }
  if (settings.logging_dest & LOG_TO_SYSTEM_DEBUG_LOG)
    destinations->sinks.push_back(DebuggerSink());
  if (settings.logging_dest & LOG_TO_STDERR)
    destinations->sinks.push_back(StderrSink());

  LogState& state = State();
  std::shared_ptr<const Destinations> previous;  // released outside the lock: closing a file is slow
  {
    std::lock_guard<std::mutex> lock(state.lock);
    previous = std::move(state.destinations);
    state.destinations = std::move(destinations);
  }
  return file_ok;
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : severity_(severity), last_error_(::GetLastError()) {
  const char* base_name = file;
  for (const char* p = file; *p; ++p) {
    if (*p == '\\' || *p == '/')
      base_name = p + 1;
  }
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  char prefix[48];
  std::snprintf(prefix, sizeof(prefix), "[%02u%02u/%02u%02u%02u.%03u:%s:", unsigned{now.wMonth},
                unsigned{now.wDay}, unsigned{now.wHour}, unsigned{now.wMinute}, unsigned{now.wSecond},
                unsigned{now.wMilliseconds}, SeverityName(severity));
  stream_ << prefix << base_name << '(' << line << ")] ";
  ::SetLastError(last_error_);
}

LogMessage::~LogMessage() {
  try {
    stream_ << '\n';
    WriteLine(severity_, stream_.str());
  } catch (...) {
  }
  ::SetLastError(last_error_);
}

}  // namespace logging

std::ostream& operator<<(std::ostream& out, const wchar_t* text) {
  return text ? out << base::WideToUTF8(text) : out;
}

std::ostream& operator<<(std::ostream& out, const std::wstring& text) {
  return out << base::WideToUTF8(text);
}
