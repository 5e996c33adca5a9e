// Growable buffer that encodes the fields of one JCE record. Make one per record, write its
// fields in ascending tag order, copy data()/length() out, drop the writer.
#ifndef COMMON_JCE_FIELD_WRITER_H_
#define COMMON_JCE_FIELD_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/jce_types.h"

namespace qov {

class JceFieldWriter {
 public:
  JceFieldWriter() = default;
  ~JceFieldWriter();
  JceFieldWriter(const JceFieldWriter&) = delete;
  JceFieldWriter& operator=(const JceFieldWriter&) = delete;

  // Integers in the shortest form that holds the value; 0 is a Zero head alone.
  void writeChar(int8_t value, uint8_t tag);
  void writeInt16(int16_t value, uint8_t tag);
  void writeInt32(int32_t value, uint8_t tag);
  void writeInt64(int64_t value, uint8_t tag);

  // ShortString below 256 bytes, LongString up to kJceMaxStringSize; longer strings throw
  // JceDecodeInvalidValue before anything is appended.
  void writeString(const std::string& value, uint8_t tag);

  // Bytes head, element head 0x00, the size as an integer field at tag 0, the raw bytes.
  void writeBytes(const std::vector<char>& value, uint8_t tag);

  // List head, the count at tag 0, then each record nested at tag 0.
  template <typename T>
  void writeList(const std::vector<T>& records, uint8_t tag) {
    writeFieldHead(JceType::List, tag);
    writeInt32(static_cast<int32_t>(records.size()), 0);
    for (const T& record : records) writeStruct(record, 0);
  }

  // StructOpen head, the record's own fields, StructClose (the byte 0x0B).
  template <typename T>
  void writeStruct(const T& record, uint8_t tag) {
    writeFieldHead(JceType::StructOpen, tag);
    record.writeFields(*this);
    writeFieldHead(JceType::StructClose, 0);
  }

  // One byte for tags 0..14, two (0xF0 + type, tag) for 15..255.
  void writeFieldHead(JceType type, uint8_t tag);

  // The bytes written so far; null until the first write.
  const char* data() const { return data_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }

 private:
  // Makes room for n more bytes: a block of 2 x (length + n) when the current one is too small.
  void ensureCapacity(size_t n);
  // One append step: room for n bytes, then the bytes.
  void append(const void* bytes, size_t n);
  void appendByte(uint8_t byte);

  char* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

static_assert(sizeof(JceFieldWriter) == sizeof(char*) + 2 * sizeof(size_t),
              "the writer is a pointer and two sizes, nothing else");

}  // namespace qov

#endif  // COMMON_JCE_FIELD_WRITER_H_
