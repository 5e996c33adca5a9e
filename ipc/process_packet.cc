/*
 * Writes and reads ProcessPacket's two tagged fields, both read as optional; resetFields returns
 * them to their defaults.
 */
#include "ipc/process_packet.h"

namespace ipc {

void ProcessPacket::writeFields(qov::JceFieldWriter& writer) const {
  writer.writeInt32(command, 0);
  writer.writeBytes(payload, 1);
}

void ProcessPacket::readFields(qov::JceFieldReader& reader) {
  reader.readInt32(command, 0, false);
  reader.readBytes(payload, 1, false);
}

void ProcessPacket::resetFields() {
  command = 0;
  payload.clear();
}

}  // namespace ipc
