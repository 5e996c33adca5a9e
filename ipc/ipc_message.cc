/*
 * Builds and reads the pipe's length-prefixed frames, encodes and checks the hello, and gives
 * PipeError its error category. BuildFrame writes the prefix that ReadFrameLength reads back; the
 * hello goes through the generic record encode and decode using HelloMessage's field methods;
 * make_error_code lets a PipeError convert to std::error_code.
 */
#include "ipc/ipc_message.h"

#include <algorithm>
#include <string>

#include "common/jce_field_reader.h"
#include "common/jce_field_writer.h"
#include "ipc/process_packet.h"

namespace ipc {

std::vector<char> BuildFrame(const char* body, size_t length) {
  std::vector<char> frame(kFrameHeaderSize + length);
  // The length is stored as 32 bits, low byte first: a 300-byte body gives the header bytes 0x2C,
  // 0x01, 0x00, 0x00.
  const uint32_t n = static_cast<uint32_t>(length);
  frame[0] = static_cast<char>(n & 0xFF);
  frame[1] = static_cast<char>((n >> 8) & 0xFF);
  frame[2] = static_cast<char>((n >> 16) & 0xFF);
  frame[3] = static_cast<char>((n >> 24) & 0xFF);
  // An empty body yields a frame of four zero bytes, which the endpoint's reader takes as the end
  // of the connection.
  if (length != 0) {
    std::copy(body, body + length, frame.begin() + kFrameHeaderSize);
  }
  return frame;
}

std::vector<char> BuildFrame(const std::vector<char>& body) {
  return BuildFrame(body.data(), body.size());
}

uint32_t ReadFrameLength(const char* header) {
  // Read as unsigned bytes so that a byte of 0x80 or more does not sign-extend into the higher
  // bits.
  const auto* b = reinterpret_cast<const unsigned char*>(header);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void HelloMessage::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeInt32(process_id, 0);
  writer.writeInt32(handshake_code, 1);
}

void HelloMessage::readFields(qov::JceFieldReader& reader) {
  reader.readInt32(process_id, 0, false);
  reader.readInt32(handshake_code, 1, false);
}

void HelloMessage::resetFields() {
  process_id = 0;
  handshake_code = 0;
}

std::vector<char> EncodeHello(uint32_t process_id) {
  HelloMessage hello;
  hello.process_id = static_cast<int32_t>(process_id);
  hello.handshake_code = kHandshakeCode;
  return EncodeRecord(hello);
}

bool AcceptHello(const char* body, size_t length) {
  // A body without tag 1 leaves the code at 0 and is refused.
  return DecodeRecord<HelloMessage>(body, length).handshake_code == kHandshakeCode;
}

namespace {

class PipeErrorCategoryImpl : public std::error_category {
 public:
  const char* name() const noexcept override { return "ipc.pipe"; }
  std::string message(int value) const override {
    switch (static_cast<PipeError>(value)) {
      case PipeError::kFrameTooLarge:
        return "frame body larger than 16 MiB refused";
      case PipeError::kZeroLengthFrame:
        return "zero-length frame: the peer ended the connection";
      case PipeError::kIoThreadEnded:
        return "the pipe's I/O thread has ended";
    }
    // Any value outside the enum falls through to here.
    return "unknown pipe error";
  }
};

}  // namespace

const std::error_category& PipeErrorCategory() {
  // A single instance, since error categories compare by address.
  static const PipeErrorCategoryImpl category;
  return category;
}

std::error_code make_error_code(PipeError error) {
  return std::error_code(static_cast<int>(error), PipeErrorCategory());
}

}  // namespace ipc
