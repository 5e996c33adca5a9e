// The host's end of the pipe, for tests: serves or opens the named pipe, speaks the hello and the
// frame format (or breaks them on purpose), reads frames and packets, and closes at any moment.
//
// Every call blocks for at most the time it is given (or kDefaultTimeout): nothing waits forever.
// One thread may read while another writes; otherwise use an object from one thread at a time.
#ifndef TESTING_TEST_HOST_HOST_PIPE_H_
#define TESTING_TEST_HOST_HOST_PIPE_H_

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc/ipc_message.h"
#include "ipc/process_packet.h"

namespace test_host {

using Milliseconds = std::chrono::milliseconds;
inline constexpr Milliseconds kDefaultTimeout{10000};

// "\\.\pipe\" followed by `pipe_name`.
std::string PipePath(const std::string& pipe_name);
// A pipe name no other test process uses: `prefix`, this process's id and a counter.
std::string UniquePipeName(const std::string& prefix);

// Waits until a pipe of that name exists and has an instance free for a client.
bool WaitForPipe(const std::string& pipe_name, Milliseconds timeout = kDefaultTimeout);

enum class ReadStatus {
  kOk,
  kTimeout,   // nothing (or not enough) arrived in time; the bytes that did arrive are kept
  kClosed,    // the other end closed the pipe
  kError,     // another failure (see last_error()), or a frame the host refuses to read
};
const char* ToString(ReadStatus status);

// Hello bodies a host can send. Each writes the claimed process id at tag 0 and the handshake code
// at tag 1 unless the kind says otherwise.
enum class HelloKind {
  kGood,                 // claimed id, ipc::kHandshakeCode
  kWrongCode,            // claimed id, a different code
  kNoCode,               // tag 0 only
  kNoProcessId,          // tag 1 only
  kProcessIdNotInteger,  // tag 0 holds a string, then the right code
  kExtraFields,          // like kGood, followed by a string at tag 2
  kPacketInstead,        // a ProcessPacket body (command 4, payload "x") instead of a hello
  kOtherProcessId,       // the right code, and an id that is neither this process's nor the peer's
};
std::vector<char> MakeHelloBody(HelloKind kind, uint32_t claimed_process_id);

// Encodes a ProcessPacket body.
std::vector<char> MakePacketBody(int32_t command, const std::vector<char>& payload);

// The 4-byte little-endian header for a body of `length` bytes.
std::vector<char> MakeHeader(uint32_t length);

struct HelloCheck {
  bool ok = false;
  std::string problem;       // why the check failed; empty when ok
  ipc::HelloMessage hello;   // what was received
};

class HostPipe {
 public:
  struct ServerOptions {
    DWORD max_instances = 1;
    bool first_instance = true;
    DWORD buffer_size = 8192;
  };

  HostPipe();
  ~HostPipe();  // closes
  HostPipe(const HostPipe&) = delete;
  HostPipe& operator=(const HostPipe&) = delete;

  // --- Opening -----------------------------------------------------------------------------------
  // Serves the pipe (duplex, byte mode, overlapped). Does not wait for a client.
  bool Create(const std::string& pipe_name);
  bool Create(const std::string& pipe_name, const ServerOptions& options);
  // After Create: waits for the client to connect (true also when it connected before the call).
  bool WaitForClient(Milliseconds timeout = kDefaultTimeout);
  // Opens the existing pipe as a client, retrying while it does not exist or is busy.
  bool Connect(const std::string& pipe_name, Milliseconds timeout = kDefaultTimeout);
  // One attempt to open the pipe as a client; on failure last_error() holds the reason.
  bool TryConnect(const std::string& pipe_name);
  // Server only: drops the current client but keeps serving; WaitForClient accepts the next one.
  bool Disconnect();
  // Closes the handle at once, as a host that exits would. Safe to call at any moment.
  void Close();

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  bool is_server() const { return is_server_; }
  HANDLE native_handle() const { return handle_; }
  DWORD last_error() const { return last_error_; }
  // The process at the other end as the system reports it, or 0 when unknown.
  uint32_t PeerProcessId() const;

  // --- Writing -----------------------------------------------------------------------------------
  // Writes all bytes in one WriteFile.
  bool WriteBytes(const void* data, size_t length, Milliseconds timeout = kDefaultTimeout);
  bool WriteBytes(const std::vector<char>& bytes, Milliseconds timeout = kDefaultTimeout);
  // Header and body in one write.
  bool WriteFrame(const std::vector<char>& body, Milliseconds timeout = kDefaultTimeout);
  // Header and body cut into writes of `piece_size` bytes with `pause` between them.
  bool WriteFrameInPieces(const std::vector<char>& body, size_t piece_size, Milliseconds pause);
  // A header alone, announcing `length` bytes (which may never follow).
  bool WriteHeader(uint32_t length);
  // The hello of `kind`, stating this process's id (kOtherProcessId: an id of neither end).
  bool SendHello(HelloKind kind = HelloKind::kGood);
  bool SendHello(HelloKind kind, uint32_t claimed_process_id);
  bool SendPacket(int32_t command, const std::vector<char>& payload);
  bool SendPacket(ipc::Command command, const std::vector<char>& payload);

  // --- Reading -----------------------------------------------------------------------------------
  // Whatever bytes arrive next (at least one), appended to nothing: `bytes` is replaced. Bytes
  // already buffered by ReadFrame come first.
  ReadStatus ReadSome(std::vector<char>& bytes, Milliseconds timeout = kDefaultTimeout);
  // One whole frame's body. Reads in large chunks and keeps what follows the frame for the next
  // call. A header over `max_body` is kError.
  ReadStatus ReadFrame(std::vector<char>& body, Milliseconds timeout = kDefaultTimeout);
  ReadStatus ReadPacket(ipc::ProcessPacket& packet, Milliseconds timeout = kDefaultTimeout);
  // Reads one frame and checks it is the hello of a peer: the handshake constant and, at tag 0,
  // the process that the system reports at the other end.
  HelloCheck ReadAndCheckHello(Milliseconds timeout = kDefaultTimeout);
  // True when nothing arrives within `timeout` and the pipe stays open.
  bool ExpectSilence(Milliseconds timeout);
  // Waits until the other end closes; any data arriving meanwhile is read and dropped.
  bool WaitForPeerClose(Milliseconds timeout = kDefaultTimeout);

  void set_max_body(uint32_t max_body) { max_body_ = max_body; }
  // Bytes received but not yet returned by ReadFrame.
  size_t buffered() const { return pending_.size() - pending_offset_; }

 private:
  // One overlapped read of up to `capacity` bytes into `out`; waits at most `timeout`.
  ReadStatus ReadChunk(char* out, size_t capacity, size_t* got, Milliseconds timeout);
  ReadStatus MapReadError(DWORD error);

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  HANDLE read_event_ = nullptr;
  HANDLE write_event_ = nullptr;
  bool is_server_ = false;
  std::atomic<DWORD> last_error_{0};
  uint32_t max_body_ = 64u * 1024u * 1024u;
  std::vector<char> pending_;
  size_t pending_offset_ = 0;
};

}  // namespace test_host

#endif  // TESTING_TEST_HOST_HOST_PIPE_H_
