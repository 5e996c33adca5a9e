// The pipe's wire format: length-prefixed frames, the hello that opens each direction, and the
// error codes of the channel. Platform-free: built and tested natively too.
//
// Frame: a 4-byte little-endian unsigned body length n, then n bytes of body (one JCE record written
// as bare top-level fields). The length counts the body only. The first frame in each direction is
// a HelloMessage; every later frame carries one ProcessPacket.
#ifndef IPC_IPC_MESSAGE_H_
#define IPC_IPC_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <system_error>
#include <type_traits>
#include <vector>

namespace qov {
class JceFieldReader;
class JceFieldWriter;
}  // namespace qov

namespace ipc {

// The handshake constant that both ends of the pipe put at tag 1 of their hello. A host must use
// exactly this value ("KVIP" in ASCII).
inline constexpr int32_t kHandshakeCode = 0x4B564950;

// Size of the length prefix in front of every frame body.
inline constexpr size_t kFrameHeaderSize = 4;

// The largest body a received frame may announce. The host's commands are a few bytes long; a
// larger header is refused instead of being allocated (see PipeError::kFrameTooLarge).
inline constexpr uint32_t kMaxFrameBodyLength = 16u * 1024u * 1024u;

// Turns an encoded body into a frame: the body length as 4 bytes little-endian, then the body.
std::vector<char> BuildFrame(const char* body, size_t length);
std::vector<char> BuildFrame(const std::vector<char>& body);

// Reads a frame header: the 4 bytes at `header` as an unsigned little-endian length.
uint32_t ReadFrameLength(const char* header);

// The body of the first frame in each direction.
struct HelloMessage {
  int32_t process_id = 0;      // tag 0: the sender's process id
  int32_t handshake_code = 0;  // tag 1: kHandshakeCode

  void writeFields(qov::JceFieldWriter& writer) const;
  // Reads both fields as optional; a field that is absent keeps its value.
  void readFields(qov::JceFieldReader& reader);
  void resetFields();
};

// The hello this process sends: its own process id and the handshake constant, encoded as a body.
std::vector<char> EncodeHello(uint32_t process_id);

// Decides whether a peer's first frame body is an acceptable hello: the body is decoded as a
// HelloMessage (a decode error stops the decoding, the fields read so far keep their values, absent
// ones read as 0) and accepted exactly when its handshake code equals kHandshakeCode. The process
// id is not looked at: any local process can state any id, so checking it would prove nothing.
bool AcceptHello(const char* body, size_t length);

// Errors that the channel itself reports through the endpoint's error handler (category
// "ipc.pipe"). Errors of the platform arrive in the system category instead; a refused hello is
// reported as 10057 (WSAENOTCONN) in the system category.
enum class PipeError : int {
  // A frame header announced a body longer than kMaxFrameBodyLength; nothing was allocated and
  // reading has ended.
  kFrameTooLarge = 1,
  // A frame header announced an empty body. Frames are never empty, so the peer has ended the
  // connection; reading has ended.
  kZeroLengthFrame = 2,
  // The I/O thread ended for another reason than the I/O service's Stop (a handler threw): no
  // operation of the pipe completes any more.
  kIoThreadEnded = 3,
};

const std::error_category& PipeErrorCategory();
std::error_code make_error_code(PipeError error);

// The code reported when the peer's hello is refused (WSAENOTCONN, system category).
inline constexpr int kHelloRefusedCode = 10057;

}  // namespace ipc

namespace std {
template <>
struct is_error_code_enum<ipc::PipeError> : true_type {};
}  // namespace std

#endif  // IPC_IPC_MESSAGE_H_
