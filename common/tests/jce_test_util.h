// Helpers shared by the codec tests: hex text <-> bytes, and one read run to a printable outcome.
#ifndef COMMON_TESTS_JCE_TEST_UTIL_H_
#define COMMON_TESTS_JCE_TEST_UTIL_H_

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/jce_field_reader.h"
#include "common/jce_field_writer.h"
#include "common/jce_types.h"

namespace jce_test {

// "01 03 E8" -> the three bytes. Spaces are ignored.
inline std::string Hex(const char* text) {
  std::string bytes;
  int nibbles = 0;
  unsigned value = 0;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      continue;
    }
    value = value * 16 + digit;
    if (++nibbles == 2) {
      bytes.push_back(static_cast<char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return bytes;
}

inline std::string ToHex(const char* data, size_t length) {
  std::string text;
  char buf[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(buf, sizeof(buf), i ? " %02X" : "%02X", static_cast<unsigned char>(data[i]));
    text += buf;
  }
  return text;
}

inline std::string ToHex(const std::string& bytes) { return ToHex(bytes.data(), bytes.size()); }

inline std::string ToHex(const std::vector<char>& bytes) {
  return ToHex(bytes.data(), bytes.size());
}

inline std::string Written(const qov::JceFieldWriter& writer) {
  return writer.length() ? std::string(writer.data(), writer.length()) : std::string();
}

enum class Read { Char, Int32, Int64, Double, String, Bytes };

// The class of a codec exception, most derived first.
inline std::string ClassOf(const qov::JceException& e) {
  if (dynamic_cast<const qov::JceDecodeMismatch*>(&e)) return "Mismatch";
  if (dynamic_cast<const qov::JceDecodeRequireNotExist*>(&e)) return "RequireNotExist";
  if (dynamic_cast<const qov::JceDecodeInvalidValue*>(&e)) return "InvalidValue";
  if (dynamic_cast<const qov::JceDecodeException*>(&e)) return "Decode";
  return "JceException";
}

// Runs one read of `kind` at `tag` on a fresh reader over `buffer` and describes the outcome:
//   "=<value>"           the field was read (integers in decimal, strings and bytes in hex)
//   "absent"             an optional read found nothing (destination untouched)
//   "<Class>: <message>" the read threw; " [destination changed]" is appended if it was touched
inline std::string RunRead(const std::string& buffer, Read kind, uint8_t tag, bool required) {
  qov::JceFieldReader reader(buffer.data(), buffer.size());
  // Sentinels that no table row reads as a value.
  int8_t c = 99;
  int32_t i32 = 0x5EB7;
  int64_t i64 = 0x5EB7000000LL;
  const double kDoubleSentinel = -12345.25;
  double d = kDoubleSentinel;
  std::string s = "sentinel";
  std::vector<char> b = {'s', 'e', 'n'};
  auto untouched = [&]() {
    switch (kind) {
      case Read::Char: return c == 99;
      case Read::Int32: return i32 == 0x5EB7;
      case Read::Int64: return i64 == 0x5EB7000000LL;
      case Read::Double: return std::memcmp(&d, &kDoubleSentinel, sizeof(d)) == 0;
      case Read::String: return s == "sentinel";
      case Read::Bytes: return b == std::vector<char>{'s', 'e', 'n'};
    }
    return false;
  };
  try {
    switch (kind) {
      case Read::Char: reader.readChar(c, tag, required); break;
      case Read::Int32: reader.readInt32(i32, tag, required); break;
      case Read::Int64: reader.readInt64(i64, tag, required); break;
      case Read::Double: reader.readDouble(d, tag, required); break;
      case Read::String: reader.readString(s, tag, required); break;
      case Read::Bytes: reader.readBytes(b, tag, required); break;
    }
  } catch (const qov::JceException& e) {
    return ClassOf(e) + ": " + e.what() + (untouched() ? "" : " [destination changed]");
  }
  if (untouched()) return "absent";
  char buf[40];
  switch (kind) {
    case Read::Char: return "=" + std::to_string(c);
    case Read::Int32: return "=" + std::to_string(i32);
    case Read::Int64: return "=" + std::to_string(i64);
    case Read::Double: std::snprintf(buf, sizeof(buf), "=%.17g", d); return buf;
    case Read::String: return "=" + ToHex(s);
    case Read::Bytes: return "=" + ToHex(b);
  }
  return "?";
}

}  // namespace jce_test

#endif  // COMMON_TESTS_JCE_TEST_UTIL_H_
