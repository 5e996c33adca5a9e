// The stand-in libraries' side of the control channel.
//
// A stand-in library connects to the test's controller lazily, on the first entry call (never in
// DllMain), through the pipe named by ORVO_STANDIN_CONTROL. Every entry call is one round trip:
// the call goes out with its arguments decoded field by field, and the entry waits for the
// controller's answer before it returns. So a call is on the controller's list before the caller
// can do anything that follows it, and the answer is whatever the test had set when the call
// arrived. A thread of the channel's own reads the controller's messages: answers, and requests to
// call a registered callback from threads of the library's own ("fire").
//
// Without the variable, or once the controller has gone, calls return at once unanswered and the
// library uses its own defaults.
#ifndef TESTING_STAND_INS_STAND_IN_CHANNEL_H_
#define TESTING_STAND_INS_STAND_IN_CHANNEL_H_

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

class PipeLines;

// The first stream id that KTMediaCAPI_NewStreamId writes without a controller: the same as the
// controller's first automatic id.
inline constexpr uint64_t kOfflineFirstStreamId = 0x100000001ull;

// The arguments of one call, in order, as they travel to the controller.
class Fields {
 public:
  enum class Kind { kInt, kUInt, kDouble, kText, kNull };
  struct Field {
    std::string name;
    Kind kind = Kind::kNull;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0.0;
    std::string text;
  };

  Fields& Int(const char* name, int64_t value);
  Fields& UInt(const char* name, uint64_t value);
  Fields& Double(const char* name, double value);
  // A NUL-terminated byte text; a null pointer is recorded as null.
  Fields& Text(const char* name, const char* text);
  // A NUL-terminated UTF-16 text, recorded as UTF-8; a null pointer is recorded as null.
  Fields& Wide(const char* name, const wchar_t* text);
  Fields& Null(const char* name);
  // A pointer's value as an unsigned number, or null.
  Fields& Pointer(const char* name, const void* pointer);

  const std::vector<Field>& list() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The controller's answer to one call. `answered` is false when there is no controller (or it
// did not answer in time): the library then uses its defaults.
struct Answer {
  bool answered = false;
  bool result = true;
  bool write_id = false;
  uint64_t id = 0;
};

// A request to call one registered callback: `threads` threads of the library, started together,
// each make `count` calls.
struct FireCommand {
  uint64_t ticket = 0;
  std::string callback;
  int threads = 1;
  int64_t count = 1;
  bool null_user = false;
  std::map<std::string, int64_t> args;
  std::vector<std::pair<uint32_t, uint32_t>> items;
  std::vector<std::string> strings;
  bool has_count_arg = false;
  uint32_t count_arg = 0;
  // The argument `vary_arg` takes args[vary_arg] + thread_index * vary_thread_stride +
  // event_index * vary_step in each call.
  std::string vary_arg;
  int64_t vary_thread_stride = 0;
  int64_t vary_step = 0;

  int64_t Arg(const std::string& name, int thread_index, int64_t event_index) const;
};

// What a library offers to the channel's fire requests.
class FireTarget {
 public:
  virtual ~FireTarget() = default;
  // Checks a request before any thread starts (callback known and registered, arguments known).
  // Returns an empty text when it can run, else the reason.
  virtual std::string Check(const FireCommand& command) = 0;
  // One call of the callback, on the calling thread. False when the callback is no longer
  // registered (the call was not made).
  virtual bool FireOnce(const FireCommand& command, int thread_index, int64_t event_index) = 0;
};

class Channel {
 public:
  // `module` names the library in the controller's records ("orvosdk", "Dravik"). `target` may be
  // null (a library without callbacks). A library creates one channel and never destroys it: its
  // threads may outlive the library's static objects at process exit.
  Channel(const char* module, FireTarget* target);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Records one call and returns the controller's answer. Connects first when not connected.
  Answer Call(const char* name, const Fields& fields);

  // Ends every fire request in progress (each stops after its current call) and waits for their
  // threads; refuses new ones until the next connection. Calls from those threads still reach the
  // controller.
  void StopFiring();

  // Stops firing, tells the controller that this connection ends (a round trip: once this
  // returns, the controller no longer counts it as open), ends the reader thread and closes the
  // pipe. The next call connects anew (and reads the variable anew).
  void Disconnect();

 private:
  struct Waiter {
    bool done = false;
    Answer answer;
  };
  struct FireGroup {
    FireCommand command;
    std::vector<std::thread> threads;
    std::vector<uint32_t> thread_ids;
    std::atomic<int> remaining{0};
    std::atomic<int64_t> events{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> finished{false};
    HANDLE go = nullptr;
    ULONGLONG started_us = 0;
  };
  enum class State { kIdle, kConnected, kOffline };

  void ConnectLocked();
  // Sends the message that `build` makes from a fresh id and waits for the reply to that id.
  Answer RoundTrip(const std::function<std::string(uint64_t id)>& build, const char* what,
                   bool connect);
  static DWORD WINAPI ReaderMain(void* self);
  void ReadLoop();
  void HandleLine(const std::string& line);
  void StartFire(FireCommand command);
  void FireThread(FireGroup* group, int thread_index);
  void ReportFire(uint64_t ticket, bool ok, const std::string& error, int64_t events,
                  const std::vector<uint32_t>& thread_ids, bool stopped, int64_t elapsed_us);
  void JoinGroups(std::list<std::unique_ptr<FireGroup>> groups);
  void FailWaiters();

  const std::string module_;
  FireTarget* const target_;

  std::mutex connect_mutex_;  // held while connecting and disconnecting
  std::mutex mutex_;          // guards everything below
  std::condition_variable answered_;
  State state_ = State::kIdle;
  std::shared_ptr<PipeLines> pipe_;
  HANDLE reader_ = nullptr;
  HANDLE stop_event_ = nullptr;
  DWORD timeout_ms_ = 20000;
  uint64_t next_call_id_ = 1;
  std::map<uint64_t, Waiter*> waiters_;
  bool firing_allowed_ = false;
  std::atomic<bool> stop_firing_{false};
  std::list<std::unique_ptr<FireGroup>> groups_;
};

}  // namespace standin

#endif  // TESTING_STAND_INS_STAND_IN_CHANNEL_H_
