#include "stand_in_channel.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "wire.h"

namespace standin {

using nlohmann::json;

namespace {

// Works in two passes: the first call, with a null buffer, returns the byte count, and the second
// fills a string of exactly that size. With an explicit length no terminating NUL is written or
// counted. Empty input returns early because the API rejects a zero length.
std::string Utf8(const wchar_t* text, size_t length) {
  if (length == 0) return {};
  int size =
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                      nullptr);
  return out;
}

// Returns empty when the variable is unset, empty, or 1024 characters or longer. On a short buffer
// the API returns the needed size including the NUL, which is at least the buffer size, so 1023
// characters is the longest value accepted.
std::wstring ReadVariable(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = GetEnvironmentVariableW(name, buffer, static_cast<DWORD>(std::size(buffer)));
  if (size == 0 || size >= std::size(buffer)) return {};
  return std::wstring(buffer, size);
}

// Finds the module holding this code by the address of this function, without adding a reference,
// and returns its file name in UTF-8 for the hello message.
std::string ModulePath() {
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ModulePath), &self);
  wchar_t path[MAX_PATH * 4];
  DWORD size = GetModuleFileNameW(self, path, static_cast<DWORD>(std::size(path)));
  return Utf8(path, size);
}

// Each field becomes [name, tag, value] with tag i, u, d, s or n. Text is hex-encoded so any bytes
// survive JSON. A double goes as its raw 64-bit pattern, so 1.0 travels as 4607182418800017408.
json FieldsToJson(const Fields& fields) {
  json list = json::array();
  for (const Fields::Field& field : fields.list()) {
    switch (field.kind) {
      case Fields::Kind::kInt:
        list.push_back(json::array({field.name, "i", field.i}));
        break;
      case Fields::Kind::kUInt:
        list.push_back(json::array({field.name, "u", field.u}));
        break;
      case Fields::Kind::kDouble: {
        // The bit pattern: exact, and NaN or infinity survive the trip.
        uint64_t bits = 0;
        std::memcpy(&bits, &field.d, sizeof bits);
        list.push_back(json::array({field.name, "d", bits}));
        break;
      }
      case Fields::Kind::kText:
        list.push_back(json::array({field.name, "s", HexEncode(field.text)}));
        break;
      case Fields::Kind::kNull:
        list.push_back(json::array({field.name, "n", nullptr}));
        break;
    }
  }
  return list;
}

}  // namespace

// ---- Fields ------------------------------------------------------------------------------------

namespace {
// Only name and kind are set. The value members keep their zero defaults, which is what a null
// field sends.
Fields::Field MakeField(const char* name, Fields::Kind kind) {
  Fields::Field field;
  field.name = name;
  field.kind = kind;
  return field;
}
}  // namespace

// Each builder appends in call order and returns *this, so calls chain and the controller sees the
// fields in that order.
Fields& Fields::Int(const char* name, int64_t value) {
  Field field = MakeField(name, Kind::kInt);
  field.i = value;
  fields_.push_back(std::move(field));
  return *this;
}

Fields& Fields::UInt(const char* name, uint64_t value) {
  Field field = MakeField(name, Kind::kUInt);
  field.u = value;
  fields_.push_back(std::move(field));
  return *this;
}

Fields& Fields::Double(const char* name, double value) {
  Field field = MakeField(name, Kind::kDouble);
  field.d = value;
  fields_.push_back(std::move(field));
  return *this;
}

Fields& Fields::Text(const char* name, const char* text) {
  // A null pointer becomes a null field rather than empty text, so the controller can tell the two
  // apart.
  if (!text) return Null(name);
  Field field = MakeField(name, Kind::kText);
  field.text = text;
  fields_.push_back(std::move(field));
  return *this;
}

Fields& Fields::Wide(const char* name, const wchar_t* text) {
  if (!text) return Null(name);
  Field field = MakeField(name, Kind::kText);
  // wcslen counts UTF-16 units, the length Utf8 expects. The result is stored as UTF-8 under the
  // same kText kind.
  field.text = Utf8(text, wcslen(text));
  fields_.push_back(std::move(field));
  return *this;
}

Fields& Fields::Null(const char* name) {
  fields_.push_back(MakeField(name, Kind::kNull));
  return *this;
}

Fields& Fields::Pointer(const char* name, const void* pointer) {
  if (!pointer) return Null(name);
  // The address is widened through uintptr_t to 64 bits and sent with the u tag.
  return UInt(name, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)));
}

namespace {
// Microseconds on the performance counter.
ULONGLONG NowMicroseconds() {
  LARGE_INTEGER frequency, counter;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&counter);
  // Splits the counter into whole seconds and a remainder before scaling by a million, which keeps
  // the product in range. With frequency 10000000 and counter 25000003: 2 * 1000000 + 5000003 *
  // 1000000 / 10000000 = 2500000.
  return static_cast<ULONGLONG>(counter.QuadPart / frequency.QuadPart * 1000000 +
                                counter.QuadPart % frequency.QuadPart * 1000000 /
                                    frequency.QuadPart);
}
}  // namespace

// A missing argument reads as 0, and only the argument named vary_arg is shifted. Base 100, stride
// 1000 and step 1 give 100 + 1 * 1000 + 5 * 1 = 1105 for thread 1, event 5.
int64_t FireCommand::Arg(const std::string& name, int thread_index, int64_t event_index) const {
  auto it = args.find(name);
  int64_t value = it == args.end() ? 0 : it->second;
  if (name == vary_arg) value += thread_index * vary_thread_stride + event_index * vary_step;
  return value;
}

// ---- Channel -----------------------------------------------------------------------------------

Channel::Channel(const char* module, FireTarget* target) : module_(module), target_(target) {}

Answer Channel::Call(const char* name, const Fields& fields) {
  // The fields' JSON is built once. The lambda only wraps it with the id RoundTrip assigns and the
  // caller's pid and tid, and connect is true so a first call opens the pipe.
  json list = FieldsToJson(fields);
  return RoundTrip(
      [&](uint64_t id) {
        json message = {{"type", "call"},
                        {"id", id},
                        {"module", module_},
                        {"name", name},
                        {"pid", GetCurrentProcessId()},
                        {"tid", GetCurrentThreadId()},
                        {"fields", list}};
        return message.dump();
      },
      name, true);
}

Answer Channel::RoundTrip(const std::function<std::string(uint64_t id)>& build, const char* what,
                          bool connect) {
  Waiter waiter;
  uint64_t id = 0;
  std::shared_ptr<PipeLines> pipe;
  DWORD timeout_ms = 0;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // mutex_ is released while connecting because ConnectLocked takes it itself and may block for
    // seconds. connect_mutex_ makes concurrent first calls connect once, and ConnectLocked's state
    // check turns away those that come second.
    if (state_ == State::kIdle && connect) {
      lock.unlock();
      {
        std::lock_guard<std::mutex> connecting(connect_mutex_);
        ConnectLocked();
      }
      lock.lock();
    }
    // Offline, or idle with connect false as in Disconnect's bye, returns the default Answer at
    // once.
    if (state_ != State::kConnected) return Answer{};
    pipe = pipe_;
    timeout_ms = timeout_ms_;
    id = next_call_id_++;
    // The waiter lives on this stack frame. It is registered before sending so a quick reply still
    // finds it, and it is erased under mutex_ before returning so the reader never writes into a
    // dead frame.
    waiters_[id] = &waiter;
  }

  // The write happens without mutex_ so other calls and the reader can proceed. The local
  // shared_ptr keeps the pipe alive even if Disconnect resets pipe_.
  bool sent = pipe->WriteLine(build(id));

  std::unique_lock<std::mutex> lock(mutex_);
  if (sent) {
    // The predicate covers spurious wakeups. FailWaiters also sets done, so a broken pipe or a
    // disconnect ends the wait early with the default Answer.
    answered_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return waiter.done; });
  }
  waiters_.erase(id);
  // A failed write skips the wait and, like a timeout, is logged to the debugger output and
  // returns the default.
  if (!waiter.done) {
    OutputDebugStringA(("stand-in " + module_ + ": no answer to " + what + "\n").c_str());
    return Answer{};
  }
  return waiter.answer;
}

// Runs with connect_mutex_ held, not mutex_. It takes mutex_ only briefly, because opening the
// pipe can wait for seconds.
void Channel::ConnectLocked() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kIdle) return;
  }
  std::wstring name = ReadVariable(kControlVariable);
  std::wstring timeout = ReadVariable(kTimeoutVariable);
  // The default is 20 seconds. A value that is zero or does not parse keeps the default.
  DWORD timeout_ms = 20000;
  if (!timeout.empty()) {
    unsigned long value = wcstoul(timeout.c_str(), nullptr, 10);
    if (value > 0) timeout_ms = static_cast<DWORD>(value);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
  if (!name.empty()) {
    // The controller opens a new instance of its pipe after each connection; in the short gap
    // between the two, or while another stand-in connects, the name is busy or missing.
    ULONGLONG deadline = GetTickCount64() + 5000;
    for (;;) {
      handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
      if (handle != INVALID_HANDLE_VALUE) break;
      DWORD error = GetLastError();
      if (GetTickCount64() >= deadline ||
          (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND)) {
        break;
      }
      if (error == ERROR_PIPE_BUSY) {
        WaitNamedPipeW(name.c_str(), 100);
      } else {
        Sleep(10);
      }
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Offline is sticky: RoundTrip connects only from idle, so later calls return unanswered
    // without retrying until Disconnect resets the state.
    state_ = State::kOffline;
    return;
  }

  auto pipe = std::make_shared<PipeLines>(handle);
  json hello = {{"type", "hello"},
                {"module", module_},
                {"pid", GetCurrentProcessId()},
                {"path", ModulePath()}};
  HMODULE self = nullptr;
  // A manual-reset event, initially unsignalled. The reader passes it to ReadLine, and Disconnect
  // sets it to end the reader.
  HANDLE stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The reader thread runs this library's code: it holds a reference to the module, so that a
  // FreeLibrary without KTMediaCAPI_Uninit cannot unmap the code under it, and gives the reference
  // back as it ends.
  bool ok = stop_event && pipe->WriteLine(hello.dump()) &&
            GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                               reinterpret_cast<LPCWSTR>(&Channel::ReaderMain), &self);
  if (ok) {
    // Publishing under mutex_ before the thread starts means the reader's first locked copy in
    // ReadLoop already sees pipe_ and stop_event_.
    std::lock_guard<std::mutex> lock(mutex_);
    pipe_ = pipe;
    stop_event_ = stop_event;
    timeout_ms_ = timeout_ms;
    firing_allowed_ = true;
    stop_firing_ = false;
    state_ = State::kConnected;
    reader_ = CreateThread(nullptr, 0, &Channel::ReaderMain, this, 0, nullptr);
    // If the thread cannot start, the module reference taken for it is given back and the
    // connection is dropped as offline.
    if (!reader_) {
      FreeLibrary(self);
      state_ = State::kOffline;
      pipe_.reset();
      CloseHandle(stop_event_);
      stop_event_ = nullptr;
    }
    return;
  }
  if (stop_event) CloseHandle(stop_event);
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::kOffline;
}

// Looks the module up again without a new reference. FreeLibraryAndExitThread then drops the
// reference taken in ConnectLocked and exits in one step, so no code of this module runs after an
// unload.
DWORD WINAPI Channel::ReaderMain(void* self) {
  static_cast<Channel*>(self)->ReadLoop();
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&Channel::ReaderMain), &module);
  FreeLibraryAndExitThread(module, 0);
}

void Channel::ReadLoop() {
  std::shared_ptr<PipeLines> pipe;
  HANDLE stop_event = nullptr;
  {
    // Copies the pipe and stop event once under mutex_; the copies stay usable even after
    // Disconnect clears the members.
    std::lock_guard<std::mutex> lock(mutex_);
    pipe = pipe_;
    stop_event = stop_event_;
  }
  PipeLines::ReadStatus status;
  std::string line;
  while ((status = pipe->ReadLine(stop_event, &line)) == PipeLines::ReadStatus::kLine) {
    HandleLine(line);
  }
  if (status == PipeLines::ReadStatus::kBroken) {
    // The controller has gone: answer nothing more, end the fire requests and let calls use the
    // defaults from now on.
    std::list<std::unique_ptr<FireGroup>> groups;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (state_ == State::kConnected) state_ = State::kOffline;
      firing_allowed_ = false;
      stop_firing_ = true;
      FailWaiters();
      groups.swap(groups_);
    }
    // Groups are joined only after mutex_ is released, since fire threads take mutex_ in
    // ReportFire.
    JoinGroups(std::move(groups));
  } else {
    // Any other ending, such as the stop event set by Disconnect, only releases waiting callers;
    // Disconnect sets the state itself.
    std::lock_guard<std::mutex> lock(mutex_);
    FailWaiters();
  }
}

// The caller holds mutex_. A RoundTrip that later erases its id finds nothing there, which does no
// harm.
void Channel::FailWaiters() {
  // Every caller still waiting returns unanswered: the library's defaults apply.
  std::map<uint64_t, Waiter*> waiting;
  waiting.swap(waiters_);
  for (auto& entry : waiting) {
    entry.second->answer = Answer{};
    entry.second->done = true;
  }
  answered_.notify_all();
}

void Channel::HandleLine(const std::string& line) {
  // Parses without exceptions. Lines that are not JSON objects, and message types other than reply
  // and fire, are ignored.
  json message = json::parse(line, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  std::string type = message.value("type", "");
  if (type == "reply") {
    uint64_t id = message.value("id", uint64_t{0});
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;  // the caller gave up waiting
    Answer& answer = it->second->answer;
    answer.answered = true;
    // result defaults to true when absent. write_id is taken only when it is an unsigned number;
    // otherwise id stays 0.
    answer.result = message.value("result", true);
    if (message.contains("write_id") && message["write_id"].is_number_unsigned()) {
      answer.write_id = true;
      answer.id = message["write_id"].get<uint64_t>();
    }
    it->second->done = true;
    answered_.notify_all();
    return;
  }
  if (type == "fire") {
    FireCommand command;
    // at and get throw on missing or mistyped fields, and such an error is reported back on the
    // message's ticket, which is 0 when absent.
    try {
      command.ticket = message.at("ticket").get<uint64_t>();
      command.callback = message.at("callback").get<std::string>();
      command.threads = message.value("threads", 1);
      command.count = message.value("count", int64_t{1});
      command.null_user = message.value("null_user", false);
      if (message.contains("args")) {
        for (auto& [key, value] : message["args"].items()) command.args[key] = value.get<int64_t>();
      }
      if (message.contains("items")) {
        for (auto& item : message["items"]) {
          command.items.emplace_back(item.at(0).get<uint32_t>(), item.at(1).get<uint32_t>());
        }
      }
      if (message.contains("strings")) {
        for (auto& text : message["strings"]) {
          std::string bytes;
          HexDecode(text.get<std::string>(), &bytes);
          command.strings.push_back(std::move(bytes));
        }
      }
      if (message.contains("count_arg")) {
        command.has_count_arg = true;
        command.count_arg = message["count_arg"].get<uint32_t>();
      }
      command.vary_arg = message.value("vary_arg", "");
      command.vary_thread_stride = message.value("vary_thread_stride", int64_t{0});
      command.vary_step = message.value("vary_step", int64_t{0});
    } catch (const json::exception& e) {
      ReportFire(message.value("ticket", uint64_t{0}), false,
                 std::string("bad fire request: ") + e.what(), 0, {}, false, 0);
      return;
    }
    StartFire(std::move(command));
  }
}

void Channel::StartFire(FireCommand command) {
  const uint64_t ticket = command.ticket;
  std::string error;
  // The checks run in order: a target exists, 1 to 64 threads, a non-negative count, then the
  // target's own Check. The first failure is reported as a failed "fired" message and no thread
  // starts.
  if (!target_) {
    error = "this library has no callbacks";
  } else if (command.threads < 1 || command.threads > 64) {
    error = "threads must be 1 to 64";
  } else if (command.count < 0) {
    error = "count must not be negative";
  } else {
    error = target_->Check(command);
  }
  std::list<std::unique_ptr<FireGroup>> finished;
  if (error.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!firing_allowed_) {
      error = "firing has been stopped (KTMediaCAPI_Uninit)";
    } else {
      // Groups whose last thread has already reported are moved out here so they are joined after
      // the lock is released.
      for (auto it = groups_.begin(); it != groups_.end();) {
        if ((*it)->finished) {
          finished.push_back(std::move(*it));
          it = groups_.erase(it);
        } else {
          ++it;
        }
      }
      // The threads start under the lock but wait for `go`: StopFiring sees either no group or
      // one with all its threads.
      auto group = std::make_unique<FireGroup>();
      group->command = std::move(command);
      // Counts the threads still running; the thread that takes it from 1 to 0 sends the report.
      group->remaining = group->command.threads;
      group->thread_ids.assign(static_cast<size_t>(group->command.threads), 0);
      group->go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      for (int t = 0; t < group->command.threads; ++t) {
        group->threads.emplace_back(&Channel::FireThread, this, group.get(), t);
      }
      group->started_us = NowMicroseconds();
      SetEvent(group->go);
      groups_.push_back(std::move(group));
    }
  }
  JoinGroups(std::move(finished));
  if (!error.empty()) ReportFire(ticket, false, error, 0, {}, false, 0);
}

// Each thread records its id before waiting on go, so the report carries every id. A thread stops
// early when stop_firing_ is set or FireOnce returns false, and that marks the group stopped. A
// count of 0 reports 0 events.
void Channel::FireThread(FireGroup* group, int thread_index) {
  group->thread_ids[static_cast<size_t>(thread_index)] = GetCurrentThreadId();
  WaitForSingleObject(group->go, INFINITE);
  const FireCommand& command = group->command;
  int64_t done = 0;
  for (int64_t i = 0; i < command.count; ++i) {
    if (stop_firing_ || !target_->FireOnce(command, thread_index, i)) {
      group->stopped = true;
      break;
    }
    ++done;
  }
  group->events += done;
  if (group->remaining.fetch_sub(1) == 1) {
    ReportFire(command.ticket, true, {}, group->events, group->thread_ids, group->stopped,
               static_cast<int64_t>(NowMicroseconds() - group->started_us));
    // finished is set only after the report, so StartFire does not reap the group before its
    // message is out.
    group->finished = true;
  }
}

void Channel::ReportFire(uint64_t ticket, bool ok, const std::string& error, int64_t events,
                         const std::vector<uint32_t>& thread_ids, bool stopped,
                         int64_t elapsed_us) {
  std::shared_ptr<PipeLines> pipe;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pipe = pipe_;
  }
  // With no pipe, after Disconnect or a failed connect, the report is dropped. Errors go out with
  // ok false and zero counts.
  if (!pipe) return;
  json message = {{"type", "fired"},    {"ticket", ticket},        {"ok", ok},
                  {"error", error},     {"events", events},        {"thread_ids", thread_ids},
                  {"stopped", stopped}, {"elapsed_us", elapsed_us}};
  pipe->WriteLine(message.dump());
}

// Takes ownership of the groups. Each group and its thread objects are destroyed with the list
// once joined, and go is closed only after every thread has passed its wait on it.
void Channel::JoinGroups(std::list<std::unique_ptr<FireGroup>> groups) {
  for (auto& group : groups) {
    for (std::thread& thread : group->threads) {
      if (!thread.joinable()) continue;
      // A callback that shuts the library down from a fire thread: that thread cannot wait for
      // itself.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    if (group->go) CloseHandle(group->go);
  }
}

void Channel::StopFiring() {
  std::list<std::unique_ptr<FireGroup>> groups;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Fire threads read stop_firing_ without the lock and leave after their current call.
    // firing_allowed_ stays false until ConnectLocked sets it again.
    firing_allowed_ = false;
    stop_firing_ = true;
    groups.swap(groups_);
  }
  JoinGroups(std::move(groups));
}

void Channel::Disconnect() {
  std::lock_guard<std::mutex> connecting(connect_mutex_);
  // Firing stops first so no fire thread is mid-call. The bye round trip then goes out with
  // connect false, so it never reconnects.
  StopFiring();
  RoundTrip(
      [](uint64_t id) {
        json message = {{"type", "bye"}, {"id", id}};
        return message.dump();
      },
      "bye", false);
  HANDLE reader = nullptr;
  HANDLE stop_event = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reader = reader_;
    stop_event = stop_event_;
    reader_ = nullptr;
    stop_event_ = nullptr;
  }
  if (stop_event) SetEvent(stop_event);
  if (reader) {
    // Not from the reader itself: a fire request's callback runs on fire threads, never there.
    if (GetThreadId(reader) != GetCurrentThreadId()) WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
  }
  if (stop_event) CloseHandle(stop_event);
  // A fire request that arrived while the reader was stopping started no work that outlives the
  // stop flag; collect its threads too.
  StopFiring();
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing pipe_ and returning to idle lets the next Call connect anew. Any waiter registered in
  // the meantime is released with the default.
  pipe_.reset();
  FailWaiters();
  state_ = State::kIdle;
}

}  // namespace standin
