/*
 * Checks the exact bytes JceFieldWriter produces and how it holds them. A table of WriteCase rows
 * pairs one write on a fresh writer with the expected hex. The rows cover the shortest integer
 * form at each boundary, zero as a bare head, the one- and two-byte tag heads, strings, byte
 * lists, structs and lists. Further tests check that a new writer is empty and that a small record
 * stays inside the writer object. They also check that growth keeps every byte while the block
 * moves about once per doubling, the string length forms, and the string size limit on the
 * writer's side and through the reader.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/jce_field_reader.h"
#include "common/jce_field_writer.h"
#include "common/tests/jce_test_util.h"

namespace {

using jce_test::Hex;
using jce_test::ToHex;
using jce_test::Written;
using qov::JceFieldWriter;
using qov::JceType;

// A nested record of two short strings, as the key/value records of the event payloads.
struct Pair {
  // This record is write-only. WriteCases builds structs and lists from it, so "k","v" gives 06 01
  // 6B 16 01 76 between the 0A and 0B around a struct.
  std::string key;
  std::string value;
  void writeFields(JceFieldWriter& w) const {
    w.writeString(key, 0);
    w.writeString(value, 1);
  }
};

// Element i is 0xA0 + i cut to a byte, so 32 bytes run from A0 to BF. From i = 96 the values wrap
// through 00.
std::vector<char> Filled(size_t n) {
  std::vector<char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(0xA0 + i);
  return bytes;
}

// name labels a failing row, and write acts on a fresh writer. expected_hex is parsed by Hex, so
// its spacing does not matter.
struct WriteCase {
  const char* name;
  std::function<void(JceFieldWriter&)> write;
  std::string expected_hex;
};

// The expected encoding of Filled(32) at tag 1: head 1D, then 00, then the length 32 as a tag-0
// char (00 20), then the bytes A0 to BF.
std::string ThirtyTwoBytesField() {
  return "1D 00 00 20 " + ToHex(Filled(32));
}

// As worked examples, 70000 is beyond two bytes, so it takes type 2 and the four bytes 00 01 11
// 70. -1 fits one byte as FF. Tag 20 needs a second head byte (F0 14), while tag 14 still fits in
// one (E1).
std::vector<WriteCase> WriteCases() {
  // The boundary rows pin each switch. 127 and -128 stay one byte, 128 and -129 take two, and
  // 32768 and -32769 take four. An int64 inside the int32 range, such as 2147483647, is written as
  // type 2, while 2147483648 needs eight bytes.
  return {
      // Worked bytes.
      {"int32 1000", [](JceFieldWriter& w) { w.writeInt32(1000, 0); }, "01 03 E8"},
      {"int32 0 tag1", [](JceFieldWriter& w) { w.writeInt32(0, 1); }, "1C"},
      {"int32 -1 tag2", [](JceFieldWriter& w) { w.writeInt32(-1, 2); }, "20 FF"},
      {"int32 70000", [](JceFieldWriter& w) { w.writeInt32(70000, 0); }, "02 00 01 11 70"},
      {"int32 5 tag20", [](JceFieldWriter& w) { w.writeInt32(5, 20); }, "F0 14 05"},
      {"int32 0 tag20", [](JceFieldWriter& w) { w.writeInt32(0, 20); }, "FC 14"},
      {"int64 2^32 tag3", [](JceFieldWriter& w) { w.writeInt64(4294967296LL, 3); },
       "33 00 00 00 01 00 00 00 00"},
      {"int64 -1 tag3", [](JceFieldWriter& w) { w.writeInt64(-1, 3); }, "30 FF"},
      {"string abc", [](JceFieldWriter& w) { w.writeString("abc", 0); }, "06 03 61 62 63"},
      {"string empty tag1", [](JceFieldWriter& w) { w.writeString("", 1); }, "16 00"},
      {"bytes 32", [](JceFieldWriter& w) { w.writeBytes(Filled(32), 1); }, ThirtyTwoBytesField()},
      {"bytes empty", [](JceFieldWriter& w) { w.writeBytes({}, 1); }, "1D 00 0C"},
      {"struct", [](JceFieldWriter& w) { w.writeStruct(Pair{"k", "v"}, 0); },
       "0A 06 01 6B 16 01 76 0B"},
      {"list of one struct",
       [](JceFieldWriter& w) { w.writeList(std::vector<Pair>{{"k", "v"}}, 0); },
       "09 00 01 0A 06 01 6B 16 01 76 0B"},
      {"empty list", [](JceFieldWriter& w) { w.writeList(std::vector<Pair>{}, 2); }, "29 0C"},
      // Shortest-form boundaries.
      {"char 127", [](JceFieldWriter& w) { w.writeInt32(127, 0); }, "00 7F"},
      {"char -128", [](JceFieldWriter& w) { w.writeInt32(-128, 0); }, "00 80"},
      {"int16 128", [](JceFieldWriter& w) { w.writeInt32(128, 0); }, "01 00 80"},
      {"int16 -129", [](JceFieldWriter& w) { w.writeInt32(-129, 0); }, "01 FF 7F"},
      {"int16 32767", [](JceFieldWriter& w) { w.writeInt32(32767, 0); }, "01 7F FF"},
      {"int16 -32768", [](JceFieldWriter& w) { w.writeInt16(-32768, 0); }, "01 80 00"},
      {"int32 32768", [](JceFieldWriter& w) { w.writeInt32(32768, 0); }, "02 00 00 80 00"},
      {"int32 -32769", [](JceFieldWriter& w) { w.writeInt32(-32769, 0); }, "02 FF FF 7F FF"},
      {"int32 max", [](JceFieldWriter& w) { w.writeInt32(INT32_MAX, 0); }, "02 7F FF FF FF"},
      {"int64 2147483647", [](JceFieldWriter& w) { w.writeInt64(2147483647LL, 0); },
       "02 7F FF FF FF"},
      {"int64 2147483648", [](JceFieldWriter& w) { w.writeInt64(2147483648LL, 0); },
       "03 00 00 00 00 80 00 00 00"},
      {"int64 -2147483648", [](JceFieldWriter& w) { w.writeInt64(-2147483648LL, 0); },
       "02 80 00 00 00"},
      {"int64 -2147483649", [](JceFieldWriter& w) { w.writeInt64(-2147483649LL, 0); },
       "03 FF FF FF FF 7F FF FF FF"},
      {"int64 max", [](JceFieldWriter& w) { w.writeInt64(INT64_MAX, 0); },
       "03 7F FF FF FF FF FF FF FF"},
      {"int64 min", [](JceFieldWriter& w) { w.writeInt64(INT64_MIN, 0); },
       "03 80 00 00 00 00 00 00 00"},
      // Zero at every width is a bare head.
      {"zero char tag3", [](JceFieldWriter& w) { w.writeChar(0, 3); }, "3C"},
      {"zero int16", [](JceFieldWriter& w) { w.writeInt16(0, 3); }, "3C"},
      {"zero int64", [](JceFieldWriter& w) { w.writeInt64(0, 3); }, "3C"},
      {"char 1", [](JceFieldWriter& w) { w.writeChar(1, 0); }, "00 01"},
      // Head forms.
      {"tag 14", [](JceFieldWriter& w) { w.writeInt32(300, 14); }, "E1 01 2C"},
      {"tag 15", [](JceFieldWriter& w) { w.writeInt32(300, 15); }, "F1 0F 01 2C"},
      {"tag 255 string", [](JceFieldWriter& w) { w.writeString("a", 255); }, "F6 FF 01 61"},
      {"struct close head", [](JceFieldWriter& w) { w.writeFieldHead(JceType::StructClose, 0); },
       "0B"},
      {"struct at tag 15", [](JceFieldWriter& w) { w.writeStruct(Pair{}, 15); },
       "FA 0F 06 00 16 00 0B"},
  };
}

// Both sides go through ToHex, so a mismatch prints as readable hex with the row's name attached.
TEST(JceFieldWriter, WritesExpectedBytes) {
  for (const WriteCase& c : WriteCases()) {
    JceFieldWriter writer;
    c.write(writer);
    EXPECT_EQ(ToHex(Written(writer)), ToHex(Hex(c.expected_hex.c_str()))) << c.name;
  }
}

TEST(JceFieldWriter, NewWriterHoldsNothing) {
  JceFieldWriter writer;
  EXPECT_EQ(writer.length(), 0u);
  // Copies the range from data() to data() + length(); with length 0 the copy must be empty.
  std::vector<char> copy(writer.data(), writer.data() + writer.length());
  EXPECT_TRUE(copy.empty());
}

// The records of the pipe and of the input library are encoded in the writer's own block, with
// no allocation.
TEST(JceFieldWriter, SmallRecordStaysInTheWritersOwnBlock) {
  JceFieldWriter writer;
  writer.writeInt32(1000, 0);
  writer.writeBytes(Filled(32), 1);
  ASSERT_EQ(writer.length(), 39u);
  // self and sizeof(writer) bound the writer object. data() lying wholly inside them means the 39
  // bytes of a command plus a 32-byte payload sit in the inline block.
  const char* self = reinterpret_cast<const char*>(&writer);
  EXPECT_TRUE(writer.data() >= self && writer.data() + writer.length() <= self + sizeof(writer));
}

// Past its own block the writer moves to heap blocks that at least double: every byte written
// before a move is kept, and the block moves about once per doubling of the length.
TEST(JceFieldWriter, GrowthKeepsEveryByteAndDoubles) {
  JceFieldWriter writer;
  std::string expected;
  size_t moves = 0;
  const char* block = writer.data();
  // 4000 mixed writes grow the buffer far past the inline block: small ints, strings up to 299
  // bytes, byte lists up to 49 bytes and eight-byte int64s.
  for (int i = 0; i < 4000; ++i) {
    // The tag wraps at 256, so tags 0 to 255 repeat, and tags of 15 and above use the two-byte
    // head.
    const uint8_t tag = static_cast<uint8_t>(i);
    auto write = [&](JceFieldWriter& w) {
      switch (i % 4) {
        case 0: w.writeInt32(i * 37, tag); break;
        case 1: w.writeString(std::string(static_cast<size_t>(i % 300), 'a'), tag); break;
        case 2: w.writeBytes(Filled(static_cast<size_t>(i % 50)), tag); break;
        case 3: w.writeInt64(static_cast<int64_t>(i) << 33, tag); break;
      }
    };
    // Each field is also encoded on a writer of its own, and appending those gives the expected
    // stream, so a byte lost or reordered at a move fails the comparison.
    JceFieldWriter alone;
    write(alone);
    expected += Written(alone);
    write(writer);
    ASSERT_EQ(writer.length(), expected.size()) << i;
    ASSERT_GE(writer.capacity(), writer.length()) << i;
    // A changed data() pointer counts as one move of the block.
    if (writer.data() != block) {
      ++moves;
      block = writer.data();
    }
  }
  EXPECT_TRUE(Written(writer) == expected);
  size_t doublings = 0;
  // Counts the doublings of kInlineCapacity needed to reach the final length. More moves than that
  // plus one would mean the block grew by less than double.
  for (size_t size = JceFieldWriter::kInlineCapacity; size < expected.size(); size *= 2) {
    ++doublings;
  }
  EXPECT_GE(moves, 1u);
  EXPECT_LE(moves, doublings + 1);
}

// Lengths up to 255 take type 6 and one length byte. From 256 on they take type 7 and four bytes;
// for example, 70000 becomes 00 01 11 70.
TEST(JceFieldWriter, StringFormsByLength) {
  struct Case {
    size_t size;
    const char* head_hex;
  };
  for (const Case& c : {Case{0, "06 00"}, Case{1, "06 01"}, Case{255, "06 FF"},
                        Case{256, "07 00 00 01 00"}, Case{70000, "07 00 01 11 70"}}) {
    const std::string value(c.size, 'q');
    JceFieldWriter writer;
    writer.writeString(value, 0);
    const std::string head = Hex(c.head_hex);
    // The total is the head plus the raw characters, with nothing after the string.
    ASSERT_EQ(writer.length(), head.size() + c.size) << c.size;
    EXPECT_EQ(ToHex(writer.data(), head.size()), ToHex(head)) << c.size;
    EXPECT_EQ(std::string(writer.data() + head.size(), c.size), value) << c.size;
  }
}

// The 100 MiB limit, on both sides: one string of limit + 1 bytes serves every case.
TEST(JceFieldWriter, LongestStringAndOneByteMore) {
  std::string value(qov::kJceMaxStringSize + 1, 'z');
  // Marks the one byte over the limit. Once pop_back drops it, the tail check below sees 'z'.
  value.back() = 'e';
  JceFieldWriter writer;
  writer.writeInt32(7, 0);
  const std::string before = Written(writer);
  try {
    // Tag 9 and the size in the expected message come from this call. The writer throws before
    // appending, so the earlier int32 stays the whole content.
    writer.writeString(value, 9);
    FAIL() << "a string over the limit was written";
  } catch (const qov::JceDecodeInvalidValue& e) {
    EXPECT_STREQ(e.what(), "invalid string size, tag: 9, size: 104857601");
  }
  EXPECT_EQ(Written(writer), before) << "nothing may be appended";

  value.pop_back();  // exactly the limit
  writer.writeString(value, 1);
  // Head 17 (tag 1, four-byte length) plus the four length bytes makes 5 bytes before the string.
  ASSERT_EQ(writer.length(), before.size() + 5 + value.size());
  // The limit 104857600 is 0x06400000, written big-endian.
  EXPECT_EQ(ToHex(writer.data() + before.size(), 5), "17 06 40 00 00");
  EXPECT_EQ(writer.data()[writer.length() - 1], 'z');

  // A required read of the full-limit string shows the reader accepts exactly the limit and
  // consumes every byte.
  qov::JceFieldReader reader(writer.data(), writer.length());
  std::string read_back;
  reader.readString(read_back, 1, true);
  EXPECT_TRUE(read_back == value);
  EXPECT_EQ(reader.position(), writer.length());
}

}  // namespace
