/*
 * Runs a named-pipe server that child processes connect to, records every call they report, and
 * scripts the replies and callback fires a test drives. An accept thread creates pipe instances
 * and starts one reader thread per client; each reader parses newline-delimited JSON messages and
 * updates shared state under a single mutex, notifying one condition variable that every Wait
 * method blocks on. Call replies come from queued answers first, then standing answers, and can be
 * held back per entry name until ReleaseCalls. Fire requests go to the newest open connection
 * whose module is kOrvoModule and are matched with their "fired" results by ticket. The controller
 * must exist before a child starts, so that the pipe name it passes through the environment is
 * already open.
 */
#include "stand_in_control.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "testing/test_host/child_process.h"
#include "wire.h"

namespace standin {

using nlohmann::json;

// ---- Records -----------------------------------------------------------------------------------

std::string Field::ToString() const {
  // Integers print in decimal and doubles with 17 significant digits so the value round-trips.
  // Text is quoted, with quote and backslash escaped and control or non-ASCII bytes written as
  // \xHH, so a tab becomes \x09.
  switch (kind) {
    case Kind::kInt:
      return std::to_string(i);
    case Kind::kUInt:
      return std::to_string(u);
    case Kind::kDouble: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "%.17g", d);
      return buffer;
    }
    case Kind::kText: {
      std::string out = "\"";
      // Iterating as unsigned char makes bytes of 0x80 and above compare as 128..255, which sends
      // them to the hex branch.
      for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\x%02X", c);
          out += buffer;
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      out.push_back('"');
      return out;
    }
    case Kind::kNull:
      return "null";
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

// A linear search returns the first field with the name, so any later duplicate is unreachable. A
// missing name throws with the whole call described, so a failing test shows what was recorded.
const Field& CallRecord::Get(std::string_view field) const {
  for (const Field& f : fields) {
    if (f.name == field) return f;
  }
  throw std::out_of_range("call " + Describe() + " has no field " + std::string(field));
}

bool CallRecord::Has(std::string_view field) const {
  for (const Field& f : fields) {
    if (f.name == field) return true;
  }
  return false;
}

// Either integer kind is accepted. An unsigned value above INT64_MAX becomes negative through the
// cast, so 2^64-1 reads as -1.
int64_t CallRecord::Int(std::string_view field) const {
  const Field& f = Get(field);
  if (f.kind == Field::Kind::kInt) return f.i;
  if (f.kind == Field::Kind::kUInt) return static_cast<int64_t>(f.u);
  throw std::out_of_range("field " + std::string(field) + " of " + Describe() + " is no integer");
}

// This mirrors Int: a negative signed value becomes a large unsigned one, so -1 reads as 2^64-1.
uint64_t CallRecord::UInt(std::string_view field) const {
  const Field& f = Get(field);
  if (f.kind == Field::Kind::kUInt) return f.u;
  if (f.kind == Field::Kind::kInt) return static_cast<uint64_t>(f.i);
  throw std::out_of_range("field " + std::string(field) + " of " + Describe() + " is no integer");
}

// There is no conversion from the integer kinds: a kInt field throws here.
double CallRecord::Double(std::string_view field) const {
  const Field& f = Get(field);
  if (f.kind == Field::Kind::kDouble) return f.d;
  throw std::out_of_range("field " + std::string(field) + " of " + Describe() + " is no double");
}

const std::string& CallRecord::Text(std::string_view field) const {
  const Field& f = Get(field);
  if (f.kind == Field::Kind::kText) return f.text;
  throw std::out_of_range("field " + std::string(field) + " of " + Describe() + " is no text");
}

// An absent field throws, as in Get; false means the field is present with another kind.
bool CallRecord::IsNull(std::string_view field) const {
  return Get(field).kind == Field::Kind::kNull;
}

// A call named Open with fields a=1 and s="x" gives Open(a=1, s="x").
std::string CallRecord::Describe() const {
  std::string out = name + "(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].name + "=" + fields[i].ToString();
  }
  return out + ")";
}

// This spelling is what FireAsync sends as the "callback" member of a fire message.
const char* CallbackName(Callback callback) {
  switch (callback) {
    case Callback::kTsInfo:
      return "TsInfo";
    case Callback::kFps:
      return "Fps";
    case Callback::kVideoPosition:
      return "VideoPosition";
    case Callback::kPublishReady:
      return "PublishReady";
    case Callback::kCloudStreamTaskRes:
      return "CloudStreamTaskRes";
    case Callback::kAudioData:
      return "AudioData";
    case Callback::kVideoRequireAnIFrame:
      return "VideoRequireAnIFrame";
    case Callback::kVurazErozSetConfig:
      return "VurazErozSetConfig";
    case Callback::kPlayEventNotice:
      return "PlayEventNotice";
  }
  return "?";
}

// ---- Controller --------------------------------------------------------------------------------

namespace {

// These are the only entries whose reply carries a boolean "result". SetResult and QueueResult
// reject other names, and HandleCall consults the result maps only for these.
bool HasBooleanResult(std::string_view name) {
  return name == entry::kInit2 || name == entry::kOpenOrvoDownlinkStream ||
         name == entry::kOpenOrvoPublishStream || name == entry::kSetVideoRatio;
}

Field MakeInt(const char* name, int64_t value) {
  Field field;
  field.name = name;
  field.kind = Field::Kind::kInt;
  field.i = value;
  return field;
}

// The process id, a per-process counter and the tick count keep names distinct between controllers
// in one process and between runs.
std::wstring UniquePipeName() {
  static std::atomic<unsigned> counter{0};
  wchar_t name[128];
  swprintf(name, std::size(name), L"\\\\.\\pipe\\kv-standin-%lu-%u-%llu", GetCurrentProcessId(),
           counter++, static_cast<unsigned long long>(GetTickCount64()));
  return name;
}

// Instances are overlapped, duplex and byte-mode, and they reject remote clients. With first set,
// FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name is already owned.
HANDLE CreateInstance(const std::wstring& name, bool first) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return CreateNamedPipeW(
      name.c_str(), open_mode,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 64 * 1024, 64 * 1024, 0, nullptr);
}

}  // namespace

class StandInController::Impl {
 public:
  // Describes one accepted client. order grows with each accept and lets NewestOrvo pick the
  // latest client.
  struct Connection {
    std::unique_ptr<PipeLines> pipe;
    std::thread reader;
    ConnectionInfo info;
    uint64_t order = 0;
  };
  // Holds a reply kept back by HoldCalls. The raw pointer stays usable because connections_
  // entries are removed only in the destructor.
  struct HeldReply {
    Connection* connection;
    std::string name;
    std::string reply;
  };

  // stop_ is a manual-reset event, so once it is set, every wait on it in the accept and reader
  // loops sees it.
  Impl() : name_(UniquePipeName()), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // The first instance exists before the constructor returns: a child started right after
    // finds the name.
    HANDLE first = CreateInstance(name_, true);
    if (first == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("stand-in controller: cannot create its pipe, error " +
                               std::to_string(GetLastError()));
    }
    accept_ = std::thread(&Impl::AcceptLoop, this, first);
  }

  // The accept thread is joined first so that no connection is added afterwards. Reader threads
  // are moved out under the lock and joined outside it, because each reader takes the mutex as it
  // exits.
  ~Impl() {
    SetEvent(stop_);
    accept_.join();
    std::vector<std::thread> readers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& connection : connections_) readers.push_back(std::move(connection->reader));
    }
    for (std::thread& reader : readers) {
      if (reader.joinable()) reader.join();
    }
    connections_.clear();
    CloseHandle(stop_);
  }

  // Each pass waits for one client on an instance, hands the instance to a new Connection and
  // reader thread, then creates a fresh instance for the next client. A failed create is recorded
  // and retried every 100 ms until stop; a failed connect closes the instance and loops.
  void AcceptLoop(HANDLE instance) {
    HANDLE connected_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) {
      if (instance == INVALID_HANDLE_VALUE) {
        instance = CreateInstance(name_, false);
        if (instance == INVALID_HANDLE_VALUE) {
          AddError("cannot create a pipe instance, error " + std::to_string(GetLastError()));
          if (WaitForSingleObject(stop_, 100) == WAIT_OBJECT_0) break;
          continue;
        }
      }
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected_event;
      // The event is manual-reset and reused on every pass, so it must be cleared or the wait
      // would return at once.
      ResetEvent(connected_event);
      bool connected = false;
      if (ConnectNamedPipe(instance, &overlapped)) {
        connected = true;
      } else {
        DWORD error = GetLastError();
        // A client that connected before ConnectNamedPipe was called yields this error, which
        // still means connected.
        if (error == ERROR_PIPE_CONNECTED) {
          connected = true;
        } else if (error == ERROR_IO_PENDING) {
          HANDLE waits[2] = {connected_event, stop_};
          DWORD which = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          DWORD bytes = 0;
          // Stop was signalled, or the wait failed. The pending connect is cancelled and awaited
          // before the handle is closed, because the OVERLAPPED lives in this stack frame.
          if (which != WAIT_OBJECT_0) {
            CancelIoEx(instance, &overlapped);
            GetOverlappedResult(instance, &overlapped, &bytes, TRUE);
            CloseHandle(instance);
            break;
          }
          // The connect has completed, so a non-blocking query reads its final outcome.
          connected = GetOverlappedResult(instance, &overlapped, &bytes, FALSE);
        }
      }
      if (!connected) {
        CloseHandle(instance);
        instance = INVALID_HANDLE_VALUE;
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
        continue;
      }
      auto connection = std::make_unique<Connection>();
      connection->pipe = std::make_unique<PipeLines>(instance);
      instance = INVALID_HANDLE_VALUE;
      Connection* raw = connection.get();
      // The reader is started while the lock is held, so its first Handle, which takes the same
      // lock, waits until the connection is listed with its order and open flag.
      std::lock_guard<std::mutex> lock(mutex_);
      connection->order = ++connection_order_;
      connection->info.open = true;
      connections_.push_back(std::move(connection));
      raw->reader = std::thread(&Impl::ReadLoop, this, raw);
    }
    CloseHandle(connected_event);
  }

  // Handles each line in order on this thread until ReadLine returns anything but a full line,
  // such as stop, close or error. It then marks the connection closed.
  void ReadLoop(Connection* connection) {
    std::string line;
    while (connection->pipe->ReadLine(stop_, &line) == PipeLines::ReadStatus::kLine) {
      Handle(connection, line);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    MarkClosedLocked(connection);
  }

  // The caller holds mutex_. Outstanding fires aimed at this connection get the error "connection
  // closed" so WaitFire returns. Its held replies are dropped because they could no longer be
  // delivered.
  void MarkClosedLocked(Connection* connection) {
    connection->info.open = false;
    for (auto& fire : fires_) {
      if (fire.second.connection == connection && !fire.second.result) {
        FireResult result;
        result.error = "connection closed";
        fire.second.result = result;
      }
    }
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [&](const HeldReply& h) { return h.connection == connection; }),
                held_.end());
    changed_.notify_all();
  }

  void Handle(Connection* connection, const std::string& line) {
    // With exceptions disabled, bad JSON gives a discarded value instead of throwing.
    json message = json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
      AddError("malformed message: " + line);
      return;
    }
    // A missing type gives the empty string, which falls through to the unknown-message branch.
    std::string type = message.value("type", "");
    // at() and get<>() throw on missing or mistyped members. The catch below records them as
    // errors instead of ending the reader thread.
    try {
      if (type == "hello") {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only hello sets module, and WaitForConnection matches on module, so a client counts as
        // connected only after hello.
        connection->info.module = message.at("module").get<std::string>();
        connection->info.pid = message.at("pid").get<uint32_t>();
        connection->info.path = message.value("path", "");
        changed_.notify_all();
      } else if (type == "call") {
        HandleCall(connection, message);
      } else if (type == "bye") {
        // The library is shutting its channel down: from now on nothing may be sent to it.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          MarkClosedLocked(connection);
        }
        // Because the connection is already marked closed, the bye is acknowledged while later
        // fires no longer pick this connection.
        json reply = {{"type", "reply"}, {"id", message.at("id").get<uint64_t>()}};
        connection->pipe->WriteLine(reply.dump());
      } else if (type == "fired") {
        std::lock_guard<std::mutex> lock(mutex_);
        // FireAsync creates the fires_ entry before sending, so an unknown ticket is only recorded
        // as an error. Missing optional members default to zero or false.
        uint64_t ticket = message.at("ticket").get<uint64_t>();
        auto it = fires_.find(ticket);
        if (it == fires_.end()) {
          AddErrorLocked("result of an unknown fire request: " + line);
          return;
        }
        FireResult result;
        result.ok = message.at("ok").get<bool>();
        result.error = message.value("error", "");
        result.events = message.value("events", int64_t{0});
        result.stopped = message.value("stopped", false);
        result.elapsed_us = message.value("elapsed_us", int64_t{0});
        if (message.contains("thread_ids")) {
          result.thread_ids = message["thread_ids"].get<std::vector<uint32_t>>();
        }
        // A second "fired" for the same ticket overwrites the first result.
        it->second.result = result;
        changed_.notify_all();
      } else {
        AddError("unknown message: " + line);
      }
    } catch (const json::exception& e) {
      AddError(std::string("bad message (") + e.what() + "): " + line);
    }
  }

  // Builds a CallRecord, decides the reply, records the call, then replies unless the entry is
  // held. Each field arrives as [name, kind, value]; a kind other than i, u, d or s becomes a null
  // field and its value is ignored.
  void HandleCall(Connection* connection, const json& message) {
    CallRecord record;
    record.module = message.at("module").get<std::string>();
    record.name = message.at("name").get<std::string>();
    record.pid = message.value("pid", 0u);
    record.tid = message.value("tid", 0u);
    for (const json& item : message.at("fields")) {
      Field field;
      field.name = item.at(0).get<std::string>();
      std::string kind = item.at(1).get<std::string>();
      if (kind == "i") {
        field.kind = Field::Kind::kInt;
        field.i = item.at(2).get<int64_t>();
      } else if (kind == "u") {
        field.kind = Field::Kind::kUInt;
        field.u = item.at(2).get<uint64_t>();
      } else if (kind == "d") {
        field.kind = Field::Kind::kDouble;
        // The unsigned integer's bits are copied into the double unchanged, so the exact value is
        // restored.
        uint64_t bits = item.at(2).get<uint64_t>();
        std::memcpy(&field.d, &bits, sizeof bits);
      } else if (kind == "s") {
        field.kind = Field::Kind::kText;
        // On bad hex an error is recorded, and the field is still appended.
        if (!HexDecode(item.at(2).get<std::string>(), &field.text)) {
          AddError("bad text in " + record.name);
        }
      } else {
        field.kind = Field::Kind::kNull;
      }
      record.fields.push_back(std::move(field));
    }

    json reply = {{"type", "reply"}, {"id", message.at("id").get<uint64_t>()}};
    bool hold = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A queued answer beats the standing one, which beats the default of true. After
      // SetResult(false) and QueueResult(true), the next call gets true and every later call gets
      // false. The answer is also recorded as the integer field "result".
      if (HasBooleanResult(record.name)) {
        bool result = true;
        auto queued = queued_results_.find(record.name);
        if (queued != queued_results_.end() && !queued->second.empty()) {
          result = queued->second.front();
          queued->second.pop_front();
        } else {
          auto standing = results_.find(record.name);
          if (standing != results_.end()) result = standing->second;
        }
        reply["result"] = result;
        record.fields.push_back(MakeInt("result", result ? 1 : 0));
      } else if (record.name == entry::kNewStreamId) {
        // The same priority applies here: a queued answer is used once, otherwise the standing
        // one. An ok answer without an id takes the next automatic id, which starts at
        // kFirstAutoStreamId and grows by one. A failed answer without an id sends no write_id and
        // appends id_written with no value set.
        NewStreamIdAnswer answer = new_stream_id_;
        if (!queued_stream_ids_.empty()) {
          answer = queued_stream_ids_.front();
          queued_stream_ids_.pop_front();
        }
        reply["result"] = answer.ok;
        record.fields.push_back(MakeInt("result", answer.ok ? 1 : 0));
        std::optional<uint64_t> written = answer.id;
        if (!written && answer.ok) written = next_auto_id_++;
        Field id;
        id.name = "id_written";
        if (written) {
          reply["write_id"] = *written;
          id.kind = Field::Kind::kUInt;
          id.u = *written;
        }
        record.fields.push_back(std::move(id));
      }
      // seq starts at 1 and grows by one per recorded call, so CallsSince(LastSeq()) returns only
      // calls recorded afterwards.
      record.seq = ++last_seq_;
      // The hold is decided under the same lock that ReleaseCalls takes, so a reply is either
      // stored here or sent below, never lost. The write happens outside the lock.
      hold = held_names_.count(record.name) > 0;
      if (hold) held_.push_back({connection, record.name, reply.dump()});
      calls_.push_back(std::move(record));
      changed_.notify_all();
    }
    if (!hold) connection->pipe->WriteLine(reply.dump());
  }

  void AddError(const std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    AddErrorLocked(error);
  }
  void AddErrorLocked(const std::string& error) { errors_.push_back(error); }

  // The caller holds mutex_. Returns null when no open connection has sent hello with kOrvoModule.
  Connection* NewestOrvo() {
    Connection* newest = nullptr;
    for (auto& connection : connections_) {
      if (connection->info.open && connection->info.module == kOrvoModule &&
          (!newest || connection->order > newest->order)) {
        newest = connection.get();
      }
    }
    return newest;
  }

  // A fire's result stays empty until "fired" arrives, the connection closes, or the send fails.
  struct Fire {
    Connection* connection = nullptr;
    std::optional<FireResult> result;
  };

  const std::wstring name_;
  const HANDLE stop_;
  std::thread accept_;

  // Guards every member below and each Connection's info. changed_ is notified whenever calls,
  // connection info or fire results change.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // unique_ptr keeps each Connection at a fixed address as the vector grows, because reader
  // threads and held replies keep raw pointers.
  std::vector<std::unique_ptr<Connection>> connections_;
  uint64_t connection_order_ = 0;
  std::vector<CallRecord> calls_;
  uint64_t last_seq_ = 0;
  // Standing answers per entry name; queued_results_ holds one-shot answers consumed from the
  // front.
  std::map<std::string, bool, std::less<>> results_;
  std::map<std::string, std::deque<bool>, std::less<>> queued_results_;
  NewStreamIdAnswer new_stream_id_;
  std::deque<NewStreamIdAnswer> queued_stream_ids_;
  uint64_t next_auto_id_ = kFirstAutoStreamId;
  // Entry names whose replies are currently held; held_ keeps those replies in arrival order.
  std::set<std::string, std::less<>> held_names_;
  std::vector<HeldReply> held_;
  // Tickets start at 1 and fire entries are never erased, so each ticket names exactly one fire.
  uint64_t next_ticket_ = 1;
  std::map<uint64_t, Fire> fires_;
  std::vector<std::string> errors_;
};

StandInController::StandInController() : impl_(std::make_unique<Impl>()) {}
StandInController::~StandInController() = default;

const std::wstring& StandInController::pipe_name() const { return impl_->name_; }

// Gives "<variable>=<pipe name>" for a child's environment.
std::wstring StandInController::EnvironmentEntry() const {
  return std::wstring(kControlVariable) + L"=" + impl_->name_;
}

std::wstring StandInController::EnvironmentBlock(const std::vector<std::wstring>& extra) const {
  std::vector<std::wstring> entries = extra;
  entries.push_back(EnvironmentEntry());
  return test_host::EnvironmentBlock(entries);
}

// Children that inherit this process's environment then find the pipe; RemoveFromProcess deletes
// the variable by passing null.
void StandInController::ExportToProcess() const {
  SetEnvironmentVariableW(kControlVariable, impl_->name_.c_str());
}

void StandInController::RemoveFromProcess() { SetEnvironmentVariableW(kControlVariable, nullptr); }

void StandInController::SetInit2Result(bool result) { SetResult(entry::kInit2, result); }
void StandInController::SetOpenDownlinkResult(bool result) {
  SetResult(entry::kOpenOrvoDownlinkStream, result);
}
void StandInController::SetOpenPublishResult(bool result) {
  SetResult(entry::kOpenOrvoPublishStream, result);
}
void StandInController::SetVideoRatioResult(bool result) {
  SetResult(entry::kSetVideoRatio, result);
}

// The standing answer is used whenever no queued answer remains.
void StandInController::SetResult(std::string_view entry_name, bool result) {
  if (!HasBooleanResult(entry_name)) {
    throw std::invalid_argument(std::string(entry_name) + " has no result to set");
  }
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->results_[std::string(entry_name)] = result;
}

// Each queued value answers exactly one later call of this entry, in order.
void StandInController::QueueResult(std::string_view entry_name, bool result) {
  if (!HasBooleanResult(entry_name)) {
    throw std::invalid_argument(std::string(entry_name) + " has no result to set");
  }
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->queued_results_[std::string(entry_name)].push_back(result);
}

void StandInController::SetNewStreamIdAnswer(NewStreamIdAnswer answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->new_stream_id_ = answer;
}

void StandInController::QueueNewStreamIdAnswer(NewStreamIdAnswer answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->queued_stream_ids_.push_back(answer);
}

void StandInController::SetNextAutoStreamId(uint64_t id) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->next_auto_id_ = id;
}

// Later replies to this entry are kept, so the caller waits until ReleaseCalls. The calls
// themselves are still recorded at once.
void StandInController::HoldCalls(std::string_view entry_name) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->held_names_.insert(std::string(entry_name));
}

// Stops holding the name and sends its kept replies in arrival order. They are collected under the
// lock and written after it, as in HandleCall.
void StandInController::ReleaseCalls(std::string_view entry_name) {
  std::vector<Impl::HeldReply> release;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    auto it = impl_->held_names_.find(entry_name);
    // Lookup by string_view works through the transparent std::less<>.
    if (it != impl_->held_names_.end()) impl_->held_names_.erase(it);
    auto& held = impl_->held_;
    for (auto h = held.begin(); h != held.end();) {
      if (h->name == entry_name) {
        release.push_back(*h);
        h = held.erase(h);
      } else {
        ++h;
      }
    }
  }
  // Connections live as long as the controller; a closed one just fails the write.
  for (const Impl::HeldReply& h : release) h.connection->pipe->WriteLine(h.reply);
}

std::vector<CallRecord> StandInController::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->calls_;
}

std::vector<CallRecord> StandInController::Calls(std::string_view name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  std::vector<CallRecord> out;
  for (const CallRecord& call : impl_->calls_) {
    if (call.name == name) out.push_back(call);
  }
  return out;
}

std::vector<std::string> StandInController::CallNames(std::string_view module) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  std::vector<std::string> out;
  for (const CallRecord& call : impl_->calls_) {
    if (module.empty() || call.module == module) out.push_back(call.name);
  }
  return out;
}

// Only calls with seq strictly greater are returned; pass 0 to get them all.
std::vector<CallRecord> StandInController::CallsSince(uint64_t seq) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  std::vector<CallRecord> out;
  for (const CallRecord& call : impl_->calls_) {
    if (call.seq > seq) out.push_back(call);
  }
  return out;
}

uint64_t StandInController::LastSeq() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->last_seq_;
}

// occurrence counts from 1, so 2 waits for the second call with this name. Returns nullopt on
// timeout; occurrence 0 never matches.
std::optional<CallRecord> StandInController::WaitForCall(std::string_view name,
                                                         std::chrono::milliseconds timeout,
                                                         size_t occurrence) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  std::optional<CallRecord> found;
  impl_->changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const CallRecord& call : impl_->calls_) {
      if (call.name == name && ++seen == occurrence) {
        found = call;
        return true;
      }
    }
    return false;
  });
  return found;
}

// A count of 0 is satisfied at once.
bool StandInController::WaitForCallCount(std::string_view name, size_t count,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  return impl_->changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const CallRecord& call : impl_->calls_) seen += call.name == name;
    return seen >= count;
  });
}

std::vector<ConnectionInfo> StandInController::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  std::vector<ConnectionInfo> out;
  for (const auto& connection : impl_->connections_) out.push_back(connection->info);
  return out;
}

// Module stays empty until hello, so a client counts only after sending it.
bool StandInController::WaitForConnection(std::string_view module,
                                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  return impl_->changed_.wait_for(lock, timeout, [&] {
    for (const auto& connection : impl_->connections_) {
      if (connection->info.open && connection->info.module == module) return true;
    }
    return false;
  });
}

// True only when at least one connection with this module exists and none of them is open. With no
// such connection, it waits the full timeout and returns false.
bool StandInController::WaitForDisconnection(std::string_view module,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  return impl_->changed_.wait_for(lock, timeout, [&] {
    bool seen = false;
    for (const auto& connection : impl_->connections_) {
      if (connection->info.module != module) continue;
      if (connection->info.open) return false;
      seen = true;
    }
    return seen;
  });
}

// Builds the message, then reserves a ticket and picks the target under the lock, and writes
// outside it. A ticket is returned in every case; a failure is stored as that ticket's result, so
// WaitFire returns at once.
uint64_t StandInController::FireAsync(const FireSpec& spec) {
  json message = {{"type", "fire"},
                  {"callback", CallbackName(spec.callback)},
                  {"threads", spec.threads},
                  {"count", spec.count},
                  {"null_user", spec.null_user},
                  {"args", spec.args}};
  json items = json::array();
  // Items travel as two-element arrays and strings as hex.
  for (const auto& item : spec.items) items.push_back(json::array({item.first, item.second}));
  message["items"] = items;
  json strings = json::array();
  for (const std::string& text : spec.strings) strings.push_back(HexEncode(text));
  message["strings"] = strings;
  // Optional members are sent only when set, and the vary members only when vary_arg is not empty.
  if (spec.count_word) message["count_arg"] = *spec.count_word;
  if (!spec.vary_arg.empty()) {
    message["vary_arg"] = spec.vary_arg;
    message["vary_thread_stride"] = spec.vary_thread_stride;
    message["vary_step"] = spec.vary_step;
  }

  Impl::Connection* connection = nullptr;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    ticket = impl_->next_ticket_++;
    connection = impl_->NewestOrvo();
    Impl::Fire& fire = impl_->fires_[ticket];
    fire.connection = connection;
    if (!connection) {
      FireResult result;
      result.error = "no orvosdk connected";
      fire.result = result;
      impl_->AddErrorLocked(std::string("fire ") + CallbackName(spec.callback) +
                            ": no orvosdk connected");
      return ticket;
    }
  }
  message["ticket"] = ticket;
  // A failed write records "connection closed" unless the reader already stored a result.
  if (!connection->pipe->WriteLine(message.dump())) {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    Impl::Fire& fire = impl_->fires_[ticket];
    if (!fire.result) {
      FireResult result;
      result.error = "connection closed";
      fire.result = result;
    }
  }
  return ticket;
}

// The iterator stays valid while waiting, because map insertions keep iterators valid and no fire
// is erased. A timeout leaves the fire pending, so the same ticket can be waited on again.
FireResult StandInController::WaitFire(uint64_t ticket, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  auto it = impl_->fires_.find(ticket);
  if (it == impl_->fires_.end()) {
    FireResult result;
    result.error = "unknown ticket";
    return result;
  }
  if (!impl_->changed_.wait_for(lock, timeout, [&] { return it->second.result.has_value(); })) {
    FireResult result;
    result.error = "timed out";
    return result;
  }
  return *it->second.result;
}

FireResult StandInController::Fire(const FireSpec& spec, std::chrono::milliseconds timeout) {
  return WaitFire(FireAsync(spec), timeout);
}

// Each helper below builds a FireSpec and waits with Fire's default timeout.
FireResult StandInController::FireTsInfo(std::vector<std::pair<uint32_t, uint32_t>> items) {
  return Fire(FireSpec(Callback::kTsInfo).Items(std::move(items)));
}

FireResult StandInController::FireFps(int32_t fps) {
  return Fire(FireSpec(Callback::kFps).Arg("fps", fps));
}

FireResult StandInController::FireVideoPosition(int32_t top, int32_t left, int32_t width,
                                                int32_t height) {
  return Fire(FireSpec(Callback::kVideoPosition)
                  .Arg("top", top)
                  .Arg("left", left)
                  .Arg("width", width)
                  .Arg("height", height));
}

FireResult StandInController::FirePublishReady(bool null_user) {
  return Fire(FireSpec(Callback::kPublishReady).NullUser(null_user));
}

FireResult StandInController::FireCloudStreamTaskRes() {
  return Fire(FireSpec(Callback::kCloudStreamTaskRes));
}

FireResult StandInController::FireAudioData(int64_t value, int threads, int64_t count) {
  return Fire(FireSpec(Callback::kAudioData).Arg("value", value).Threads(threads).Count(count));
}

FireResult StandInController::FireVideoRequireAnIFrame(int64_t value) {
  return Fire(FireSpec(Callback::kVideoRequireAnIFrame).Arg("value", value));
}

FireResult StandInController::FireVurazErozSetConfig(std::vector<std::string> strings) {
  return Fire(FireSpec(Callback::kVurazErozSetConfig).Strings(std::move(strings)));
}

FireResult StandInController::FirePlayEvent(int32_t event, bool null_user) {
  return Fire(FireSpec(Callback::kPlayEventNotice).Arg("event", event).NullUser(null_user));
}

std::vector<std::string> StandInController::Errors() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->errors_;
}

// ---- Helpers -----------------------------------------------------------------------------------

std::wstring ExecutableFolder() {
  // Returns this executable's folder including the final slash, or empty if the path has none.
  wchar_t path[MAX_PATH * 4];
  DWORD size = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
  std::wstring folder(path, size);
  size_t slash = folder.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

// Converts a UTF-8 path to a wide Windows path; one starting with a slash gains a Z: drive, so
// /tmp/a becomes Z:\tmp\a. Every remaining forward slash becomes a backslash.
std::wstring ToWindowsPath(std::string_view path) {
  std::string text(path);
  if (!text.empty() && text[0] == '/') text = "Z:" + text;
  std::replace(text.begin(), text.end(), '/', '\\');
  int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// Creates dir, accepting one that exists, then copies each non-empty source over any existing
// target: exe under its own file name, orvosdk_dll as orvosdk\orvosdk.dll and dravik_dll as
// Dravik.dll. The first failure returns false and leaves earlier copies in place.
bool LayOutProgramFolder(const std::wstring& dir, const std::wstring& exe,
                         const std::wstring& orvosdk_dll, const std::wstring& dravik_dll) {
  auto make_folder = [](const std::wstring& folder) {
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
  };
  std::wstring base = dir;
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base.push_back(L'\\');
  if (!make_folder(base)) return false;
  if (!exe.empty()) {
    size_t slash = exe.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? exe : exe.substr(slash + 1);
    if (!CopyFileW(exe.c_str(), (base + name).c_str(), FALSE)) return false;
  }
  if (!orvosdk_dll.empty()) {
    if (!make_folder(base + L"orvosdk")) return false;
    if (!CopyFileW(orvosdk_dll.c_str(), (base + L"orvosdk\\orvosdk.dll").c_str(), FALSE)) {
      return false;
    }
  }
  if (!dravik_dll.empty()) {
    if (!CopyFileW(dravik_dll.c_str(), (base + L"Dravik.dll").c_str(), FALSE)) return false;
  }
  return true;
}

}  // namespace standin
