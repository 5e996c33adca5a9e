// Growable buffer that encodes the fields of one JCE record. Make one per record, write its
// fields in ascending tag order, copy data()/length() out, drop the writer.
//
// The writes are inline: each makes room for its whole field with one capacity test, then stores
// the head and the payload directly. A writer starts on a small block of its own, which holds the
// records of the pipe and of the input messages; larger records move to the heap, doubling.
#ifndef COMMON_JCE_FIELD_WRITER_H_
#define COMMON_JCE_FIELD_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/jce_types.h"

namespace qov {

class JceFieldWriter {
 public:
  // Bytes a writer holds before it allocates.
  static constexpr size_t kInlineCapacity = 256;

  JceFieldWriter() = default;
  ~JceFieldWriter() {
    if (data_ != inline_block_) delete[] data_;
  }
  JceFieldWriter(const JceFieldWriter&) = delete;
  JceFieldWriter& operator=(const JceFieldWriter&) = delete;

  // Integers in the shortest form that holds the value; 0 is a Zero head alone.
  JCE_ALWAYS_INLINE void writeChar(int8_t value, uint8_t tag) { writeInteger(value, tag); }
  JCE_ALWAYS_INLINE void writeInt16(int16_t value, uint8_t tag) { writeInteger(value, tag); }
  JCE_ALWAYS_INLINE void writeInt32(int32_t value, uint8_t tag) { writeInteger(value, tag); }
  JCE_ALWAYS_INLINE void writeInt64(int64_t value, uint8_t tag) { writeInteger(value, tag); }

  // ShortString below 256 bytes, LongString up to kJceMaxStringSize; longer strings throw
  // JceDecodeInvalidValue before anything is appended.
  JCE_ALWAYS_INLINE void writeString(const std::string& value, uint8_t tag) {
    const size_t size = value.size();
    if (size > kJceMaxStringSize) throwStringSize(size, tag);
    char* p = ensureCapacity(kMaxHead + 4 + size);
    if (size < 256) {
      p = putHead(p, JceType::ShortString, tag);
      *p++ = static_cast<char>(size);
    } else {
      p = putHead(p, JceType::LongString, tag);
      jce_detail::StoreBigEndian32(p, static_cast<uint32_t>(size));
      p += 4;
    }
    if (size > 0) std::memcpy(p, value.data(), size);
    length_ = static_cast<size_t>(p - data_) + size;
  }

  // Bytes head, element head 0x00, the size as an integer field at tag 0, the raw bytes.
  JCE_ALWAYS_INLINE void writeBytes(const std::vector<char>& value, uint8_t tag) {
    const size_t size = value.size();
    // Head, element head, the size field (head and up to 4 bytes), the bytes.
    char* p = ensureCapacity(kMaxHead + 1 + 5 + size);
    p = putHead(p, JceType::Bytes, tag);
    *p++ = 0x00;  // element head: type Char, tag 0
    p = putInteger(p, static_cast<int32_t>(size), 0);
    if (size > 0) std::memcpy(p, value.data(), size);
    length_ = static_cast<size_t>(p - data_) + size;
  }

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
  JCE_ALWAYS_INLINE void writeFieldHead(JceType type, uint8_t tag) {
    char* p = putHead(ensureCapacity(kMaxHead), type, tag);
    length_ = static_cast<size_t>(p - data_);
  }

  // The bytes written so far (the first length() bytes at data()).
  const char* data() const { return data_; }
  size_t length() const { return length_; }
  size_t capacity() const { return capacity_; }

 private:
  static constexpr size_t kMaxHead = 2;

  // Makes room for n more bytes and returns where they go. A block that is too small is replaced
  // by one of 2 x (length + n), allocated before anything changes: when that fails the block and
  // its bytes stay as they were.
  JCE_ALWAYS_INLINE char* ensureCapacity(size_t n) {
    if (capacity_ - length_ < n) grow(n);
    return data_ + length_;
  }
  void grow(size_t n);
  [[noreturn]] static void throwStringSize(size_t size, uint8_t tag);

  JCE_ALWAYS_INLINE static char* putHead(char* p, JceType type, uint8_t tag) {
    const uint8_t code = static_cast<uint8_t>(type);
    if (tag < 15) {
      *p++ = static_cast<char>((tag << 4) | code);
    } else {
      *p++ = static_cast<char>(0xF0 | code);
      *p++ = static_cast<char>(tag);
    }
    return p;
  }

  // One integer field in its shortest form (at most a 2-byte head and 8 bytes).
  JCE_ALWAYS_INLINE static char* putInteger(char* p, int64_t value, uint8_t tag) {
    if (value == 0) return putHead(p, JceType::Zero, tag);
    if (value >= -128 && value <= 127) {
      p = putHead(p, JceType::Char, tag);
      *p = static_cast<char>(value);
      return p + 1;
    }
    if (value >= -32768 && value <= 32767) {
      p = putHead(p, JceType::Int16, tag);
      jce_detail::StoreBigEndian16(p, static_cast<uint16_t>(value));
      return p + 2;
    }
    if (value >= INT32_MIN && value <= INT32_MAX) {
      p = putHead(p, JceType::Int32, tag);
      jce_detail::StoreBigEndian32(p, static_cast<uint32_t>(value));
      return p + 4;
    }
    p = putHead(p, JceType::Int64, tag);
    jce_detail::StoreBigEndian64(p, static_cast<uint64_t>(value));
    return p + 8;
  }

  JCE_ALWAYS_INLINE void writeInteger(int64_t value, uint8_t tag) {
    char* p = putInteger(ensureCapacity(kMaxHead + 8), value, tag);
    length_ = static_cast<size_t>(p - data_);
  }

  char* data_ = inline_block_;
  size_t length_ = 0;
  size_t capacity_ = kInlineCapacity;
  char inline_block_[kInlineCapacity];
};

}  // namespace qov

#endif  // COMMON_JCE_FIELD_WRITER_H_
