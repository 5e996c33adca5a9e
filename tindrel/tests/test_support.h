// Helpers shared by tindrel's test programs: waiting while the calling thread keeps pumping its
// messages, the process's thread count, the tail of tindrel's log file, key injection.
#ifndef TINDREL_TESTS_TEST_SUPPORT_H_
#define TINDREL_TESTS_TEST_SUPPORT_H_

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tindrel_test {

// Dispatches every message waiting for the calling thread.
void PumpMessages();

// Polls `done` (pumping messages in between) until it is true or `timeout_ms` has passed; returns
// its last value.
bool WaitFor(const std::function<bool()>& done, DWORD timeout_ms = 5000);

// Pumps messages for the given time.
void PumpFor(DWORD ms);

// Threads of this process right now.
int ThreadCount();

// Waits until the thread count is at most `expected`; returns the last count seen.
int WaitForThreadCount(int expected, DWORD timeout_ms = 10000);

// The local date now.
SYSTEMTIME Today();

// The folder of the running executable, with a trailing backslash.
std::wstring ExeFolder();

// A log file in the day folders under the user's application-data folder, read from a mark onwards.
// The folder is worked out at every mark and every read: a program keeps writing to the folder of
// the day it started its log in, so a read looks in the folders of the day before the mark, of the
// mark's day and of the read's day. Lines are written a moment after they are logged: the mark and
// each read first wait until the files have stopped growing for 100 ms (2 s at most).
class LogTail {
 public:
  // The local date of the day folder; the clock is the test's to replace.
  using DaySource = SYSTEMTIME (*)();

  // `file_name` as L"tindrel.log".
  explicit LogTail(const std::wstring& file_name, DaySource today = &Today);
  // The file in the folder of the current day.
  std::wstring path() const;

  // Remembers the files' current ends; later reads start there.
  void Mark();
  // Everything written since the mark.
  std::string Read() const;
  // Lines written since the mark that contain `text`.
  std::vector<std::string> Lines(const std::string& text) const;
  size_t Count(const std::string& text) const { return Lines(text).size(); }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // Waits (pumping messages) until `text` has been written `times` times since the mark.
  bool WaitFor(const std::string& text, size_t times = 1, DWORD timeout_ms = 5000) const;

 private:
  // The file in the day folder `days_back` days before `day`.
  std::wstring PathOf(const SYSTEMTIME& day, int days_back) const;

  std::wstring file_name_;
  DaySource today_;
  // The files looked at by the mark and where each ended then.
  std::vector<std::pair<std::wstring, uint64_t>> marks_;
};

// A thread that keeps retrieving and dispatching messages, as the hook thread must, and runs tasks
// on request between them.
class HookThread {
 public:
  HookThread();
  ~HookThread();
  HookThread(const HookThread&) = delete;
  HookThread& operator=(const HookThread&) = delete;

  // A task handed to the thread; Wait pumps the waiting thread's messages.
  class Task {
   public:
    explicit Task(std::function<int()> fn);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    // True once the task has run (within the time).
    bool Wait(DWORD timeout_ms = INFINITE);
    int result() const { return result_; }

   private:
    friend class HookThread;
    std::function<int()> fn_;
    int result_ = 0;
    HANDLE done_ = nullptr;
  };

  // Runs `task` on the thread and waits for its result.
  int Run(const std::function<int()>& task);
  // Hands `task` to the thread and returns at once.
  std::shared_ptr<Task> Post(const std::function<int()>& task);
  DWORD thread_id() const { return thread_id_; }

 private:
  void Loop();

  HANDLE ready_ = nullptr;
  DWORD thread_id_ = 0;
  std::thread thread_;
};

// Injects one key event through SendInput.
void InjectKey(WORD vk, WORD scan, bool up, bool extended = false);
// Presses and releases a key.
void TapKey(WORD vk, WORD scan, bool extended = false);

// The cursor's display counter, read on the calling thread without changing it.
int CursorCounter();
// Moves the calling thread's display counter to `value`.
void SetCursorCounter(int value);

}  // namespace tindrel_test

#endif  // TINDREL_TESTS_TEST_SUPPORT_H_
