/*
 * Starts and watches child processes for tests, builds the environment blocks they get, and
 * collects what they write to standard output and standard error. Start creates a Capture pipe per
 * captured stream before CreateProcessW, hands the write ends to the child as inherited standard
 * handles, and only then lets each Capture drop this process's write end and start its draining
 * thread. The reader threads end once the child's copies close, so Wait joins them only after the
 * child has ended. OutputPipe is a separate pipe that no thread drains, for a child whose writes
 * should block.
 */
#include "testing/test_host/child_process.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace test_host {

// Entries from `extra` come first; an inherited entry is dropped when any extra has the same name
// ignoring case. For example, extra "path=C:\x" replaces an inherited "Path=...".
std::wstring EnvironmentBlock(const std::vector<std::wstring>& extra) {
  auto name_of = [](const std::wstring& entry) {
    // Entries such as "=C:=C:\dir" start with '=': their name runs to the second '='.
    size_t equals = entry.find(L'=', 1);
    return entry.substr(0, equals);
  };
  auto same_name = [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
  };
  std::vector<std::wstring> entries = extra;
  wchar_t* block = GetEnvironmentStringsW();
  // The block is a run of NUL-terminated strings ended by an empty one, so each step skips one
  // string and its NUL.
  for (const wchar_t* p = block; p && *p; p += wcslen(p) + 1) {
    std::wstring entry = p;
    bool replaced = false;
    for (const std::wstring& mine : extra)
      replaced = replaced || same_name(name_of(entry), name_of(mine));
    if (!replaced) entries.push_back(entry);
  }
  if (block) FreeEnvironmentStringsW(block);
  // The block is sorted by name, compared ordinally and ignoring case, in the same way names are
  // matched above.
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    std::wstring na = name_of(a), nb = name_of(b);
    return CompareStringOrdinal(na.c_str(), static_cast<int>(na.size()), nb.c_str(),
                                static_cast<int>(nb.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring out;
  for (const std::wstring& entry : entries) {
    out += entry;
    out.push_back(L'\0');
  }
  // This extra NUL, after the last entry's own NUL, makes the double terminator.
  out.push_back(L'\0');
  return out;
}

// One captured stream: the read end of its pipe and the thread that drains it until every write
// end is closed (the child has ended).
class ChildProcess::Capture {
 public:
  // Makes the pipe; the write end is inheritable, for the child.
  bool Open() {
    // Both ends come out inheritable; the read end is then made non-inheritable, so only the write
    // end reaches the child.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    if (!CreatePipe(&read_, &write_, &inherit, 0)) return false;
    SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    return true;
  }
  HANDLE write_end() const { return write_; }

  // Once the child holds its copy of the write end: drop ours and start draining.
  void StartReading() {
    // While this process still holds a write end, ReadFile never reports the pipe's end, and the
    // reader thread would never finish.
    CloseHandle(write_);
    write_ = nullptr;
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      // The loop stops when ReadFile fails, which it does once every write end is closed.
      while (ReadFile(read_, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        // The lock is needed because Text() may copy the text from the test's thread while this
        // thread appends to it.
        std::lock_guard<std::mutex> lock(mutex_);
        text_.append(buffer, got);
      }
    });
  }

  // Waits until everything written has been read (the child must have ended).
  void Finish() {
    if (reader_.joinable()) reader_.join();
  }

  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

  ~Capture() {
    // The write end is still held here when StartReading never ran, for example after a failed
    // Start.
    if (write_) CloseHandle(write_);
    Finish();
    if (read_) CloseHandle(read_);
  }

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string text_;
};

OutputPipe::OutputPipe() {
  // Neither end is inheritable. Start makes its own inheritable duplicate of whatever is passed as
  // standard_error, so this write end can be given there.
  if (!CreatePipe(&read_, &write_, nullptr, 0)) read_ = write_ = nullptr;
}

OutputPipe::~OutputPipe() {
  CloseWriteEnd();
  if (read_) CloseHandle(read_);
}

void OutputPipe::CloseWriteEnd() {
  if (write_) CloseHandle(write_);
  write_ = nullptr;
}

std::string OutputPipe::ReadAvailable() {
  std::string text;
  DWORD available = 0;
  // PeekNamedPipe reports how many bytes are waiting, and only that many are read, so the call
  // never blocks. It stops once the pipe is empty or the peek fails.
  while (PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    std::string piece(available, '\0');
    DWORD got = 0;
    if (!ReadFile(read_, &piece[0], available, &got, nullptr)) break;
    text.append(piece, 0, got);
  }
  return text;
}

std::string OutputPipe::ReadToEnd() {
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_, buffer, sizeof(buffer), &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

ChildProcess::ChildProcess() = default;

ChildProcess::~ChildProcess() {
  Terminate();
}

bool ChildProcess::Start(const std::wstring& executable, const std::wstring& arguments) {
  return Start(executable, arguments, Options());
}

bool ChildProcess::Start(const std::wstring& executable, const std::wstring& arguments,
                         const Options& options) {
  // Any earlier child is killed and its handles are closed. Resetting the captures joins their
  // reader threads.
  Terminate();
  output_.reset();
  error_.reset();
  // For example, executable C:\a b\x.exe with arguments -v gives "C:\a b\x.exe" -v. The command
  // line is copied into a writable buffer because CreateProcessW takes a non-const pointer.
  std::wstring command_line = L"\"" + executable + L"\"";
  if (!arguments.empty()) command_line += L" " + arguments;
  std::vector<wchar_t> buffer(command_line.begin(), command_line.end());
  buffer.push_back(L'\0');

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  DWORD flags = 0;
  BOOL inherit_handles = FALSE;
  HANDLE given_error = nullptr;  // this process's inheritable copy of options.standard_error
  if (options.standard_error) {
    // The duplicate is inheritable, so the caller's handle need not be. It is closed after
    // CreateProcessW, once the child holds its own copy.
    if (!DuplicateHandle(GetCurrentProcess(), options.standard_error, GetCurrentProcess(), &given_error, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      last_error_ = GetLastError();
      return false;
    }
  }
  if (options.capture_output) {
    output_ = std::make_unique<Capture>();
    if (!given_error) error_ = std::make_unique<Capture>();
    if (!output_->Open() || (error_ && !error_->Open())) {
      last_error_ = GetLastError();
      output_.reset();
      error_.reset();
      if (given_error) CloseHandle(given_error);
      return false;
    }
  }
  // With STARTF_USESTDHANDLES, standard input is null and standard output is null unless it is
  // captured.
  if (options.capture_output || given_error) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = output_ ? output_->write_end() : nullptr;
    startup.hStdError = error_ ? error_->write_end() : given_error;
    inherit_handles = TRUE;
  } else if (options.without_standard_handles) {
    startup.dwFlags = STARTF_USESTDHANDLES;  // all three null
    flags |= DETACHED_PROCESS;
  }
  std::wstring environment = options.environment;
  if (!environment.empty()) flags |= CREATE_UNICODE_ENVIRONMENT;

  PROCESS_INFORMATION info{};
  const BOOL created =
      CreateProcessW(executable.c_str(), buffer.data(), nullptr, nullptr, inherit_handles, flags,
                     environment.empty() ? nullptr : &environment[0], nullptr, &startup, &info);
  // The error code is saved before CloseHandle, which could overwrite it.
  if (!created) last_error_ = GetLastError();
  if (given_error) CloseHandle(given_error);
  if (!created) {
    output_.reset();
    error_.reset();
    return false;
  }
  process_ = info.hProcess;
  thread_ = info.hThread;
  process_id_ = info.dwProcessId;
  // Reading starts only after creation succeeded, when the child already holds its copy of each
  // write end.
  if (output_) output_->StartReading();
  if (error_) error_->StartReading();
  return true;
}

bool ChildProcess::Wait(std::chrono::milliseconds timeout, DWORD* exit_code) {
  if (!process_) return false;
  // A zero or negative timeout only polls.
  const DWORD wait_ms = timeout.count() <= 0 ? 0 : static_cast<DWORD>(timeout.count());
  if (WaitForSingleObject(process_, wait_ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  if (exit_code) *exit_code = code;
  // After the process has exited, joining the readers makes Output() and Error() complete.
  if (output_) output_->Finish();
  if (error_) error_->Finish();
  return true;
}

bool ChildProcess::running() const {
  return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
}

void ChildProcess::Terminate() {
  // Only a child that is still running is killed, with exit code 1. It gets up to 5 seconds to end
  // before its handles are closed. The captures are kept, so Output() still works.
  if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 5000);
  }
  CloseHandles();
}

std::string ChildProcess::Output() const {
  return output_ ? output_->Text() : std::string();
}

std::string ChildProcess::Error() const {
  return error_ ? error_->Text() : std::string();
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // The whole captured text is copied and searched every 10 ms. An empty `text` matches at once.
  while (Output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void ChildProcess::CloseHandles() {
  if (thread_) CloseHandle(thread_);
  if (process_) CloseHandle(process_);
  thread_ = nullptr;
  process_ = nullptr;
}

std::wstring ChildProcess::ExecutableDirectory() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    // When the buffer is too small, GetModuleFileNameW fills it and returns its size, so the
    // buffer doubles (260, then 520) until n is smaller than the size.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    if (n < path.size()) {
      std::wstring full(path.data(), n);
      const size_t slash = full.find_last_of(L"\\/");
      // The result runs up to and including the last separator; a path without one gives an empty
      // string.
      return slash == std::wstring::npos ? std::wstring() : full.substr(0, slash + 1);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace test_host
