// JCE: the tagged binary encoding of every record the system exchanges.
//
// A field is a head and a payload. The head holds the type code in its low four bits and the tag in
// its high four bits; a tag of 15 or more is written as 15 there and follows as the next byte.
// Multi-byte numbers are big-endian. Integers travel in the shortest form that holds them
// (Char, Int16, Int32, Int64) and 0 as a bare Zero head.
//
// Record convention: a record type is a plain struct whose fields have fixed tags and defaults
// (0, 0.0, empty) and which offers
//   void writeFields(qov::JceFieldWriter& w) const;  // every field, ascending tag order
//   void readFields(qov::JceFieldReader& r);         // resetFields(), then every field by tag,
//                                                    // ascending, each optional
//   void resetFields();                              // every field back to its default
// Top-level records are their fields alone; a nested record is a StructOpen head at the field's
// tag, its fields, and the single byte 0x0B (StructClose at tag 0).
#ifndef COMMON_JCE_TYPES_H_
#define COMMON_JCE_TYPES_H_

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace qov {

enum class JceType : uint8_t {
  Char = 0,          // 1 byte, signed
  Int16 = 1,         // 2 bytes
  Int32 = 2,         // 4 bytes
  Int64 = 3,         // 8 bytes, high 32 bits first
  Float = 4,         // IEEE-754 single
  Double = 5,        // IEEE-754 double
  ShortString = 6,   // 1 length byte, then the bytes
  LongString = 7,    // 4 length bytes, then the bytes
  Map = 8,           // count field at tag 0, then key/value fields
  List = 9,          // count field at tag 0, then the elements at tag 0
  StructOpen = 10,   // nested record's fields up to a StructClose head
  StructClose = 11,  // ends a nested record
  Zero = 12,         // the number 0 (or 0.0)
  Bytes = 13,        // element head 0x00, length field at tag 0, then raw bytes
};

struct JceHead {
  JceType type;
  uint8_t tag;
};

static_assert(sizeof(JceType) == 1, "JceType is one byte");
static_assert(sizeof(JceHead) == 2, "JceHead is two bytes on every target");

// Longest string either side accepts (100 MiB).
constexpr uint32_t kJceMaxStringSize = 104857600;

// Nesting of records, lists and maps that skipping a field accepts; deeper input is refused
// rather than recursed into.
constexpr int kJceMaxSkipDepth = 64;

// The codec's fast paths are a handful of instructions each; inlining them into every record's
// readFields/writeFields keeps the position in a register from one field to the next.
#if defined(__GNUC__)
#define JCE_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define JCE_ALWAYS_INLINE inline
#endif

// Big-endian numbers, byte by byte: the same bytes on every host, and compilers turn each into a
// single load or store with a byte swap where the host is little-endian.
namespace jce_detail {

inline void StoreBigEndian16(char* p, uint16_t v) {
  p[0] = static_cast<char>(v >> 8);
  p[1] = static_cast<char>(v);
}

inline void StoreBigEndian32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

inline void StoreBigEndian64(char* p, uint64_t v) {
  StoreBigEndian32(p, static_cast<uint32_t>(v >> 32));
  StoreBigEndian32(p + 4, static_cast<uint32_t>(v));
}

inline uint16_t LoadBigEndian16(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

inline uint32_t LoadBigEndian32(const char* p) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}

inline uint64_t LoadBigEndian64(const char* p) {
  return (static_cast<uint64_t>(LoadBigEndian32(p)) << 32) | LoadBigEndian32(p + 4);
}

// Moves a read position `n` bytes forward. A move that would wrap the position's type (a length
// that runs past the top of the address range, which only a 32-bit size_t can meet) puts the
// position at `end` instead and returns false: every later fetch then finds nothing left, as it
// does after a long skip where the move fits. A template over the size type, so that the 32-bit
// case can be exercised on a 64-bit build too.
template <typename Size>
constexpr bool AdvancePosition(Size& position, Size n, Size end) {
  if (n > std::numeric_limits<Size>::max() - position) {
    position = end;
    return false;
  }
  position += n;
  return true;
}

}  // namespace jce_detail

// Every codec error. Nothing throws the base class itself.
class JceException : public std::runtime_error {
 public:
  explicit JceException(const std::string& message) : std::runtime_error(message) {}
};

// A read past the end of the buffer; base of the decode errors below. A field search takes any
// error of this family as "field absent".
class JceDecodeException : public JceException {
 public:
  explicit JceDecodeException(const std::string& message) : JceException(message) {}
};

// A wire type the read does not accept, or an invalid type met while skipping.
class JceDecodeMismatch : public JceDecodeException {
 public:
  explicit JceDecodeMismatch(const std::string& message) : JceDecodeException(message) {}
};

// A field read as required is absent.
class JceDecodeRequireNotExist : public JceDecodeException {
 public:
  explicit JceDecodeRequireNotExist(const std::string& message) : JceDecodeException(message) {}
};

// A size out of range: negative counts and lengths, strings over kJceMaxStringSize.
class JceDecodeInvalidValue : public JceDecodeException {
 public:
  explicit JceDecodeInvalidValue(const std::string& message) : JceDecodeException(message) {}
};

}  // namespace qov

#endif  // COMMON_JCE_TYPES_H_
