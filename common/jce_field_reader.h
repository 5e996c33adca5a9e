// Read cursor over the bytes of one JCE record. Fields are read by tag in ascending order; each
// read skips the fields before its tag. A read whose field is absent leaves its destination as it
// was (or throws JceDecodeRequireNotExist when required); a read that throws leaves it unchanged.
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

  void readChar(int8_t& value, uint8_t tag, bool required);      // Char, Zero
  void readInt32(int32_t& value, uint8_t tag, bool required);    // Char..Int32, Zero
  void readInt64(int64_t& value, uint8_t tag, bool required);    // Char..Int64, Zero
  void readDouble(double& value, uint8_t tag, bool required);    // Float, Double, Zero
  void readString(std::string& value, uint8_t tag, bool required);       // Short/LongString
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
  // Moves the position forward by n; refuses a move that would wrap it.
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
