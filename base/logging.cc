// The only file of the project that includes spdlog and fmt (they are slow to compile).
#define SPDLOG_WCHAR_FILENAMES  // open log files by their wide path

#include "base/logging.h"

#include <windows.h>

#include <io.h>

#include <spdlog/common.h>
#include <spdlog/details/circular_q.h>  // after common.h, whose macros it uses
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/msvc_sink.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings/utf_string_conversions.h"

namespace logging {

namespace {

using LinePtr = std::shared_ptr<const std::string>;
using Clock = std::chrono::steady_clock;

// A write, or the wait for the file's lock, that takes longer marks its destination as stalled.
constexpr DWORD kSlowWriteMs = 500;
// How often a write in progress to standard error is looked at.
constexpr DWORD kWatchPeriodMs = 100;
// Lines waiting for one destination, at most; the oldest make room for the newest.
constexpr size_t kQueueLines = 4096;
constexpr size_t kQueueBytes = 4 * 1024 * 1024;
// How long a program that ends waits for a destination that takes no line, and for all its lines.
constexpr std::chrono::milliseconds kExitFlushIdle{2000};
constexpr std::chrono::milliseconds kExitFlushLimit{60000};
// How long a writer still in the middle of a line is given as the module or the process ends.
constexpr ULONGLONG kFinishLineMs = 500;
constexpr DWORD kEndedWriterGraceMs = 50;
// As the process ends, a standard error pipe gets lines in pieces of this size, as long as its
// reader takes one within the patience, and for the whole time at most.
constexpr size_t kFinalPipePiece = 512;
constexpr ULONGLONG kFinalPipePatienceMs = kSlowWriteMs;
constexpr ULONGLONG kFinalPipeMs = 5000;
constexpr size_t kInitialLineCapacity = 256;

std::atomic<bool> g_on_calling_thread{false};
// Set as the module or the process ends: from then on every line is written by its caller.
std::atomic<bool> g_final{false};
std::atomic<bool> g_process_ending{false};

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

// "[MMDD/HHMMSS.mmm:SEVERITY:file(line)] " with the local time now and the file's base name.
void WritePrefix(std::ostream& out, const char* file, int line, LogSeverity severity) {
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
  out << prefix << base_name << '(' << line << ")] ";
}

// The line that tells a destination how many lines it lost, written there before the next line
// that gets through.
std::string DropNotice(uint64_t dropped) {
  LineBuffer buffer;
  std::ostream out(&buffer);
  WritePrefix(out, __FILE__, __LINE__, LOGGING_WARNING);
  out << "log lines dropped here: " << dropped << " (the destination was blocked or too slow)";
  return buffer.TakeLine();
}

// Lines arrive whole, prefix and newline included: the sinks add nothing.
std::unique_ptr<spdlog::formatter> PlainFormatter() {
  return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "");
}

spdlog::details::log_msg Message(const std::string& line) {
  return spdlog::details::log_msg(spdlog::source_loc{}, spdlog::string_view_t(), spdlog::level::info,
                                  spdlog::string_view_t(line.data(), line.size()));
}

enum class Outcome {
  kWritten,
  kWrittenSlowly,  // written, but the destination is too slow to be waited for
  kFailed,         // not written (the destination refused it)
  kStalled,        // not written: the destination is blocked
  kLeft,           // not written: the module or the process is ending, and its thread writes it
};

bool Written(Outcome outcome) {
  return outcome == Outcome::kWritten || outcome == Outcome::kWrittenSlowly;
}

// One of the places lines go. Written by one thread at a time.
class Destination {
 public:
  virtual ~Destination() = default;
  // Around each run of writes on one thread.
  virtual void BeginRun() {}
  virtual void EndRun() {}
  virtual Outcome Write(const std::string& line) = 0;
  // On the thread that unloads the module or ends the process, under the loader lock: nothing
  // here may wait for long, nor take a lock that a writer may have held when it was ended.
  // `maybe_out`: a writer was ended inside its write of this line, which may have got out. A
  // destination that can tell looks; the others take it as written rather than write it twice
  // (under Wine the data of a pipe write that waits for its reader is already in the pipe).
  virtual Outcome WriteFinal(const std::string& line, bool maybe_out) = 0;

  // How far the write of the current line got, noted by Write right before and right after the
  // system call: what a writer that is ended in the middle leaves behind.
  enum Stage : int { kNotStarted, kInWrite, kOut };
  void NoteStagesIn(std::atomic<int>* stage) { stage_ = stage; }

 protected:
  void Note(Stage stage) {
    if (stage_)
      stage_->store(stage);
  }

 private:
  std::atomic<int>* stage_ = nullptr;
};

// spdlog's file sink (append mode), one line written and flushed at a time; with a file lock the
// line goes out while no other process holds the lock for the same file.
class FileDestination final : public Destination {
 public:
  FileDestination(const std::wstring& path, bool truncate, bool lock_across_processes)
      : path_(path), file_(path, truncate) {  // throws spdlog::spdlog_ex when the file cannot be opened
    file_.set_formatter(PlainFormatter());
    if (lock_across_processes)
      lock_ = static_cast<HANDLE>(OpenLogFileLock(path));
  }

  ~FileDestination() override {
    if (lock_)
      ::CloseHandle(lock_);
    if (final_file_ != INVALID_HANDLE_VALUE)
      ::CloseHandle(final_file_);
  }

  Outcome Write(const std::string& line) override {
    return Locked([&] {
      // Under the lock: the thread that ends the module takes the lock before it looks at the
      // file, so the line is either in the file by then or left to that thread.
      if (g_final.load())
        return Outcome::kLeft;
      try {
        Note(kInWrite);
        file_.log(Message(line));
        file_.flush();
        Note(kOut);
        return Outcome::kWritten;
      } catch (...) {
        return Outcome::kFailed;  // disk full, file gone
      }
    });
  }

  // A writer that was ended inside spdlog's file may have left its C run-time stream locked: the
  // last lines go through a handle of their own, appending. Under the file's lock the file tells
  // whether the line of an ended writer is in it.
  Outcome WriteFinal(const std::string& line, bool maybe_out) override {
    if (!OpenFinalFile())
      return Outcome::kFailed;
    return Locked([&] {
      if (maybe_out && EndsWith(line))
        return Outcome::kWritten;
      DWORD written = 0;
      return ::WriteFile(final_file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                     written == line.size()
                 ? Outcome::kWritten
                 : Outcome::kFailed;
    });
  }

 private:
  template <typename Fn>
  Outcome Locked(const Fn& write) {
    DWORD wait = WAIT_FAILED;
    if (lock_) {
      // A process that holds the lock for longer has hung or stopped in a debugger.
      wait = ::WaitForSingleObject(lock_, kSlowWriteMs);
      if (wait == WAIT_TIMEOUT)
        return Outcome::kStalled;
    }
    // WAIT_ABANDONED: a thread or process ended holding the lock; it is ours now all the same.
    // Without a lock the line is written all the same.
    const bool locked = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    const Outcome outcome = write();
    if (locked)
      ::ReleaseMutex(lock_);
    return outcome;
  }

  bool EndsWith(const std::string& line) {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(final_file_, &size) || static_cast<uint64_t>(size.QuadPart) < line.size())
      return false;
    LARGE_INTEGER at;
    at.QuadPart = size.QuadPart - static_cast<LONGLONG>(line.size());
    std::string tail(line.size(), '\0');
    DWORD read = 0;
    return ::SetFilePointerEx(final_file_, at, nullptr, FILE_BEGIN) &&
           ::ReadFile(final_file_, &tail[0], static_cast<DWORD>(tail.size()), &read, nullptr) && tail == line;
  }

  bool OpenFinalFile() {
    if (final_file_ == INVALID_HANDLE_VALUE) {
      final_file_ = ::CreateFileW(path_.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return final_file_ != INVALID_HANDLE_VALUE;
  }

  const std::wstring path_;
  spdlog::sinks::basic_file_sink_st file_;
  HANDLE lock_ = nullptr;
  HANDLE final_file_ = INVALID_HANDLE_VALUE;
};

// spdlog's debugger sink (OutputDebugString).
class DebuggerDestination final : public Destination {
 public:
  DebuggerDestination() { sink_.set_formatter(PlainFormatter()); }

  Outcome Write(const std::string& line) override {
    if (g_final.load())
      return Outcome::kLeft;
    // A debug-output monitor that stopped reading holds each line for up to 10 s; nothing can
    // cut that short, so such a destination only gets one line per run.
    const ULONGLONG start = ::GetTickCount64();
    try {
      Note(kInWrite);
      sink_.log(Message(line));
      Note(kOut);
    } catch (...) {
      return Outcome::kFailed;
    }
    return ::GetTickCount64() - start > kSlowWriteMs ? Outcome::kWrittenSlowly : Outcome::kWritten;
  }

  // Without spdlog's formatting, which allocates.
  Outcome WriteFinal(const std::string& line, bool maybe_out) override {
    if (!maybe_out)
      ::OutputDebugStringA(line.c_str());
    return Outcome::kWritten;
  }

 private:
  spdlog::sinks::msvc_sink_st sink_;
};

// Standard error, as the C run time has it (a console, a file, a pipe). A write to a pipe whose
// reader has stopped never returns: while a run writes to a pipe, a timer of the thread pool looks
// at the write in progress and cancels one that takes too long.
class StderrDestination final : public Destination {
 public:
  // Null when the process has no standard error (a GUI program).
  static std::unique_ptr<StderrDestination> ForProcess() {
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stderr)));
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || ::GetFileType(handle) == FILE_TYPE_UNKNOWN)
      return nullptr;
    return std::unique_ptr<StderrDestination>(new StderrDestination(handle));
  }

  void BeginRun() override {
    if (!is_pipe_)
      return;  // only a pipe whose reader stopped blocks for good
    HANDLE thread = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
      return;
    }
    // Made for the run only: under Wine a timer that exists keeps two threads of the pool alive.
    watch_ = ::CreateThreadpoolTimer(&StderrDestination::Watch, this, nullptr);
    if (!watch_) {
      ::CloseHandle(thread);
      return;
    }
    {
      std::lock_guard<std::mutex> hold(watch_lock_);
      thread_ = thread;
    }
    ULARGE_INTEGER due;
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(kWatchPeriodMs) * 10000);  // relative
    FILETIME due_time = {due.LowPart, due.HighPart};
    ::SetThreadpoolTimer(watch_, &due_time, kWatchPeriodMs, 0);
  }

  void EndRun() override {
    if (!watch_)
      return;
    // The timer runs this module's code: it is done before the run lets the module go.
    ::SetThreadpoolTimer(watch_, nullptr, 0, 0);
    ::WaitForThreadpoolTimerCallbacks(watch_, TRUE);
    ::CloseThreadpoolTimer(watch_);
    watch_ = nullptr;
    HANDLE thread;
    {
      std::lock_guard<std::mutex> hold(watch_lock_);
      thread = thread_;
      thread_ = nullptr;
    }
    ::CloseHandle(thread);
  }

  Outcome Write(const std::string& line) override {
    if (g_final.load())
      return Outcome::kLeft;
    return WriteWatched(line);
  }

  // No timer and no other thread can help here. A pipe is written without waiting: switched to
  // non-blocking, it takes pieces small enough to fit once its reader makes room, for as long as
  // the reader keeps doing so. That is done only when the process ends: otherwise other threads,
  // or other processes, may be writing to it at the same time.
  Outcome WriteFinal(const std::string& line, bool maybe_out) override {
    if (maybe_out)
      return Outcome::kWritten;
    if (!is_pipe_)
      return WriteAll(line) ? Outcome::kWritten : Outcome::kFailed;  // a console or a file
    if (!g_process_ending.load())
      return Outcome::kStalled;
    DWORD state = 0;
    if (!::GetNamedPipeHandleState(handle_, &state, nullptr, nullptr, nullptr, nullptr, 0))
      return Outcome::kStalled;
    const DWORD read_mode = state & PIPE_READMODE_MESSAGE;
    const bool blocking = (state & PIPE_NOWAIT) == 0;
    DWORD mode = read_mode | PIPE_NOWAIT;
    if (blocking && !::SetNamedPipeHandleState(handle_, &mode, nullptr, nullptr))
      return Outcome::kStalled;
    const ULONGLONG start = ::GetTickCount64();
    if (final_deadline_ == 0)
      final_deadline_ = start + kFinalPipeMs;
    ULONGLONG progress = start;
    size_t done = 0;
    while (done < line.size()) {
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(kFinalPipePiece, line.size() - done));
      DWORD written = 0;
      if (!::WriteFile(handle_, line.data() + done, piece, &written, nullptr))
        break;  // the reader is gone
      const ULONGLONG now = ::GetTickCount64();
      if (written > 0) {
        done += written;
        progress = now;
      } else if (now - progress >= kFinalPipePatienceMs || now >= final_deadline_) {
        break;
      } else {
        ::Sleep(1);
      }
    }
    if (blocking) {
      mode = read_mode | PIPE_WAIT;
      ::SetNamedPipeHandleState(handle_, &mode, nullptr, nullptr);
    }
    return done == line.size() ? Outcome::kWritten : Outcome::kStalled;
  }

 private:
  explicit StderrDestination(HANDLE handle) : handle_(handle), is_pipe_(::GetFileType(handle) == FILE_TYPE_PIPE) {}

  // A write that the watch (when a run has one) cancels once it has taken too long.
  Outcome WriteWatched(const std::string& line) {
    {
      std::lock_guard<std::mutex> hold(watch_lock_);
      write_started_ = ::GetTickCount64();
      cancelled_ = false;
    }
    Note(kInWrite);
    const bool written = WriteAll(line);
    if (written)
      Note(kOut);
    bool cancelled;
    {
      std::lock_guard<std::mutex> hold(watch_lock_);
      write_started_ = 0;
      cancelled = cancelled_;
    }
    if (written)
      return Outcome::kWritten;
    return cancelled ? Outcome::kStalled : Outcome::kFailed;
  }

  bool WriteAll(const std::string& line) {
    DWORD written = 0;
    return ::WriteFile(handle_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
           written == line.size();
  }

  static void CALLBACK Watch(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
    auto* self = static_cast<StderrDestination*>(context);
    std::lock_guard<std::mutex> hold(self->watch_lock_);
    if (self->write_started_ == 0 || self->thread_ == nullptr || self->cancelled_ ||
        ::GetTickCount64() - self->write_started_ < kSlowWriteMs) {
      return;
    }
    // The writing thread needs this lock to leave Write: the cancel reaches its write and no
    // other I/O of that thread.
    if (::CancelSynchronousIo(self->thread_))
      self->cancelled_ = true;
  }

  const HANDLE handle_;
  const bool is_pipe_;
  PTP_TIMER watch_ = nullptr;  // during a run to a pipe
  std::mutex watch_lock_;
  HANDLE thread_ = nullptr;      // the thread of the run in progress
  ULONGLONG write_started_ = 0;  // 0: no write in progress
  bool cancelled_ = false;
  ULONGLONG final_deadline_ = 0;  // of the writes as the process ends
};

// One destination with the lines waiting for it and its writer: a run on the process's thread
// pool, started when the first line arrives while none runs, that writes until no line is left.
// Each destination has a run of its own, so that one that is stuck holds up no other.
// The queue is spdlog's ring of lines; its overrun, on the oldest line, is counted as a drop.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(std::unique_ptr<Destination> destination)
      : destination_(std::move(destination)), queue_(kQueueLines) {
    destination_->NoteStagesIn(&stage_);
  }

  // Queues the line; true when the channel needs a writer (StartWriters).
  bool Post(const LinePtr& line) {
    if (g_final.load()) {
      PostFinal(line);
      return false;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (g_on_calling_thread.load(std::memory_order_relaxed)) {
      destination_->Write(*line);
      return false;
    }
    Push(line);
    if (writer_running_)
      return false;
    writer_running_ = true;
    return true;
  }

  // Starts the writers of `channels` with one submission from the calling thread: under Wine a
  // submission that finds no idle thread of the pool makes one on the submitting thread, which
  // takes a millisecond or more. That run starts the other channels' writers from the pool and
  // writes the first channel itself.
  static void StartWriters(std::vector<std::shared_ptr<Channel>> channels) {
    // The run executes this module's code: it holds the module until it returns, whatever the
    // host does with its own reference meanwhile, and not a moment longer.
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Channel::RunWriters),
                              &module)) {
      module = nullptr;
    }
    Run* run = new (std::nothrow) Run{channels, module};
    if (run && ::TrySubmitThreadpoolCallback(&Channel::RunWriters, run, nullptr))
      return;
    delete run;
    if (module)
      ::FreeLibrary(module);
    for (const std::shared_ptr<Channel>& channel : channels) {
      std::lock_guard<std::mutex> hold(channel->lock_);
      channel->writer_running_ = false;  // the lines wait for the next line, or for FlushLogs
    }
  }

  // Until every line posted before the call has been written or dropped, or until `deadline`; with
  // an `idle` limit, also until no line has been finished for that long.
  bool WaitUntilWritten(Clock::time_point deadline, Clock::duration idle = Clock::duration::zero()) {
    std::unique_lock<std::mutex> hold(lock_);
    const uint64_t target = posted_;
    if (finished_ < target && !writer_running_) {
      // An earlier start failed: the lines are still waiting.
      writer_running_ = true;
      hold.unlock();
      StartWriters({shared_from_this()});
      hold.lock();
    }
    for (;;) {
      const uint64_t seen = finished_;
      const Clock::time_point until =
          idle == Clock::duration::zero() ? deadline : std::min(deadline, Clock::now() + idle);
      if (progress_.wait_until(hold, until, [&] { return finished_ >= target || finished_ != seen; })) {
        if (finished_ >= target)
          return true;
        continue;  // a line got through (or was dropped): the destination is still taking them
      }
      return false;
    }
  }

  // As the module or the process ends: the waiting lines, written on this thread. Under Wine the
  // other threads of an ending process go on running for a while: a writer that is still alive in
  // the middle of a line is given the time to finish it or to leave it here (it writes nothing
  // once g_final is set, and takes no further line).
  void WriteWaitingLinesHere() {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
      std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
      const bool waited_enough = ::GetTickCount64() - start >= kFinishLineMs;
      if (hold.owns_lock()) {
        const bool writer_gone = !writer_thread_ || ::WaitForSingleObject(writer_thread_, 0) == WAIT_OBJECT_0;
        if (!writing_ || writer_gone || waited_enough) {
          if (writing_ && stage_.load() != Destination::kOut) {
            // Under Wine a thread counts as ended (its handle signalled, its mutexes abandoned)
            // before its code stops: a write it was in may still land. Let it.
            hold.unlock();
            ::Sleep(kEndedWriterGraceMs);
            hold.lock();
          }
          WriteQueueLocked();
          return;
        }
      } else if (waited_enough) {
        return;  // a thread ended while holding the lock: nothing here can be trusted
      }
      hold = std::unique_lock<std::mutex>();
      ::Sleep(1);
    }
  }

 private:
  struct Run {
    std::vector<std::shared_ptr<Channel>> channels;
    HMODULE module;
  };

  static void CALLBACK RunWriters(PTP_CALLBACK_INSTANCE instance, void* context) {
    Run* run = static_cast<Run*>(context);
    const HMODULE module = run->module;
    ::CallbackMayRunLong(instance);  // a stuck destination holds this thread for a while
    {
      const std::vector<std::shared_ptr<Channel>> channels = std::move(run->channels);
      delete run;
      for (size_t i = 1; i < channels.size(); ++i)
        StartWriters({channels[i]});
      channels[0]->WriteWaitingLines();
    }
    // The module's last code of this run has finished when the pool lets the module go.
    if (module)
      ::FreeLibraryWhenCallbackReturns(instance, module);
  }

  void WriteWaitingLines() {
    HANDLE thread = nullptr;  // for the thread that ends the module: whether this one still runs
    if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, SYNCHRONIZE,
                           FALSE, 0)) {
      thread = nullptr;
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      writer_thread_ = thread;
    }
    WriteRuns();
    {
      std::lock_guard<std::mutex> hold(lock_);
      writer_thread_ = nullptr;
    }
    if (thread)
      ::CloseHandle(thread);
  }

  void WriteRuns() {
    for (;;) {
      destination_->BeginRun();
      for (;;) {
        std::vector<LinePtr> freed;  // released after the lock
        LinePtr line;
        uint64_t unreported;
        {
          std::lock_guard<std::mutex> hold(lock_);
          if (queue_.empty() || g_final.load())
            break;
          line = PopFront();
          unreported = dropped_ - reported_;
          writing_ = true;
          in_flight_ = line;
          stage_ = Destination::kNotStarted;
        }
        bool notice_written = false;
        const Outcome outcome = WriteWithNotice(*line, unreported, /*final=*/false, &notice_written);
        {
          std::lock_guard<std::mutex> hold(lock_);
          writing_ = false;
          if (notice_written)
            reported_ += unreported;
          if (outcome == Outcome::kLeft)
            break;  // in_flight_ stays, for the thread that ends the module
          in_flight_.reset();
          Account(outcome, 0, false, &freed);
        }
        progress_.notify_all();
      }
      destination_->EndRun();
      std::lock_guard<std::mutex> hold(lock_);
      if (queue_.empty() || g_final.load()) {
        writer_running_ = false;
        return;
      }
    }
  }

  void PostFinal(const LinePtr& line) {
    std::unique_lock<std::mutex> hold(lock_, std::try_to_lock);
    if (!hold.owns_lock())
      return;
    Push(line);
    WriteQueueLocked();
  }

  // The writers are gone, or hold the module no more: the destinations are written here, each
  // through its final road, which takes no lock that a writer may have held when it was ended.
  void WriteQueueLocked() {
    std::vector<LinePtr> freed;
    if (in_flight_) {
      // A writer left this line here, or was ended inside its write: it goes first, unless it got
      // out.
      const int stage = writing_ ? stage_.load() : static_cast<int>(Destination::kNotStarted);
      writing_ = false;
      const LinePtr line = std::move(in_flight_);
      Account(stage == Destination::kOut ? Outcome::kWritten
                                         : destination_->WriteFinal(*line, stage == Destination::kInWrite),
              0, false, &freed);
    }
    while (!queue_.empty()) {
      const LinePtr line = PopFront();
      const uint64_t unreported = dropped_ - reported_;
      bool notice_written = false;
      const Outcome outcome = WriteWithNotice(*line, unreported, /*final=*/true, &notice_written);
      Account(outcome, unreported, notice_written, &freed);
    }
    // Nobody is notified: a thread ended while waiting may have left the condition in any state.
  }

  // The line, after the notice of the lines dropped before it (without it when the notice does
  // not get through).
  Outcome WriteWithNotice(const std::string& line, uint64_t unreported, bool final, bool* notice_written) {
    auto write = [&](const std::string& text) {
      return final ? destination_->WriteFinal(text, /*maybe_out=*/false) : destination_->Write(text);
    };
    Outcome notice = Outcome::kWritten;
    if (unreported > 0) {
      notice = write(DropNotice(unreported));
      if (!Written(notice))
        return notice;
      *notice_written = true;
      stage_ = Destination::kNotStarted;  // from here on it tells of the line
    }
    const Outcome outcome = write(line);
    return outcome == Outcome::kWritten && notice == Outcome::kWrittenSlowly ? Outcome::kWrittenSlowly : outcome;
  }

  // Under the lock: the outcome of one line taken from the queue.
  void Account(Outcome outcome, uint64_t unreported, bool notice_written, std::vector<LinePtr>* freed) {
    ++finished_;
    if (notice_written)
      reported_ += unreported;
    if (!Written(outcome))
      ++dropped_;
    if (outcome == Outcome::kStalled || outcome == Outcome::kWrittenSlowly) {
      // The lines waiting now would each wait as long: they are dropped, and the next line to
      // come tries the destination afresh.
      while (!queue_.empty()) {
        freed->push_back(PopFront());
        ++dropped_;
        ++finished_;
      }
    }
  }

  // Under the lock.
  void Push(const LinePtr& line) {
    while (!queue_.empty() && (queue_.full() || queued_bytes_ + line->size() > kQueueBytes)) {
      PopFront();
      ++dropped_;
      ++finished_;
    }
    queue_.push_back(LinePtr(line));
    queued_bytes_ += line->size();
    ++posted_;
  }

  // Under the lock; the queue is not empty.
  LinePtr PopFront() {
    LinePtr line = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= line->size();
    return line;
  }

  const std::unique_ptr<Destination> destination_;
  std::mutex lock_;
  std::condition_variable progress_;
  spdlog::details::circular_q<LinePtr> queue_;
  size_t queued_bytes_ = 0;
  bool writer_running_ = false;  // a run is submitted or running
  bool writing_ = false;         // a line has left the queue and is being written
  LinePtr in_flight_;            // that line (or one a writer left as the module ended)
  std::atomic<int> stage_{Destination::kNotStarted};  // of that line's write
  HANDLE writer_thread_ = nullptr;  // of the run in progress
  uint64_t posted_ = 0;
  uint64_t finished_ = 0;  // written or dropped
  uint64_t dropped_ = 0;
  uint64_t reported_ = 0;  // dropped lines that a notice has told of
};

using ChannelPtr = std::shared_ptr<Channel>;

struct Destinations {
  std::vector<ChannelPtr> channels;
};

void AddChannel(Destinations* destinations, std::unique_ptr<Destination> destination) {
  if (destination)
    destinations->channels.push_back(std::make_shared<Channel>(std::move(destination)));
}

struct LogState {
  std::mutex lock;
  std::shared_ptr<const Destinations> destinations;  // replaced whole, never changed in place
  std::vector<std::weak_ptr<Channel>> replaced;      // of earlier settings, while lines wait there
};

void OnExit();

// Never destroyed: lines may be written from static destructors and from threads still running
// at exit. Until InitLogging, lines go to the debugger and standard error.
LogState& State() {
  static LogState* state = [] {
    auto* s = new LogState;
    auto initial = std::make_shared<Destinations>();
    AddChannel(initial.get(), std::make_unique<DebuggerDestination>());
    AddChannel(initial.get(), StderrDestination::ForProcess());
    s->destinations = std::move(initial);
    std::atexit(&OnExit);
    return s;
  }();
  return *state;
}

// The channels of the settings in force and those of earlier settings still in use.
std::vector<ChannelPtr> LiveChannels(LogState& state) {
  std::vector<ChannelPtr> channels = state.destinations->channels;
  for (const std::weak_ptr<Channel>& weak : state.replaced) {
    if (ChannelPtr channel = weak.lock())
      channels.push_back(std::move(channel));
  }
  return channels;
}

void Dispatch(std::string&& text) {
  std::shared_ptr<const Destinations> destinations;
  {
    LogState& state = State();
    std::unique_lock<std::mutex> hold(state.lock, std::defer_lock);
    // As the process ends, a thread that is gone may still hold the lock.
    if (g_final.load()) {
      if (!hold.try_lock())
        return;
    } else {
      hold.lock();
    }
    destinations = state.destinations;
  }
  if (destinations->channels.empty())
    return;
  const LinePtr line = std::make_shared<const std::string>(std::move(text));
  std::vector<ChannelPtr> idle;
  for (const ChannelPtr& channel : destinations->channels) {
    if (channel->Post(line))
      idle.push_back(channel);
  }
  if (!idle.empty())
    Channel::StartWriters(std::move(idle));
}

bool ProcessIsEnding() {
  using ShutdownInProgress = BOOLEAN(NTAPI*)();
  const auto in_progress = reinterpret_cast<ShutdownInProgress>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
  return in_progress && in_progress();
}

// Registered with the C run time of this module: run by exit() in a program, and as the module is
// unloaded (or the process ends) in a DLL.
void OnExit() {
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OnExit), &self);
  const bool process_ending = ProcessIsEnding();
  if (self == ::GetModuleHandleW(nullptr) && !process_ending) {
    // A program returning from main: the writers still run.
    FlushLogsAtExit();
    return;
  }
  // Under the loader lock, and as the process ends every other thread has been ended, the writers
  // too (under Wine they may run on for a moment): the lines still waiting are written here, and
  // so is every later line.
  g_process_ending = process_ending;
  g_final = true;
  LogState& state = State();
  std::vector<ChannelPtr> channels;
  {
    std::unique_lock<std::mutex> hold(state.lock, std::try_to_lock);
    if (!hold.owns_lock())
      return;
    channels = LiveChannels(state);
  }
  for (const ChannelPtr& channel : channels)
    channel->WriteWaitingLinesHere();
}

}  // namespace

void* OpenLogFileLock(const std::wstring& path) {
  // Named after the file's full, lower-cased path, so that every process that appends to the
  // file finds the same one.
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

bool InitLogging(const LoggingSettings& settings) {
  auto destinations = std::make_shared<Destinations>();
  bool file_ok = true;
  if (settings.logging_dest & LOG_TO_FILE) {
    file_ok = false;
    if (settings.log_file_path && *settings.log_file_path) {
      try {
        AddChannel(destinations.get(),
                   std::make_unique<FileDestination>(settings.log_file_path,
                                                     settings.delete_old == DELETE_OLD_LOG_FILE,
                                                     settings.lock_log == LOCK_LOG_FILE));
        file_ok = true;
      } catch (...) {
      }
    }
  }
  if (settings.logging_dest & LOG_TO_SYSTEM_DEBUG_LOG)
    AddChannel(destinations.get(), std::make_unique<DebuggerDestination>());
  if (settings.logging_dest & LOG_TO_STDERR)
    AddChannel(destinations.get(), StderrDestination::ForProcess());

  LogState& state = State();
  std::shared_ptr<const Destinations> previous;  // released outside the lock: closing a file is slow
  {
    std::lock_guard<std::mutex> lock(state.lock);
    previous = std::move(state.destinations);
    state.destinations = std::move(destinations);
    state.replaced.erase(std::remove_if(state.replaced.begin(), state.replaced.end(),
                                        [](const std::weak_ptr<Channel>& weak) { return weak.expired(); }),
                         state.replaced.end());
    for (const ChannelPtr& channel : previous->channels)
      state.replaced.push_back(channel);
  }
  return file_ok;
}

namespace {

bool WaitForWriters(std::chrono::milliseconds timeout, Clock::duration idle) {
  if (g_final.load())
    return true;  // every line is written by its caller
  const Clock::time_point deadline = Clock::now() + timeout;
  std::vector<ChannelPtr> channels;
  {
    LogState& state = State();
    std::lock_guard<std::mutex> lock(state.lock);
    channels = LiveChannels(state);
  }
  bool all = true;
  for (const ChannelPtr& channel : channels)
    all = channel->WaitUntilWritten(deadline, idle) && all;
  return all;
}

}  // namespace

bool FlushLogs(std::chrono::milliseconds timeout) {
  return WaitForWriters(timeout, Clock::duration::zero());
}

bool FlushLogsAtExit() {
  return WaitForWriters(kExitFlushLimit, kExitFlushIdle);
}

void WriteOnCallingThreadForBenchmark(bool on) {
  if (on)
    FlushLogs(std::chrono::milliseconds(10000));
  g_on_calling_thread = on;
}

LineBuffer::LineBuffer() : text_(kInitialLineCapacity, '\0') {
  setp(&text_[0], &text_[0] + text_.size());
}

bool LineBuffer::Grow(size_t wanted) {
  const size_t used = static_cast<size_t>(pptr() - pbase());
  if (used >= kMaxLineBytes)
    return false;
  const size_t size = std::min(kMaxLineBytes, std::max(used + wanted, text_.size() * 2));
  text_.resize(size);
  setp(&text_[0], &text_[0] + size);
  pbump(static_cast<int>(used));
  return true;
}

LineBuffer::int_type LineBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof()))
    return traits_type::not_eof(c);
  if (!cut_ && Grow(1)) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  } else {
    cut_ = true;
  }
  return c;
}

std::streamsize LineBuffer::xsputn(const char* text, std::streamsize count) {
  std::streamsize done = 0;
  while (done < count && !cut_) {
    const std::streamsize room = epptr() - pptr();
    if (room == 0) {
      if (!Grow(static_cast<size_t>(count - done)))
        cut_ = true;
      continue;
    }
    const std::streamsize piece = std::min(room, count - done);
    std::memcpy(pptr(), text + done, static_cast<size_t>(piece));
    pbump(static_cast<int>(piece));
    done += piece;
  }
  return count;  // what is left out is not an error of the stream
}

std::string LineBuffer::TakeLine() {
  size_t size = static_cast<size_t>(pptr() - pbase());
  if (cut_) {
    // Never end inside a UTF-8 sequence: go back to the start of one that does not fit whole.
    for (size_t back = 1; back <= 4 && back <= size; ++back) {
      const unsigned char byte = static_cast<unsigned char>(text_[size - back]);
      if ((byte & 0xC0) == 0x80)
        continue;  // a continuation byte
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back)
        size -= back;
      break;
    }
  }
  text_.resize(size);
  if (cut_)
    text_ += " [cut: the line was longer than " + std::to_string(kMaxLineBytes) + " bytes]";
  text_ += '\n';
  setp(nullptr, nullptr);
  return std::move(text_);
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : last_error_(::GetLastError()), stream_(&line_) {
  WritePrefix(stream_, file, line, severity);
  ::SetLastError(last_error_);
}

LogMessage::~LogMessage() {
  try {
    Dispatch(line_.TakeLine());
  } catch (...) {
  }
  ::SetLastError(last_error_);
}

}  // namespace logging

namespace {

// Converted piece by piece: a log line stops taking text at its limit, and a huge text is never
// converted whole.
std::ostream& WriteWide(std::ostream& out, const wchar_t* text, size_t size) {
  constexpr size_t kPiece = 4096;
  const auto* line = dynamic_cast<const logging::LineBuffer*>(out.rdbuf());
  size_t at = 0;
  while (at < size && !(line && line->cut())) {
    size_t piece = std::min(kPiece, size - at);
    const wchar_t last = text[at + piece - 1];
    if (at + piece < size && last >= 0xD800 && last <= 0xDBFF)
      --piece;  // a surrogate pair stays in one piece
    out << base::WideToUTF8(std::wstring_view(text + at, piece));
    at += piece;
  }
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const wchar_t* text) {
  return text ? WriteWide(out, text, std::wcslen(text)) : out;
}

std::ostream& operator<<(std::ostream& out, const std::wstring& text) {
  return WriteWide(out, text.data(), text.size());
}

std::ostream& operator<<(std::ostream& out, logging::EscapedText escaped) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view text = escaped.text;
  const auto* line = dynamic_cast<const logging::LineBuffer*>(out.rdbuf());
  // Escaped piece by piece: a log line stops taking text at its limit, and a huge text is never
  // copied whole.
  char piece[1024];
  size_t used = 0;
  const auto flush = [&]() {
    out.write(piece, static_cast<std::streamsize>(used));
    used = 0;
  };
  for (size_t at = 0; at < text.size(); ++at) {
    if (used > sizeof(piece) - 8) {
      flush();
      if (line && line->cut())
        return out;
    }
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    // U+0080..U+009F are C2 80..C2 9F, U+2028 and U+2029 are E2 80 A8 and E2 80 A9: line breaks
    // or controls to some readers.
    unsigned code_point = 0;
    size_t length = 0;
    if (byte == 0xC2 && at + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[at + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        code_point = next;
        length = 2;
      }
    } else if (byte == 0xE2 && at + 2 < text.size() && text[at + 1] == '\x80' &&
               (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      code_point = 0x2000u | (static_cast<unsigned char>(text[at + 2]) - 0x80u);
      length = 3;
    }
    if (length != 0) {
      piece[used++] = '\\';
      piece[used++] = 'u';
      for (int shift = 12; shift >= 0; shift -= 4)
        piece[used++] = kHex[(code_point >> shift) & 0xF];
      at += length - 1;
      continue;
    }
    if (byte >= 0x20 && byte != 0x7F) {
      piece[used++] = static_cast<char>(byte);
      continue;
    }
    piece[used++] = '\\';
    switch (byte) {
      case 0x00: piece[used++] = '0'; break;
      case '\t': piece[used++] = 't'; break;
      case '\r': piece[used++] = 'r'; break;
      case '\n': piece[used++] = 'n'; break;
      default:
        piece[used++] = 'x';
        piece[used++] = kHex[byte >> 4];
        piece[used++] = kHex[byte & 0xF];
        break;
    }
  }
  flush();
  return out;
}
