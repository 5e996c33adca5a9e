// A child process started by a test, e.g. a program under test or a peer in a process of its own.
// Every wait is bounded; a child still running when the object goes away is terminated.
#ifndef TESTING_TEST_HOST_CHILD_PROCESS_H_
#define TESTING_TEST_HOST_CHILD_PROCESS_H_

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace test_host {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts `executable` with `arguments` (already quoted as the child expects). The command line is
  // the quoted executable path, a space, then the arguments.
  bool Start(const std::wstring& executable, const std::wstring& arguments);
  // Waits for the child to end; true with its exit code, false on timeout.
  bool Wait(std::chrono::milliseconds timeout, DWORD* exit_code);
  void Terminate();

  bool running() const;
  uint32_t process_id() const { return process_id_; }
  DWORD last_error() const { return last_error_; }

  // The folder holding this process's executable, with a trailing backslash.
  static std::wstring ExecutableDirectory();

 private:
  void CloseHandles();

  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  uint32_t process_id_ = 0;
  DWORD last_error_ = 0;
};

}  // namespace test_host

#endif  // TESTING_TEST_HOST_CHILD_PROCESS_H_
