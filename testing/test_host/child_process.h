// A child process started by a test: a program under test, a helper, or a peer in a process of its
// own. Its standard output and standard error can be captured, each read while the child runs.
// Every wait is bounded; a child still running when the object goes away is terminated.
#ifndef TESTING_TEST_HOST_CHILD_PROCESS_H_
#define TESTING_TEST_HOST_CHILD_PROCESS_H_

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_host {

// This process's environment with each "NAME=value" of `extra` set (replacing a variable of that
// name, whatever its letter case), sorted by name, as a double-NUL-terminated block for
// CreateProcessW with CREATE_UNICODE_ENVIRONMENT.
std::wstring EnvironmentBlock(const std::vector<std::wstring>& extra);

// An anonymous pipe for a child's standard error (Options::standard_error gets the write end)
// that the test reads only when it chooses to: nobody reads it meanwhile, and once 4 KiB are in
// it every further write to it waits.
class OutputPipe {
 public:
  OutputPipe();
  ~OutputPipe();
  OutputPipe(const OutputPipe&) = delete;
  OutputPipe& operator=(const OutputPipe&) = delete;

  HANDLE write_end() const { return write_; }
  // Once the child holds its copy: then the pipe ends when the child does.
  void CloseWriteEnd();
  // What is in the pipe now, without waiting.
  std::string ReadAvailable();
  // Everything until every write end is closed.
  std::string ReadToEnd();

 private:
  HANDLE read_ = nullptr;
  HANDLE write_ = nullptr;
};

class ChildProcess {
 public:
  struct Options {
    // Standard output and standard error each go to a pipe that a thread of this process drains;
    // Output() and Error() return what arrived. The child gets no standard input.
    bool capture_output = false;
    // No standard input, output or error at all and no console, as a GUI program has.
    bool without_standard_handles = false;
    // The child's standard error instead: a handle of this process (for example the write end of
    // a pipe that the test never reads), which the child inherits. Standard output is then
    // captured when capture_output is set (Error() stays empty) and goes nowhere otherwise.
    HANDLE standard_error = nullptr;
    // The child's environment (a block made by EnvironmentBlock); empty: this process's.
    std::wstring environment;
  };

  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `executable` with `arguments` (already quoted as the child expects). The command line is
  // the quoted executable path, a space, then the arguments. On failure last_error() tells why.
  bool Start(const std::wstring& executable, const std::wstring& arguments);
  bool Start(const std::wstring& executable, const std::wstring& arguments, const Options& options);
  // Waits for the child to end; true with its exit code, false on timeout. Once it has ended, the
  // captured output is complete.
  bool Wait(std::chrono::milliseconds timeout, DWORD* exit_code);
  void Terminate();

  bool running() const;
  uint32_t process_id() const { return process_id_; }
  DWORD last_error() const { return last_error_; }
  // What the child wrote to its standard output / standard error so far (captured only).
  std::string Output() const;
  std::string Error() const;
  // Waits until the captured standard output holds `text`; false on timeout.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  // The folder holding this process's executable, with a trailing backslash.
  static std::wstring ExecutableDirectory();

 private:
  class Capture;

  void CloseHandles();

  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  uint32_t process_id_ = 0;
  DWORD last_error_ = 0;
  std::unique_ptr<Capture> output_;
  std::unique_ptr<Capture> error_;
};

}  // namespace test_host

#endif  // TESTING_TEST_HOST_CHILD_PROCESS_H_
