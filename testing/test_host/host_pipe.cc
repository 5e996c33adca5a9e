/*
 * Plays the host's end of the framed pipe protocol in tests. Free functions build pipe paths,
 * hello and packet bodies, and 4-byte little-endian length headers. HostPipe serves or opens a
 * named pipe in overlapped mode. Every connect, read and write is an overlapped call waited on
 * with a deadline, then cancelled and drained on timeout so no operation outlives its stack
 * OVERLAPPED. Reads use a separate event from writes, so one thread can read while another writes.
 * Each read goes through ReadChunk. ReadFrame keeps the bytes past a returned frame in pending_
 * (consumed up to pending_offset_), which ReadSome and ExpectSilence also honour, and which Close,
 * Disconnect and WaitForPeerClose discard.
 */
#include "testing/test_host/host_pipe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "common/jce_field_writer.h"

namespace test_host {

namespace {

using Clock = std::chrono::steady_clock;

// A zero or negative timeout polls. A timeout at or above INFINITE is clamped to INFINITE - 1, so
// it never turns into an endless wait.
DWORD ToWaitMs(Milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  if (timeout.count() >= static_cast<long long>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(timeout.count());
}

// The result is never negative, so calls made after the deadline poll once instead of waiting.
Milliseconds Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : Milliseconds(0);
}

// These errors mean the other end is gone, which ReadChunk reports as kClosed rather than kError.
bool IsClosedError(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
         error == ERROR_HANDLE_EOF;
}

}  // namespace

std::string PipePath(const std::string& pipe_name) {
  return "\\\\.\\pipe\\" + pipe_name;
}

std::string UniquePipeName(const std::string& prefix) {
  // The atomic counter gives distinct names across threads: prefix "t" in process 1234 gives
  // "t-1234-1", then "t-1234-2".
  static std::atomic<unsigned> counter{0};
  return prefix + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
}

bool WaitForPipe(const std::string& pipe_name, Milliseconds timeout) {
  const std::string path = PipePath(pipe_name);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // WaitNamedPipeA waits up to 20 ms for a free instance. When no pipe of that name exists it
    // fails at once with ERROR_FILE_NOT_FOUND, so a 2 ms sleep keeps the loop from spinning. At
    // least one attempt is made, even with a zero timeout.
    if (WaitNamedPipeA(path.c_str(), 20)) return true;
    if (Clock::now() >= deadline) return false;
    if (GetLastError() == ERROR_FILE_NOT_FOUND) std::this_thread::sleep_for(Milliseconds(2));
  }
}

const char* ToString(ReadStatus status) {
  switch (status) {
    case ReadStatus::kOk: return "ok";
    case ReadStatus::kTimeout: return "timeout";
    case ReadStatus::kClosed: return "closed";
    case ReadStatus::kError: return "error";
  }
  return "?";
}

std::vector<char> MakeHelloBody(HelloKind kind, uint32_t claimed_process_id) {
  // The id is carried as int32 with its bits unchanged.
  const int32_t pid = static_cast<int32_t>(claimed_process_id);
  qov::JceFieldWriter writer;
  switch (kind) {
    case HelloKind::kGood:
    // kOtherProcessId encodes just like kGood; only the id that SendHello picks for it differs.
    case HelloKind::kOtherProcessId:
      writer.writeInt32(pid, 0);
      writer.writeInt32(ipc::kHandshakeCode, 1);
      break;
    case HelloKind::kWrongCode:
      writer.writeInt32(pid, 0);
      // Flipping bit 16 gives a code that always differs from the real one.
      writer.writeInt32(ipc::kHandshakeCode ^ 0x00010000, 1);
      break;
    case HelloKind::kNoCode:
      writer.writeInt32(pid, 0);
      break;
    case HelloKind::kNoProcessId:
      writer.writeInt32(ipc::kHandshakeCode, 1);
      break;
    case HelloKind::kProcessIdNotInteger:
      writer.writeString(std::to_string(claimed_process_id), 0);
      writer.writeInt32(ipc::kHandshakeCode, 1);
      break;
    case HelloKind::kExtraFields:
      writer.writeInt32(pid, 0);
      writer.writeInt32(ipc::kHandshakeCode, 1);
      writer.writeString("extra", 2);
      break;
    case HelloKind::kPacketInstead:
      return MakePacketBody(static_cast<int32_t>(ipc::Command::UpdateResolution), {'x'});
  }
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

std::vector<char> MakePacketBody(int32_t command, const std::vector<char>& payload) {
  qov::JceFieldWriter writer;
  writer.writeInt32(command, 0);
  writer.writeBytes(payload, 1);
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

std::vector<char> MakeHeader(uint32_t length) {
  // For example, length 300 gives bytes 0x2C 0x01 0x00 0x00.
  return {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
          static_cast<char>((length >> 16) & 0xFF), static_cast<char>((length >> 24) & 0xFF)};
}

HostPipe::HostPipe()
    : read_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      write_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

HostPipe::~HostPipe() {
  Close();
  if (read_event_) CloseHandle(read_event_);
  if (write_event_) CloseHandle(write_event_);
}

bool HostPipe::Create(const std::string& pipe_name) {
  return Create(pipe_name, ServerOptions());
}

bool HostPipe::Create(const std::string& pipe_name, const ServerOptions& options) {
  // An existing handle is closed first. With first_instance set, creation fails when this name is
  // already being served.
  Close();
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (options.first_instance) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  HANDLE handle = CreateNamedPipeA(PipePath(pipe_name).c_str(), open_mode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   options.max_instances, options.buffer_size, options.buffer_size, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    last_error_ = GetLastError();
    return false;
  }
  handle_ = handle;
  is_server_ = true;
  return true;
}

bool HostPipe::WaitForClient(Milliseconds timeout) {
  if (!is_open() || !is_server_) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = read_event_;
  ResetEvent(read_event_);
  // ERROR_PIPE_CONNECTED means the client connected between Create and this call.
  if (ConnectNamedPipe(handle_, &overlapped)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_PIPE_CONNECTED) return true;
  if (error != ERROR_IO_PENDING) {
    last_error_ = error;
    return false;
  }
  DWORD ignored = 0;
  if (WaitForSingleObject(read_event_, ToWaitMs(timeout)) != WAIT_OBJECT_0) {
    // After cancelling, the blocking GetOverlappedResult waits until the kernel has finished with
    // the stack OVERLAPPED, so nothing is written into it after return.
    CancelIoEx(handle_, &overlapped);
    GetOverlappedResult(handle_, &overlapped, &ignored, TRUE);
    last_error_ = WAIT_TIMEOUT;
    return false;
  }
  if (!GetOverlappedResult(handle_, &overlapped, &ignored, FALSE)) {
    last_error_ = GetLastError();
    return false;
  }
  return true;
}

bool HostPipe::TryConnect(const std::string& pipe_name) {
  Close();
  // Share mode 0. The overlapped flag lets every later read and write time out.
  HANDLE handle = CreateFileA(PipePath(pipe_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    last_error_ = GetLastError();
    return false;
  }
  handle_ = handle;
  is_server_ = false;
  return true;
}

bool HostPipe::Connect(const std::string& pipe_name, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (TryConnect(pipe_name)) return true;
    const DWORD error = last_error_;
    // Only a pipe that does not exist yet or has no free instance is retried; any other error
    // returns at once.
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PIPE_BUSY) return false;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Milliseconds(2));
  }
}

bool HostPipe::Disconnect() {
  if (!is_open() || !is_server_) return false;
  // Buffered bytes belong to the old client and are dropped, so they cannot mix with the next
  // client's frames.
  pending_.clear();
  pending_offset_ = 0;
  if (!DisconnectNamedPipe(handle_)) {
    last_error_ = GetLastError();
    return false;
  }
  return true;
}

void HostPipe::Close() {
  if (handle_ != INVALID_HANDLE_VALUE) {
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }
  pending_.clear();
  pending_offset_ = 0;
}

uint32_t HostPipe::PeerProcessId() const {
  ULONG id = 0;
  // A server asks for its client's id and a client for its server's; either failure gives 0.
  const BOOL ok = is_server_ ? GetNamedPipeClientProcessId(handle_, &id) : GetNamedPipeServerProcessId(handle_, &id);
  return ok ? static_cast<uint32_t>(id) : 0;
}

bool HostPipe::WriteBytes(const void* data, size_t length, Milliseconds timeout) {
  if (!is_open()) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = write_event_;
  ResetEvent(write_event_);
  // The overlapped write completes when the peer has taken the bytes or the pipe's buffer has room
  // for them.
  if (!WriteFile(handle_, data, static_cast<DWORD>(length), nullptr, &overlapped)) {
    const DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      last_error_ = error;
      return false;
    }
  }
  DWORD written = 0;
  if (WaitForSingleObject(write_event_, ToWaitMs(timeout)) != WAIT_OBJECT_0) {
    // The write is cancelled and then waited for, so neither the OVERLAPPED nor the caller's data
    // is touched after return.
    CancelIoEx(handle_, &overlapped);
    GetOverlappedResult(handle_, &overlapped, &written, TRUE);
    last_error_ = WAIT_TIMEOUT;
    return false;
  }
  if (!GetOverlappedResult(handle_, &overlapped, &written, FALSE)) {
    last_error_ = GetLastError();
    return false;
  }
  // A partial write returns false without an error code being set.
  return written == length;
}

bool HostPipe::WriteBytes(const std::vector<char>& bytes, Milliseconds timeout) {
  return WriteBytes(bytes.data(), bytes.size(), timeout);
}

bool HostPipe::WriteFrame(const std::vector<char>& body, Milliseconds timeout) {
  std::vector<char> frame = MakeHeader(static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return WriteBytes(frame, timeout);
}

bool HostPipe::WriteFrameInPieces(const std::vector<char>& body, size_t piece_size, Milliseconds pause) {
  std::vector<char> frame = MakeHeader(static_cast<uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  // A piece_size of 0 is treated as 1. For example, a 6-byte body makes a 10-byte frame; pieces of
  // 4 give writes of 4, 4 and 2 with two pauses between them, each write using the default
  // timeout.
  piece_size = std::max<size_t>(piece_size, 1);
  for (size_t offset = 0; offset < frame.size(); offset += piece_size) {
    if (offset != 0) std::this_thread::sleep_for(pause);
    const size_t n = std::min(piece_size, frame.size() - offset);
    if (!WriteBytes(frame.data() + offset, n)) return false;
  }
  return true;
}

bool HostPipe::WriteHeader(uint32_t length) {
  return WriteBytes(MakeHeader(length));
}

bool HostPipe::SendHello(HelloKind kind) {
  uint32_t claimed = GetCurrentProcessId();
  // The id steps by 4 from this process's own until it is neither the peer's, this process's, nor
  // 0. For example, own 1000 and peer 1004 give 1008.
  if (kind == HelloKind::kOtherProcessId) {
    const uint32_t peer = PeerProcessId();
    do {
      claimed += 4;
    } while (claimed == peer || claimed == GetCurrentProcessId() || claimed == 0);
  }
  return SendHello(kind, claimed);
}

bool HostPipe::SendHello(HelloKind kind, uint32_t claimed_process_id) {
  return WriteFrame(MakeHelloBody(kind, claimed_process_id));
}

bool HostPipe::SendPacket(int32_t command, const std::vector<char>& payload) {
  return WriteFrame(MakePacketBody(command, payload));
}

bool HostPipe::SendPacket(ipc::Command command, const std::vector<char>& payload) {
  return SendPacket(static_cast<int32_t>(command), payload);
}

ReadStatus HostPipe::MapReadError(DWORD error) {
  last_error_ = error;
  return IsClosedError(error) ? ReadStatus::kClosed : ReadStatus::kError;
}

ReadStatus HostPipe::ReadChunk(char* out, size_t capacity, size_t* got, Milliseconds timeout) {
  *got = 0;
  if (!is_open()) return ReadStatus::kError;
  OVERLAPPED overlapped{};
  overlapped.hEvent = read_event_;
  ResetEvent(read_event_);
  if (!ReadFile(handle_, out, static_cast<DWORD>(capacity), nullptr, &overlapped)) {
    const DWORD error = GetLastError();
    // ERROR_MORE_DATA is treated as success, like a pending read; any other immediate failure maps
    // to kClosed or kError.
    if (error != ERROR_IO_PENDING && error != ERROR_MORE_DATA) return MapReadError(error);
  }
  DWORD read = 0;
  if (WaitForSingleObject(read_event_, ToWaitMs(timeout)) != WAIT_OBJECT_0) {
    CancelIoEx(handle_, &overlapped);
    // The read may have completed while it was being cancelled: keep what it got.
    if (GetOverlappedResult(handle_, &overlapped, &read, TRUE) && read != 0) {
      *got = read;
      return ReadStatus::kOk;
    }
    return ReadStatus::kTimeout;
  }
  if (!GetOverlappedResult(handle_, &overlapped, &read, FALSE)) {
    const DWORD error = GetLastError();
    if (error != ERROR_MORE_DATA) return MapReadError(error);
  }
  *got = read;
  // kOk with `*got` of 0 is possible, so callers loop until they get data or reach their deadline.
  return ReadStatus::kOk;
}

ReadStatus HostPipe::ReadSome(std::vector<char>& bytes, Milliseconds timeout) {
  // Buffered bytes are returned first, all of them, without touching the pipe.
  if (buffered() != 0) {
    bytes.assign(pending_.begin() + static_cast<std::ptrdiff_t>(pending_offset_), pending_.end());
    pending_.clear();
    pending_offset_ = 0;
    return ReadStatus::kOk;
  }
  // The buffer is resized to the bytes received, or cleared on any failure.
  bytes.resize(64 * 1024);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    size_t got = 0;
    const ReadStatus status = ReadChunk(bytes.data(), bytes.size(), &got, Remaining(deadline));
    if (status != ReadStatus::kOk) {
      bytes.clear();
      return status;
    }
    if (got != 0) {
      bytes.resize(got);
      return ReadStatus::kOk;
    }
    if (Clock::now() >= deadline) {
      bytes.clear();
      return ReadStatus::kTimeout;
    }
  }
}

ReadStatus HostPipe::ReadFrame(std::vector<char>& body, Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    const size_t available = buffered();
    // The length is checked against max_body_ as soon as the header is complete, so an oversized
    // header fails at once without buffering its body.
    if (available >= ipc::kFrameHeaderSize) {
      const char* start = pending_.data() + pending_offset_;
      const uint32_t length = ipc::ReadFrameLength(start);
      if (length > max_body_) {
        last_error_ = ERROR_INVALID_DATA;
        return ReadStatus::kError;
      }
      // For example, a header announcing 16 bytes needs 20 bytes buffered. The offset then moves
      // past them, and the buffer is emptied once it is fully consumed.
      if (available >= ipc::kFrameHeaderSize + length) {
        body.assign(start + ipc::kFrameHeaderSize, start + ipc::kFrameHeaderSize + length);
        pending_offset_ += ipc::kFrameHeaderSize + length;
        if (pending_offset_ == pending_.size()) {
          pending_.clear();
          pending_offset_ = 0;
        }
        return ReadStatus::kOk;
      }
    }
    // Compact, then read more behind what is buffered.
    if (pending_offset_ != 0) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_offset_));
      pending_offset_ = 0;
    }
    const size_t used = pending_.size();
    // The buffer grows by 64 KiB for the read, then shrinks to what arrived. On timeout or failure
    // the partial bytes stay in pending_ for the next call.
    pending_.resize(used + kChunk);
    size_t got = 0;
    const ReadStatus status = ReadChunk(pending_.data() + used, kChunk, &got, Remaining(deadline));
    pending_.resize(used + got);
    if (status != ReadStatus::kOk) return status;
    if (got == 0 && Clock::now() >= deadline) return ReadStatus::kTimeout;
  }
}

ReadStatus HostPipe::ReadPacket(ipc::ProcessPacket& packet, Milliseconds timeout) {
  std::vector<char> body;
  const ReadStatus status = ReadFrame(body, timeout);
  // The packet is decoded only for kOk; otherwise it is left unchanged.
  if (status == ReadStatus::kOk) packet = ipc::DecodeRecord<ipc::ProcessPacket>(body.data(), body.size());
  return status;
}

HelloCheck HostPipe::ReadAndCheckHello(Milliseconds timeout) {
  HelloCheck check;
  std::vector<char> body;
  const ReadStatus status = ReadFrame(body, timeout);
  if (status != ReadStatus::kOk) {
    check.problem = std::string("no hello frame: ") + ToString(status) + " (error " + std::to_string(last_error_) + ")";
    return check;
  }
  check.hello = ipc::DecodeRecord<ipc::HelloMessage>(body.data(), body.size());
  const uint32_t peer = PeerProcessId();
  // The handshake code is checked first; the claimed id is compared with the pipe's peer only when
  // the code matches.
  if (check.hello.handshake_code != ipc::kHandshakeCode) {
    check.problem = "handshake code " + std::to_string(check.hello.handshake_code);
  } else if (static_cast<uint32_t>(check.hello.process_id) != peer) {
    check.problem = "hello names process " + std::to_string(check.hello.process_id) + ", the pipe's peer is " +
                    std::to_string(peer);
  } else {
    check.ok = true;
  }
  return check;
}

bool HostPipe::ExpectSilence(Milliseconds timeout) {
  // Bytes already buffered count as something having arrived.
  if (buffered() != 0) return false;
  char byte = 0;
  size_t got = 0;
  const ReadStatus status = ReadChunk(&byte, 1, &got, timeout);
  if (status == ReadStatus::kOk && got != 0) {
    // buffered() was 0 here, so the appended byte becomes the one byte that the next ReadFrame or
    // ReadSome returns first.
    pending_.push_back(byte);  // keep it for the next read
    return false;
  }
  // A close or error also returns false, since the pipe did not stay open and quiet.
  return status == ReadStatus::kTimeout;
}

bool HostPipe::WaitForPeerClose(Milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<char> sink(64 * 1024);
  // Everything buffered or read from here on is discarded. Only kClosed before the deadline
  // returns true.
  pending_.clear();
  pending_offset_ = 0;
  for (;;) {
    size_t got = 0;
    const ReadStatus status = ReadChunk(sink.data(), sink.size(), &got, Remaining(deadline));
    if (status == ReadStatus::kClosed) return true;
    if (status != ReadStatus::kOk) return false;
    if (got == 0 && Clock::now() >= deadline) return false;
  }
}

}  // namespace test_host
