/*
 * The general paths of JceFieldReader: searching for a field by tag, decoding integer, floating,
 * string and byte-list payloads, skipping fields, and formatting the exception messages. Every
 * general read goes through openField, which calls seek; seek peeks heads with peekFieldHead and
 * moves over smaller tags through skipFieldAt, and treats a decode error on the way as an absent
 * field. All state is position_: fixed-size skips add their width without a bounds check, so it
 * can pass length_, and peekBuf, remaining and requireRemaining are written to refuse any read
 * from there without wrapping. readDouble and readBytes first try a fast path with headAt and
 * integerAt, then fall back to openField.
 */
#include "common/jce_field_reader.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

namespace qov {

namespace {

// The float and double decoders copy big-endian integer bits straight into these types, which
// gives the encoded value only when they are 4- and 8-byte IEEE-754 formats.
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "IEEE-754 single");
static_assert(sizeof(double) == 8 && std::numeric_limits<double>::is_iec559, "IEEE-754 double");

// Messages are formatted into fixed buffers: 64 characters, or 128 for the string-size messages
// and those of readBytes. None that can arise comes near either size.
constexpr size_t kShortMessage = 64;
constexpr size_t kLongMessage = 128;

// buffer_size is clamped to the stack buffer, so vsnprintf never writes past it; longer text is
// cut to buffer_size - 1 characters and still ends in a terminator.
std::string FormatJceMessage(size_t buffer_size, const char* format, ...) {
  char buffer[kLongMessage];
  if (buffer_size > sizeof(buffer)) buffer_size = sizeof(buffer);
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, buffer_size, format, args);
  va_end(args);
  return buffer;
}

// The type's numeric code, for printing with %d in the messages.
int TypeValue(JceType type) { return static_cast<int>(type); }

using jce_detail::LoadBigEndian16;
using jce_detail::LoadBigEndian32;
using jce_detail::LoadBigEndian64;

// The message of a required field that is absent; readChar's ends in a full stop.
constexpr char kAbsentFormat[] = "require field not exist, tag: %d";
// Chosen by readIntegerSlow when the widest accepted form is Char, so only readChar's message has
// the full stop.
constexpr char kAbsentCharFormat[] = "require field not exist, tag: %d.";

}  // namespace

// On success the position is left just after the head, so payload reads start at offset 0; for
// example, a two-byte head for tag 20 moves it by 2.
bool JceFieldReader::openField(uint8_t tag, bool required, const char* absent_format, JceHead& head) {
  size_t head_length = 0;
  if (!seek(tag, head, head_length)) {
    if (required) throw JceDecodeRequireNotExist(FormatJceMessage(kShortMessage, absent_format, tag));
    return false;
  }
  // The search has decoded the head already: move over it.
  position_ += head_length;
  return true;
}

// readIntegerPayload refuses any type wider than widest or not an integer form, so readInt32
// meeting an Int64 field throws here with the tag and the found type's code.
int64_t JceFieldReader::readInteger(const JceHead& head, JceType widest, const char* mismatch_format,
                                    uint8_t tag) {
  int64_t value = 0;
  if (!readIntegerPayload(head.type, widest, value)) {
    throw JceDecodeMismatch(FormatJceMessage(kShortMessage, mismatch_format, tag, TypeValue(head.type)));
  }
  return value;
}

void JceFieldReader::throwOverflow() const {
  throw JceDecodeException(FormatJceMessage(kShortMessage, "buffer overflow when peekBuf, over %u.",
                                            static_cast<unsigned>(length_)));
}

void JceFieldReader::peekBuf(void* destination, size_t count, size_t offset) const {
  // Written so that no sum can wrap: a skip may have carried the position far past the end.
  if (position_ > length_ || offset > length_ - position_ || count > length_ - position_ - offset) {
    throwOverflow();
  }
  // A zero count skips memcpy, so the null data pointer of an empty reader is never passed to it.
  if (count > 0) std::memcpy(destination, data_ + position_ + offset, count);
}

void JceFieldReader::requireRemaining(size_t count) const {
  // remaining() is 0 once the position has passed the end, so any nonzero count throws there.
  if (count > remaining()) throwOverflow();
}

// The high nibble is the tag and the low nibble the type; a high nibble of 15 means the tag is in
// the next byte. Example: 0x12 gives tag 1, type 2, length 1; 0xF0 0xC8 gives tag 200, type 0,
// length 2.
size_t JceFieldReader::peekFieldHead(JceHead& head) const {
  uint8_t first = 0;
  peekBuf(&first, 1, 0);
  const JceType type = static_cast<JceType>(first & 0x0F);
  if ((first >> 4) == 15) {
    uint8_t tag = 0;
    peekBuf(&tag, 1, 1);
    head.type = type;
    head.tag = tag;
    return 2;
  }
  head.type = type;
  head.tag = static_cast<uint8_t>(first >> 4);
  return 1;
}

void JceFieldReader::readFieldHead(JceHead& head) { position_ += peekFieldHead(head); }

// Example: seeking tag 3 over heads with tags 1, 2 and 5 skips the first two, stops on the tag-5
// head and returns false, so a later read of tag 5 finds it at once. A StructClose stops the
// search so it never runs past the end of an enclosing record.
bool JceFieldReader::seek(uint8_t tag, JceHead& head, size_t& head_length) {
  try {
    for (;;) {
      head_length = peekFieldHead(head);
      if (head.tag >= tag || head.type == JceType::StructClose) break;
      position_ += head_length;
      skipField(head.type);
    }
  } catch (const JceDecodeException&) {
    // After a decode error the position stays wherever the failing peek or skip left it.
    head_length = 0;
    return false;
  }
  return head.tag == tag;
}

bool JceFieldReader::seekTag(uint8_t tag) {
  JceHead head{};
  size_t head_length = 0;
  return seek(tag, head, head_length);
}

void JceFieldReader::skipField(JceType type) { skipFieldAt(type, 0); }

void JceFieldReader::advance(size_t n, JceType type) {
  // A refused move leaves the position at the end, not inside the field being skipped, where a
  // later read would take the field's own bytes for fields.
  if (!jce_detail::AdvancePosition(position_, n, length_)) {
    throw JceDecodeInvalidValue(FormatJceMessage(
        kShortMessage, "skipField with invalid size, type value: %d, size: %u.", TypeValue(type),
        static_cast<unsigned>(n)));
  }
}

// Fixed-size payloads are added unchecked; a position carried past the end is refused by the next
// peekBuf. Example: a ShortString whose length byte is 5 moves 6 bytes.
void JceFieldReader::skipFieldAt(JceType type, int depth) {
  switch (type) {
    case JceType::Char:
      position_ += 1;
      return;
    case JceType::Int16:
      position_ += 2;
      return;
    case JceType::Int32:
    case JceType::Float:
      position_ += 4;
      return;
    case JceType::Int64:
    case JceType::Double:
      position_ += 8;
      return;
    case JceType::ShortString: {
      uint8_t size = 0;
      peekBuf(&size, 1, 0);
      position_ += 1 + static_cast<size_t>(size);
      return;
    }
    case JceType::LongString: {
      char be[4];
      peekBuf(be, 4, 0);
      position_ += 4;
      advance(LoadBigEndian32(be), type);
      return;
    }
    case JceType::Map:
    case JceType::List:
    case JceType::StructOpen:
      break;  // containers, below
    case JceType::StructClose:
    case JceType::Zero:
      return;
    // The length is a tag-0 integer field read with readInt32, so it may be encoded as Zero, Char,
    // Int16 or Int32; any other tag at that spot throws as an absent required field.
    case JceType::Bytes: {
      JceHead element{};
      readFieldHead(element);
      if (element.type != JceType::Char) {
        throw JceDecodeMismatch(FormatJceMessage(kShortMessage,
                                                 "skipField with invalid type, type value: %d, %d.",
                                                 TypeValue(JceType::Bytes), TypeValue(element.type)));
      }
      int32_t size = 0;
      readInt32(size, 0, true);
      if (size < 0) {
        // A negative length would move the position backwards and let a search loop for ever.
        throw JceDecodeInvalidValue(FormatJceMessage(
            kShortMessage, "skipField with invalid size, type value: %d, size: %d.",
            TypeValue(JceType::Bytes), size));
      }
      advance(static_cast<size_t>(size), type);
      return;
    }
    default:
      throw JceDecodeMismatch(FormatJceMessage(
          kShortMessage, "skipField with invalid type, type value:%d.", TypeValue(type)));
  }

  // Each nesting level costs a stack frame: refuse input nested deeper than any record of ours.
  if (depth >= kJceMaxSkipDepth) {
    throw JceDecodeInvalidValue(FormatJceMessage(kShortMessage,
                                                 "skipField nested deeper than %d, type value:%d.",
                                                 kJceMaxSkipDepth, TypeValue(type)));
  }
  // A record's fields are skipped one level deeper until a StructClose head, which has no payload.
  JceHead head{};
  if (type == JceType::StructOpen) {
    for (;;) {
      readFieldHead(head);
      if (head.type == JceType::StructClose) return;
      skipFieldAt(head.type, depth + 1);
    }
  }
  // Lists and maps carry their element count as a tag-0 integer. A map holds a key and a value per
  // entry, so a count of 3 gives 6 fields; the product is taken in 64 bits so a count near the
  // int32 maximum cannot overflow, and a negative count skips nothing.
  int32_t count = 0;
  readInt32(count, 0, true);
  // Every field read below consumes at least its head, so the loop ends with the buffer.
  const int64_t fields = type == JceType::Map ? 2 * static_cast<int64_t>(count) : count;
  for (int64_t i = 0; i < fields; ++i) {
    readFieldHead(head);
    skipFieldAt(head.type, depth + 1);
  }
}

// Zero has no payload and yields 0 before the width test. The order test relies on Char, Int16,
// Int32 and Int64 being 0 to 3. Each width is cast to its signed type before widening, so an Int16
// payload FF FF gives -1.
bool JceFieldReader::readIntegerPayload(JceType type, JceType widest, int64_t& value) {
  if (type == JceType::Zero) {
    value = 0;
    return true;
  }
  if (static_cast<uint8_t>(type) > static_cast<uint8_t>(widest)) return false;
  switch (type) {
    case JceType::Char: {
      int8_t v = 0;
      peekBuf(&v, 1, 0);
      position_ += 1;
      value = v;
      return true;
    }
    case JceType::Int16: {
      char be[2];
      peekBuf(be, 2, 0);
      position_ += 2;
      value = static_cast<int16_t>(LoadBigEndian16(be));
      return true;
    }
    case JceType::Int32: {
      char be[4];
      peekBuf(be, 4, 0);
      position_ += 4;
      value = static_cast<int32_t>(LoadBigEndian32(be));
      return true;
    }
    case JceType::Int64: {
      char be[8];
      peekBuf(be, 8, 0);
      position_ += 8;
      value = static_cast<int64_t>(LoadBigEndian64(be));
      return true;
    }
    default:
      return false;
  }
}

// readInt64 keeps the default Int64 message; value is written only when a field was found and
// decoded.
bool JceFieldReader::readIntegerSlow(uint8_t tag, bool required, JceType widest, int64_t& value) {
  const char* absent_format = kAbsentFormat;
  const char* mismatch_format = "read 'Int64' type mismatch, tag: %d, get type: %d.";
  if (widest == JceType::Char) {
    absent_format = kAbsentCharFormat;
    mismatch_format = "read 'Char' type mismatch, tag: %d, get type: %d.";
  } else if (widest == JceType::Int32) {
    mismatch_format = "read 'Int32' type mismatch, tag: %d, get type: %d.";
  }
  JceHead head{};
  if (!openField(tag, required, absent_format, head)) return false;
  value = readInteger(head, widest, mismatch_format, tag);
  return true;
}

namespace {

// The float is widened to double exactly, so a Float field keeps its value bit for bit.
double FloatFromBigEndian(const char* p) {
  const uint32_t bits = LoadBigEndian32(p);
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

double DoubleFromBigEndian(const char* p) {
  const uint64_t bits = LoadBigEndian64(p);
  double d;
  std::memcpy(&d, &bits, sizeof(d));
  return d;
}

}  // namespace

// headAt returning nonzero means the head lies inside the buffer, so left cannot wrap. A cut-off
// payload or another type falls to the general path, which decodes again and raises the error.
void JceFieldReader::readDouble(double& value, uint8_t tag, bool required) {
  // Fast path: the field is here, whole.
  JceType type;
  const size_t head_length = headAt(position_, tag, type);
  if (head_length != 0) {
    const char* p = data_ + position_ + head_length;
    const size_t left = length_ - position_ - head_length;
    if (type == JceType::Zero) {
      value = 0.0;
      position_ += head_length;
      return;
    }
    if (type == JceType::Float && left >= 4) {
      value = FloatFromBigEndian(p);
      position_ += head_length + 4;
      return;
    }
    if (type == JceType::Double && left >= 8) {
      value = DoubleFromBigEndian(p);
      position_ += head_length + 8;
      return;
    }
  }

  JceHead head{};
  if (!openField(tag, required, kAbsentFormat, head)) return;
  switch (head.type) {
    case JceType::Zero:
      value = 0.0;
      return;
    case JceType::Float: {
      char be[4];
      peekBuf(be, 4, 0);
      position_ += 4;
      value = FloatFromBigEndian(be);
      return;
    }
    case JceType::Double: {
      char be[8];
      peekBuf(be, 8, 0);
      position_ += 8;
      value = DoubleFromBigEndian(be);
      return;
    }
    default:
      throw JceDecodeMismatch(FormatJceMessage(kShortMessage,
                                               "read 'Double' type mismatch, tag: %d, get type: %d.",
                                               tag, TypeValue(head.type)));
  }
}

void JceFieldReader::readStringSlow(std::string& value, uint8_t tag, bool required) {
  JceHead head{};
  if (!openField(tag, required, kAbsentFormat, head)) return;
  switch (head.type) {
    case JceType::ShortString: {
      uint8_t size = 0;
      peekBuf(&size, 1, 0);
      position_ += 1;
      requireRemaining(size);
      value.assign(data_ + position_, size);
      position_ += size;
      return;
    }
    case JceType::LongString: {
      char be[4];
      peekBuf(be, 4, 0);
      position_ += 4;
      const uint32_t size = LoadBigEndian32(be);
      if (size > kJceMaxStringSize) {
        // Printed signed on purpose: lengths from 2^31 on show as negative numbers.
        throw JceDecodeInvalidValue(FormatJceMessage(
            kLongMessage, "invalid string size, tag: %d, size: %d", tag, static_cast<int32_t>(size)));
      }
      // Only a length the buffer can hold gets an allocation.
      requireRemaining(size);
      value.assign(data_ + position_, size);
      position_ += size;
      return;
    }
    default:
      throw JceDecodeMismatch(FormatJceMessage(kShortMessage,
                                               "read 'string' type mismatch, tag: %d, get type: %d.",
                                               tag, TypeValue(head.type)));
  }
}

// Example of the fast path: the element head 0x00 (tag 0, Char) followed by 0x00 0x03, a tag-0
// Char length of 3, then three bytes that are copied. integerAt returning nonzero puts start
// within the buffer, so length_ - start cannot wrap.
void JceFieldReader::readBytes(std::vector<char>& value, uint8_t tag, bool required) {
  // Fast path: the Bytes form here, with the element head 0x00 and a length field at tag 0, all
  // inside the buffer, and as many bytes after them as the length says.
  JceType type;
  const size_t head_length = headAt(position_, tag, type);
  if (head_length != 0 && type == JceType::Bytes) {
    const size_t element = position_ + head_length;
    int64_t size = 0;
    const size_t size_length =
        element < length_ && data_[element] == 0 ? integerAt(element + 1, 0, JceType::Int32, size) : 0;
    if (size_length != 0 && size >= 0) {
      const size_t start = element + 1 + size_length;
      if (static_cast<uint64_t>(size) <= length_ - start) {
        value.assign(data_ + start, data_ + start + size);
        position_ = start + static_cast<size_t>(size);
        return;
      }
    }
  }

  JceHead head{};
  if (!openField(tag, required, kAbsentFormat, head)) return;
  switch (head.type) {
    // The List form holds count Char (or Zero) fields at tag 0, one byte each after its head.
    case JceType::List: {
      int32_t count = 0;
      readInt32(count, 0, true);
      if (count < 0) {
        throw JceDecodeInvalidValue(FormatJceMessage(kLongMessage,
                                                     "invalid size, tag: %d, type: %d, size: %d", tag,
                                                     TypeValue(JceType::List), count));
      }
      // Every element takes at least one byte: a count above what remains cannot be honest.
      requireRemaining(static_cast<size_t>(count));
      // Elements are collected apart and swapped in only when all were read, so a throw part way
      // leaves value unchanged.
      std::vector<char> bytes(static_cast<size_t>(count));
      for (size_t i = 0; i < bytes.size(); ++i) {
        int8_t element = 0;
        readChar(element, 0, true);
        bytes[i] = static_cast<char>(element);
      }
      value.swap(bytes);
      return;
    }
    case JceType::Bytes: {
      JceHead element{};
      readFieldHead(element);
      if (element.type != JceType::Char) {
        throw JceDecodeMismatch(FormatJceMessage(kLongMessage, "type mismatch, tag: %d, type: %d, %d",
                                                 tag, TypeValue(JceType::Bytes),
                                                 TypeValue(element.type)));
      }
      int32_t size = 0;
      readInt32(size, 0, true);
      if (size < 0) {
        throw JceDecodeInvalidValue(FormatJceMessage(
            kLongMessage, "invalid size, tag: %d, type: %d, %d, size: %d", tag,
            TypeValue(JceType::Bytes), TypeValue(element.type), size));
      }
      // The length is checked against what remains before assign allocates, so a large declared
      // size on a short buffer throws instead of allocating.
      requireRemaining(static_cast<size_t>(size));
      value.assign(data_ + position_, data_ + position_ + size);
      position_ += static_cast<size_t>(size);
      return;
    }
    default:
      throw JceDecodeMismatch(FormatJceMessage(kLongMessage, "type mismatch, tag: %d, type: %d", tag,
                                               TypeValue(head.type)));
  }
}

}  // namespace qov
