/*
 * Writes launch parameters the way a host does, as JCE fields and then Base64 text. Each field
 * starts with a head that packs its tag and type code. The chained JceBytes calls append to one
 * vector, so fields come out in call order. EncodeLaunchConfig builds a whole record that way, and
 * Base64Encode turns it into the text passed as an argument.
 */
#include "kelvane/tests/launch_record.h"

#include <cstring>

namespace kelvane_test {

namespace {
constexpr uint8_t kChar = 0, kInt16 = 1, kInt32 = 2, kInt64 = 3, kFloat = 4, kDouble = 5,
                  kShortString = 6, kLongString = 7, kZero = 12;
}  // namespace

// Tags 0 to 14 share one byte with the type: tag 5 with type 6 gives 0x56. Tag 15 and above write
// 0xF0 with the type, then the tag in its own byte, so tag 20 with type 12 gives 0xFC 0x14.
void JceBytes::Head(uint8_t type, uint8_t tag) {
  if (tag < 15) {
    bytes_.push_back(static_cast<char>((tag << 4) | type));
  } else {
    bytes_.push_back(static_cast<char>(0xF0 | type));
    bytes_.push_back(static_cast<char>(tag));
  }
}

void JceBytes::BigEndian(uint64_t value, int width) {
  // Most significant byte first, keeping only the low 8 bits of each shift. For example, 4500 at
  // width 2 gives 0x11 0x94, and -2 at width 1 gives 0xFE.
  for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<char>(value >> (8 * i)));
}

JceBytes& JceBytes::Int(uint8_t tag, int64_t value) {
  // Zero gets a head with no payload bytes.
  if (value == 0) {
    Head(kZero, tag);
  } else if (value >= INT8_MIN && value <= INT8_MAX) {
    Head(kChar, tag);
    BigEndian(static_cast<uint64_t>(value), 1);
  } else if (value >= INT16_MIN && value <= INT16_MAX) {
    Head(kInt16, tag);
    BigEndian(static_cast<uint64_t>(value), 2);
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    Head(kInt32, tag);
    BigEndian(static_cast<uint64_t>(value), 4);
  } else {
    Int64Form(tag, value);
  }
  return *this;
}

JceBytes& JceBytes::Int64Form(uint8_t tag, int64_t value) {
  Head(kInt64, tag);
  BigEndian(static_cast<uint64_t>(value), 8);
  return *this;
}

JceBytes& JceBytes::Double(uint8_t tag, double value) {
  uint64_t bits;
  // Copying through memcpy takes the IEEE bit pattern as an integer, which is then written
  // big-endian like any other integer.
  std::memcpy(&bits, &value, sizeof(bits));
  Head(kDouble, tag);
  BigEndian(bits, 8);
  return *this;
}

JceBytes& JceBytes::Float(uint8_t tag, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  Head(kFloat, tag);
  BigEndian(bits, 4);
  return *this;
}

JceBytes& JceBytes::String(uint8_t tag, const std::string& value) {
  // Lengths up to 255 fit the one-byte length form, and 256 needs the four-byte one. The bytes
  // follow with no terminator.
  if (value.size() < 256) {
    Head(kShortString, tag);
    BigEndian(value.size(), 1);
  } else {
    Head(kLongString, tag);
    BigEndian(value.size(), 4);
  }
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  return *this;
}

// Appends bytes that are already encoded, without a head, so a test can build records that the
// typed calls do not produce.
JceBytes& JceBytes::Raw(const std::vector<char>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::vector<char> EncodeLaunchConfig(const LaunchConfig& c) {
  JceBytes out;
  // Tags 0 to 23 go in ascending order, and the spare fields are written too, so every tag is
  // present. Zero integers cost only their head.
  out.Int(0, c.parent_window)
      .Double(1, c.spare_double_1)
      .Double(2, c.spare_double_2)
      .Double(3, c.width)
      .Double(4, c.height)
      .String(5, c.pipe_name)
      .Int(6, c.uid)
      .Int(7, c.session_id)
      .String(8, c.room_id)
      .Int(9, c.app_id)
      .Int(10, c.spare_int_10)
      .Int(11, c.video_ratio_mode)
      .Double(12, c.video_ratio)
      .String(13, c.ua)
      .String(14, c.game_id)
      .String(15, c.game_type)
      .Int(16, c.is_debug)
      .Int(17, c.bitrate)
      .String(18, c.spare_string_18)
      .Int(19, c.spare_int_19)
      .String(20, c.spare_string_20)
      .String(21, c.spare_string_21)
      .Int(22, c.game_level)
      .Double(23, c.dpi_scale);
  return out.bytes();
}

std::string Base64Encode(const std::vector<char>& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  size_t i = 0;
  // Each three bytes form 24 bits, which become four 6-bit alphabet indices. The uint8_t casts
  // stop negative chars from sign-extending into the high bits.
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) | static_cast<uint8_t>(bytes[i + 2]);
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += kAlphabet[(n >> 6) & 63];
    text += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  // A single leftover byte yields two characters plus "==", and two leftover bytes yield three
  // characters plus "=". Empty input gives an empty string.
  if (rest == 1) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += "==";
  } else if (rest == 2) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    text += kAlphabet[(n >> 6) & 63];
    text += '=';
  }
  return text;
}

}  // namespace kelvane_test
