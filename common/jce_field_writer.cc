#include "common/jce_field_writer.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

#include <cstdio>
#include <cstring>

namespace qov {

JceFieldWriter::~JceFieldWriter() { delete[] data_; }

void JceFieldWriter::ensureCapacity(size_t n) {
  if (capacity_ >= length_ + n) return;
  const size_t new_capacity = 2 * (length_ + n);
  // Allocate first: a failed allocation leaves the block and its bytes as they were.
  char* block = new char[new_capacity];
  if (length_ > 0) std::memcpy(block, data_, length_);
  delete[] data_;
  data_ = block;
  capacity_ = new_capacity;
}

void JceFieldWriter::append(const void* bytes, size_t n) {
  ensureCapacity(n);
  if (n > 0) {
    std::memcpy(data_ + length_, bytes, n);
    length_ += n;
  }
}

void JceFieldWriter::appendByte(uint8_t byte) { append(&byte, 1); }

void JceFieldWriter::writeFieldHead(JceType type, uint8_t tag) {
  const uint8_t code = static_cast<uint8_t>(type);
  if (tag < 15) {
    appendByte(static_cast<uint8_t>((tag << 4) | code));
  } else {
    appendByte(static_cast<uint8_t>(0xF0 | code));
    appendByte(tag);
  }
}

void JceFieldWriter::writeChar(int8_t value, uint8_t tag) {
  if (value == 0) {
    writeFieldHead(JceType::Zero, tag);
    return;
  }
  writeFieldHead(JceType::Char, tag);
  appendByte(static_cast<uint8_t>(value));
}

void JceFieldWriter::writeInt16(int16_t value, uint8_t tag) {
  if (value >= -128 && value <= 127) {
    writeChar(static_cast<int8_t>(value), tag);
    return;
  }
  writeFieldHead(JceType::Int16, tag);
  const uint16_t be = htons(static_cast<uint16_t>(value));
  append(&be, sizeof(be));
}

void JceFieldWriter::writeInt32(int32_t value, uint8_t tag) {
  if (value >= -32768 && value <= 32767) {
    writeInt16(static_cast<int16_t>(value), tag);
    return;
  }
  writeFieldHead(JceType::Int32, tag);
  const uint32_t be = htonl(static_cast<uint32_t>(value));
  append(&be, sizeof(be));
}

void JceFieldWriter::writeInt64(int64_t value, uint8_t tag) {
  if (value >= INT32_MIN && value <= INT32_MAX) {
    writeInt32(static_cast<int32_t>(value), tag);
    return;
  }
  writeFieldHead(JceType::Int64, tag);
  const uint64_t bits = static_cast<uint64_t>(value);
  uint32_t be[2];
  be[0] = htonl(static_cast<uint32_t>(bits >> 32));
  be[1] = htonl(static_cast<uint32_t>(bits));
  append(be, sizeof(be));
}

void JceFieldWriter::writeString(const std::string& value, uint8_t tag) {
  const size_t size = value.size();
  if (size > kJceMaxStringSize) {
    char message[128];
    std::snprintf(message, sizeof(message), "invalid string size, tag: %d, size: %u", tag,
                  static_cast<unsigned>(size));
    throw JceDecodeInvalidValue(message);
  }
  if (size < 256) {
    writeFieldHead(JceType::ShortString, tag);
    appendByte(static_cast<uint8_t>(size));
  } else {
    writeFieldHead(JceType::LongString, tag);
    const uint32_t be = htonl(static_cast<uint32_t>(size));
    append(&be, sizeof(be));
  }
  append(value.data(), size);
}

void JceFieldWriter::writeBytes(const std::vector<char>& value, uint8_t tag) {
  writeFieldHead(JceType::Bytes, tag);
  writeFieldHead(JceType::Char, 0);  // element head: the byte 0x00
  writeInt32(static_cast<int32_t>(value.size()), 0);
  append(value.data(), value.size());
}

}  // namespace qov
