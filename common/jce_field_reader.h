// Read cursor over the bytes of one JCE record. Fields are read by tag in ascending order; each
// read skips the fields before its tag. A read whose field is absent leaves its destination as it
// was (or throws JceDecodeRequireNotExist when required); a read that throws leaves it unchanged.
//
// Each read first tries an inline fast path: the field at the position has the wanted tag, an
// accepted type and a payload that lies wholly inside the buffer, so it is decoded in place.
// Anything else (fields to skip, absent fields, cut-off payloads, wrong types, the List form of
// byte lists, LongString) takes the general path, which behaves exactly as the fast one would have
// and raises every error.
#ifndef COMMON_JCE_FIELD_READER_H_
#define COMMON_JCE_FIELD_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/jce_types.h"

namespace qov {

class JceFieldReader {
 public:
  // The bytes are not copied: the caller keeps them alive and unchanged while reading.
  JceFieldReader(const char* data, size_t length) : data_(data), length_(length) {}

  // Char, Zero
  JCE_ALWAYS_INLINE void readChar(int8_t& value, uint8_t tag, bool required) {
    readIntegerAs(value, tag, required, JceType::Char);
  }
  // Char..Int32, Zero
  JCE_ALWAYS_INLINE void readInt32(int32_t& value, uint8_t tag, bool required) {
    readIntegerAs(value, tag, required, JceType::Int32);
  }
  // Char..Int64, Zero
  JCE_ALWAYS_INLINE void readInt64(int64_t& value, uint8_t tag, bool required) {
    readIntegerAs(value, tag, required, JceType::Int64);
  }
  void readDouble(double& value, uint8_t tag, bool required);            // Float, Double, Zero
  // ShortString, LongString
  JCE_ALWAYS_INLINE void readString(std::string& value, uint8_t tag, bool required) {
    JceType type;
    const size_t head_length = headAt(position_, tag, type);
    if (head_length != 0 && type == JceType::ShortString) {
      const char* p = data_ + position_ + head_length;
      const size_t left = length_ - position_ - head_length;
      if (left >= 1) {
        const size_t size = static_cast<unsigned char>(p[0]);
        if (size <= left - 1) {
          value.assign(p + 1, size);
          position_ += head_length + 1 + size;
          return;
        }
      }
    }
    readStringSlow(value, tag, required);
  }
  void readBytes(std::vector<char>& value, uint8_t tag, bool required);  // List of Char, Bytes

  // Copies count bytes from position + offset without moving; throws JceDecodeException
  // ("buffer overflow when peekBuf, over <length>.") when they are not all inside the buffer.
  void peekBuf(void* destination, size_t count, size_t offset) const;

  // Decodes the head at the position without moving; returns its encoded length (1 or 2).
  size_t peekFieldHead(JceHead& head) const;
  // Decodes the head at the position and moves over it.
  void readFieldHead(JceHead& head);

  // Moves to the field with this tag, skipping the smaller tags before it. True when the
  // position is then on a head with exactly this tag. Decode errors met on the way count as
  // "absent"; the position stays on the first head with a larger tag (or a StructClose).
  bool seekTag(uint8_t tag);

  // Moves over the payload of a field whose head was just read.
  void skipField(JceType type);

  size_t position() const { return position_; }

 private:
  // The length of the head at offset `at` (1, or 2 for tags from 15) when it carries exactly this
  // tag and lies inside the buffer, with its type; 0 otherwise.
  JCE_ALWAYS_INLINE size_t headAt(size_t at, uint8_t tag, JceType& type) const {
    if (at >= length_) return 0;
    const uint8_t first = static_cast<uint8_t>(data_[at]);
    type = static_cast<JceType>(first & 0x0F);
    if (tag < 15) return (first >> 4) == tag ? 1 : 0;
    return (first >> 4) == 15 && length_ - at >= 2 && static_cast<uint8_t>(data_[at + 1]) == tag
               ? 2
               : 0;
  }

  // The fast path of the integer reads: the length of the field at offset `at` (head and
  // payload) when it has this tag, an integer form up to widest (or Zero) and its whole payload
  // inside the buffer, with its value; 0 otherwise.
  JCE_ALWAYS_INLINE size_t integerAt(size_t at, uint8_t tag, JceType widest, int64_t& value) const {
    JceType type;
    const size_t head_length = headAt(at, tag, type);
    if (head_length == 0) return 0;
    if (type == JceType::Zero) {
      value = 0;
      return head_length;
    }
    if (static_cast<uint8_t>(type) > static_cast<uint8_t>(widest)) return 0;
    // Char, Int16, Int32, Int64: 1, 2, 4 and 8 bytes.
    const size_t size = size_t{1} << static_cast<uint8_t>(type);
    if (length_ - at - head_length < size) return 0;
    const char* p = data_ + at + head_length;
    switch (type) {
      case JceType::Char: value = static_cast<int8_t>(p[0]); break;
      case JceType::Int16: value = static_cast<int16_t>(jce_detail::LoadBigEndian16(p)); break;
      case JceType::Int32: value = static_cast<int32_t>(jce_detail::LoadBigEndian32(p)); break;
      default: value = static_cast<int64_t>(jce_detail::LoadBigEndian64(p)); break;
    }
    return head_length + size;
  }

  JCE_ALWAYS_INLINE bool fastInteger(uint8_t tag, JceType widest, int64_t& value) {
    const size_t field_length = integerAt(position_, tag, widest, value);
    position_ += field_length;
    return field_length != 0;
  }

  // The integer reads: the fast path, else the general one; the destination is written only
  // when a value was read.
  template <typename T>
  JCE_ALWAYS_INLINE void readIntegerAs(T& value, uint8_t tag, bool required, JceType widest) {
    int64_t v;
    if (fastInteger(tag, widest, v) || readIntegerSlow(tag, required, widest, v)) {
      value = static_cast<T>(v);
    }
  }

  // The general paths of the reads above: search, decode, every error. readIntegerSlow returns
  // false when the field is absent and not required.
  bool readIntegerSlow(uint8_t tag, bool required, JceType widest, int64_t& value);
  void readStringSlow(std::string& value, uint8_t tag, bool required);

  // The search of seekTag: leaves the position on the head at which it stopped and hands back
  // that head and its length (head_length 0 when the search ended in a decode error).
  bool seek(uint8_t tag, JceHead& head, size_t& head_length);
  // depth: how many lists, maps and records enclose this field while skipping.
  void skipFieldAt(JceType type, int depth);
  // The search and the head of every read: false when the field is absent and not required; an
  // absent required field throws with absent_format.
  bool openField(uint8_t tag, bool required, const char* absent_format, JceHead& head);
  // The payload of an integer field found by a read whose widest form is widest; any other type
  // throws that read's mismatch message.
  int64_t readInteger(const JceHead& head, JceType widest, const char* mismatch_format, uint8_t tag);
  // Reads the payload of an integer field of this type (Zero and Char up to widest) and moves over
  // it; false when the type is not such an integer form.
  bool readIntegerPayload(JceType type, JceType widest, int64_t& value);
  // Moves the position forward by n; refuses a move that would wrap it, leaving the position at
  // the end.
  void advance(size_t n, JceType type);
  // Bytes left after the position (0 once a skip carried it past the end).
  size_t remaining() const { return position_ < length_ ? length_ - position_ : 0; }
  // Refuses, before any allocation, a payload of count bytes that the buffer cannot hold.
  void requireRemaining(size_t count) const;
  [[noreturn]] void throwOverflow() const;

  const char* data_;
  size_t length_;
  size_t position_ = 0;
};

static_assert(sizeof(JceFieldReader) == sizeof(const char*) + 2 * sizeof(size_t),
              "the reader is a pointer and two sizes, nothing else");

}  // namespace qov

#endif  // COMMON_JCE_FIELD_READER_H_
