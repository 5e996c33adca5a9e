// The packet that every frame after the hello carries, the table of commands, and the generic
// encode/decode of JCE records. Platform-free.
#ifndef IPC_PROCESS_PACKET_H_
#define IPC_PROCESS_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "common/jce_field_reader.h"
#include "common/jce_field_writer.h"

namespace ipc {

// Command numbers of ProcessPacket. The pipe carries 1 to 14; InputEvent travels only from the
// input library to the host's callback.
enum class Command : int32_t {
  Reserved = 1,
  TsInfo = 2,
  Fps = 3,
  UpdateResolution = 4,
  VideoPosition = 5,
  StartLiveStream = 6,
  EndLiveStream = 7,
  SetMicphoneStatus = 8,
  AudioData = 9,
  BitrateChanged = 10,
  VideoRequireAnIFrame = 11,
  KeyValueList = 12,
  PlayEventNotice = 13,
  WindowCreated = 14,
  InputEvent = 1000,
};

// The lowest and highest command accepted from the host.
inline constexpr int32_t kFirstPipeCommand = 1;
inline constexpr int32_t kLastPipeCommand = 14;

// One command and its payload (the command's own record, encoded; the packet never looks inside).
struct ProcessPacket {
  int32_t command = 0;         // tag 0: an ipc::Command value (any int32 may arrive from a peer)
  std::vector<char> payload;   // tag 1: written in the Bytes form

  ProcessPacket() = default;
  ProcessPacket(Command c, std::vector<char> p) : command(static_cast<int32_t>(c)), payload(std::move(p)) {}

  void writeFields(qov::JceFieldWriter& writer) const;
  void readFields(qov::JceFieldReader& reader);
  void resetFields();
};

// Decodes a record of type T from bare top-level JCE fields. A decode error stops the reading: the
// fields read before it keep their values and the rest keep their defaults. Nothing is reported.
template <typename T>
T DecodeRecord(const char* data, size_t length) {
  T record{};
  try {
    qov::JceFieldReader reader(data, length);
    record.readFields(reader);
  } catch (const std::exception&) {
    // A failed decode is indistinguishable from a record holding its defaults, by design.
  }
  return record;
}

// Encodes a record of type T as bare top-level JCE fields.
template <typename T>
std::vector<char> EncodeRecord(const T& record) {
  qov::JceFieldWriter writer;
  record.writeFields(writer);
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

}  // namespace ipc

#endif  // IPC_PROCESS_PACKET_H_
