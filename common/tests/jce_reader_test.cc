#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/jce_field_reader.h"
#include "common/jce_field_writer.h"
#include "common/tests/jce_test_util.h"

namespace {

using jce_test::Hex;
using jce_test::Read;
using jce_test::RunRead;
using jce_test::ToHex;
using qov::JceFieldReader;
using qov::JceHead;
using qov::JceType;

struct ReadCase {
  const char* input_hex;
  Read kind;
  uint8_t tag;
  bool required;
  const char* expected;
};

void ExpectReads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    EXPECT_EQ(RunRead(Hex(c.input_hex), c.kind, c.tag, c.required), c.expected)
        << "input: " << c.input_hex << ", tag " << int(c.tag) << (c.required ? ", required" : "");
  }
}

// Which wire types each read accepts, sign extension, and the exact mismatch messages.
TEST(JceFieldReader, IntegerAndDoubleReadsAcceptOnlyTheirTypes) {
  ExpectReads({
      {"00 7F", Read::Char, 0, true, "=127"},
      {"00 80", Read::Char, 0, true, "=-128"},
      {"0C", Read::Char, 0, true, "=0"},
      {"01 00 80", Read::Char, 0, true,
       "Mismatch: read 'Char' type mismatch, tag: 0, get type: 1."},
      {"00 80", Read::Int32, 0, true, "=-128"},
      {"01 FF 7F", Read::Int32, 0, true, "=-129"},
      {"01 7F FF", Read::Int32, 0, true, "=32767"},
      {"02 80 00 00 00", Read::Int32, 0, true, "=-2147483648"},
      {"02 00 01 11 70", Read::Int32, 0, true, "=70000"},
      {"3C", Read::Int32, 3, true, "=0"},
      {"03 00 00 00 00 00 00 00 01", Read::Int32, 0, true,
       "Mismatch: read 'Int32' type mismatch, tag: 0, get type: 3."},
      {"24 3F C0 00 00", Read::Int32, 2, true,
       "Mismatch: read 'Int32' type mismatch, tag: 2, get type: 4."},
      {"06 00", Read::Int32, 0, false, "Mismatch: read 'Int32' type mismatch, tag: 0, get type: 6."},
      {"00 FF", Read::Int64, 0, true, "=-1"},
      {"01 80 00", Read::Int64, 0, true, "=-32768"},
      {"02 FF FF FF FF", Read::Int64, 0, true, "=-1"},
      {"03 00 00 00 01 00 00 00 00", Read::Int64, 0, true, "=4294967296"},
      {"03 7F FF FF FF FF FF FF FF", Read::Int64, 0, true, "=9223372036854775807"},
      {"03 80 00 00 00 00 00 00 00", Read::Int64, 0, true, "=-9223372036854775808"},
      {"0C", Read::Int64, 0, true, "=0"},
      {"05 3F F8 00 00 00 00 00 00", Read::Int64, 0, true,
       "Mismatch: read 'Int64' type mismatch, tag: 0, get type: 5."},
      {"04 3F C0 00 00", Read::Double, 0, true, "=1.5"},
      {"04 3D CC CC CD", Read::Double, 0, true, "=0.10000000149011612"},
      {"05 40 09 21 FB 54 44 2D 18", Read::Double, 0, true, "=3.1415926535897931"},
      {"0C", Read::Double, 0, true, "=0"},
      {"00 01", Read::Double, 0, true, "Mismatch: read 'Double' type mismatch, tag: 0, get type: 0."},
      {"02 00 01 00 00", Read::Double, 0, true,
       "Mismatch: read 'Double' type mismatch, tag: 0, get type: 2."},
      // Heads: a high nibble of 15 means the tag follows, whatever it is.
      {"F2 03 00 00 01 00", Read::Int32, 3, true, "=256"},
      {"E1 01 2C", Read::Int32, 14, true, "=300"},
      {"F0 14 05", Read::Int32, 20, true, "=5"},
      {"FC 14", Read::Int32, 20, true, "=0"},
      {"FC FF", Read::Int64, 255, true, "=0"},
  });
}

TEST(JceFieldReader, StringAndBytesReads) {
  ExpectReads({
      {"06 00", Read::String, 0, true, "="},
      {"06 03 61 62 63", Read::String, 0, true, "=61 62 63"},
      {"07 00 00 00 03 61 62 63", Read::String, 0, true, "=61 62 63"},
      {"F6 03 01 7A", Read::String, 3, true, "=7A"},
      {"00 01", Read::String, 0, true, "Mismatch: read 'string' type mismatch, tag: 0, get type: 0."},
      {"0D 00 0C", Read::String, 0, true,
       "Mismatch: read 'string' type mismatch, tag: 0, get type: 13."},
      {"07 06 40 00 01", Read::String, 0, true,
       "InvalidValue: invalid string size, tag: 0, size: 104857601"},
      {"77 80 00 00 00", Read::String, 7, true,
       "InvalidValue: invalid string size, tag: 7, size: -2147483648"},
      {"1D 00 0C", Read::Bytes, 1, true, "="},
      {"1D 00 00 03 61 62 63", Read::Bytes, 1, true, "=61 62 63"},
      {"1D 00 01 00 01 61", Read::Bytes, 1, true, "=61"},  // length as Int16
      {"19 00 02 00 61 00 62", Read::Bytes, 1, true, "=61 62"},
      {"19 0C", Read::Bytes, 1, true, "="},
      {"19 00 02 00 61 10 62", Read::Bytes, 1, true,
       "RequireNotExist: require field not exist, tag: 0."},
      {"19 00 02 00 61 01 00 62", Read::Bytes, 1, true,
       "Mismatch: read 'Char' type mismatch, tag: 0, get type: 1."},
      {"19 00 FF", Read::Bytes, 1, true, "InvalidValue: invalid size, tag: 1, type: 9, size: -1"},
      {"19", Read::Bytes, 1, true, "RequireNotExist: require field not exist, tag: 0"},
      {"1D 01 00 03 61 62 63", Read::Bytes, 1, true,
       "Mismatch: type mismatch, tag: 1, type: 13, 1"},
      {"1D 00 00 FF", Read::Bytes, 1, true,
       "InvalidValue: invalid size, tag: 1, type: 13, 0, size: -1"},
      {"16 00", Read::Bytes, 1, true, "Mismatch: type mismatch, tag: 1, type: 6"},
      {"1C", Read::Bytes, 1, true, "Mismatch: type mismatch, tag: 1, type: 12"},
  });
}

TEST(JceFieldReader, AbsentFields) {
  ExpectReads({
      // Empty buffer: optional reads leave the destination, required ones name the tag.
      {"", Read::Char, 5, false, "absent"},
      {"", Read::Int32, 5, false, "absent"},
      {"", Read::Int64, 5, false, "absent"},
      {"", Read::Double, 5, false, "absent"},
      {"", Read::String, 5, false, "absent"},
      {"", Read::Bytes, 5, false, "absent"},
      {"", Read::Char, 5, true, "RequireNotExist: require field not exist, tag: 5."},
      {"", Read::Int32, 5, true, "RequireNotExist: require field not exist, tag: 5"},
      {"", Read::Int64, 7, true, "RequireNotExist: require field not exist, tag: 7"},
      {"", Read::Double, 5, true, "RequireNotExist: require field not exist, tag: 5"},
      {"", Read::String, 255, true, "RequireNotExist: require field not exist, tag: 255"},
      {"", Read::Bytes, 5, true, "RequireNotExist: require field not exist, tag: 5"},
      // A larger tag than wanted: absent.
      {"20 05", Read::Int32, 1, false, "absent"},
      // StructClose stops the search; it "is there" only at the wanted tag, then mismatches.
      {"0B", Read::Int32, 0, false, "Mismatch: read 'Int32' type mismatch, tag: 0, get type: 11."},
      {"0B", Read::Int32, 1, false, "absent"},
      {"0B 10 05", Read::Int32, 1, true, "RequireNotExist: require field not exist, tag: 1"},
      // A head cut off by the end of the buffer.
      {"F2", Read::Int32, 3, false, "absent"},
      {"F2", Read::Int32, 3, true, "RequireNotExist: require field not exist, tag: 3"},
  });
}

// A payload cut off after its head: the overflow message names the buffer's length, and the
// destination is untouched.
TEST(JceFieldReader, TruncatedPayloads) {
  ExpectReads({
      {"00", Read::Char, 0, true, "Decode: buffer overflow when peekBuf, over 1."},
      {"01 00", Read::Int32, 0, true, "Decode: buffer overflow when peekBuf, over 2."},
      {"02 00 01", Read::Int32, 0, true, "Decode: buffer overflow when peekBuf, over 3."},
      {"03 00 00 00 00 00 00 00", Read::Int64, 0, true,
       "Decode: buffer overflow when peekBuf, over 8."},
      {"04 3F C0", Read::Double, 0, true, "Decode: buffer overflow when peekBuf, over 3."},
      {"05 3F F8 00 00", Read::Double, 0, false, "Decode: buffer overflow when peekBuf, over 5."},
      {"06", Read::String, 0, true, "Decode: buffer overflow when peekBuf, over 1."},
      {"06 05 61 62", Read::String, 0, true, "Decode: buffer overflow when peekBuf, over 4."},
      {"07 00 00", Read::String, 0, true, "Decode: buffer overflow when peekBuf, over 3."},
      {"1D", Read::Bytes, 1, true, "Decode: buffer overflow when peekBuf, over 1."},
  });
}

// Announced sizes larger than the rest of the buffer are refused before any allocation, with
// the overflow message, and the destination keeps its old contents.
TEST(JceFieldReader, OversizedAnnouncementsAreRefusedUpFront) {
  ExpectReads({
      // LongString at exactly the limit, with five bytes of buffer.
      {"07 06 40 00 00", Read::String, 0, true, "Decode: buffer overflow when peekBuf, over 5."},
      {"07 00 00 01 00 61 62", Read::String, 0, true,
       "Decode: buffer overflow when peekBuf, over 7."},
      // Bytes: a 7-byte input announcing 2 GiB.
      {"1D 00 02 7F FF FF FF", Read::Bytes, 1, true,
       "Decode: buffer overflow when peekBuf, over 7."},
      {"1D 00 00 03 61 62", Read::Bytes, 1, true, "Decode: buffer overflow when peekBuf, over 6."},
      // List: every element is at least one byte.
      {"19 02 7F FF FF FF", Read::Bytes, 1, true, "Decode: buffer overflow when peekBuf, over 6."},
      {"19 00 05 00 61", Read::Bytes, 1, true, "Decode: buffer overflow when peekBuf, over 5."},
      // A count the bytes could hold, but elements run out: still untouched.
      {"19 00 02 00 61", Read::Bytes, 1, true,
       "RequireNotExist: require field not exist, tag: 0."},
  });
}

TEST(JceFieldReader, FailedBytesReadKeepsTheVectorsStorage) {
  const std::string input = Hex("1D 00 02 7F FF FF FF");
  std::vector<char> value = {'o', 'l', 'd'};
  const char* storage = value.data();
  const size_t capacity = value.capacity();
  JceFieldReader reader(input.data(), input.size());
  EXPECT_THROW(reader.readBytes(value, 1, true), qov::JceDecodeException);
  EXPECT_EQ(value, (std::vector<char>{'o', 'l', 'd'}));
  EXPECT_EQ(value.data(), storage);
  EXPECT_EQ(value.capacity(), capacity);
}

// Tags 0, 1 and 3 of one record, read in different orders on the same reader.
class SeekOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qov::JceFieldWriter writer;
    writer.writeInt32(10, 0);
    writer.writeString("x", 1);
    writer.writeInt64(3000000000LL, 3);
    bytes_ = jce_test::Written(writer);
  }
  std::string bytes_;
};

TEST_F(SeekOrderTest, MissingTagStopsOnTheNextOne) {
  JceFieldReader reader(bytes_.data(), bytes_.size());
  int32_t two = -1;
  reader.readInt32(two, 2, false);
  EXPECT_EQ(two, -1);
  EXPECT_EQ(reader.position(), 5u) << "on the head of tag 3";
  int64_t three = 0;
  reader.readInt64(three, 3, true);
  EXPECT_EQ(three, 3000000000LL);
  EXPECT_EQ(reader.position(), bytes_.size());
}

TEST_F(SeekOrderTest, SmallerOrSameTagAfterALargerOneIsAbsent) {
  JceFieldReader reader(bytes_.data(), bytes_.size());
  int64_t three = 0;
  reader.readInt64(three, 3, true);
  std::string one = "kept";
  reader.readString(one, 1, false);
  EXPECT_EQ(one, "kept");
  reader.readInt64(three, 3, false);
  EXPECT_THROW(reader.readInt64(three, 3, true), qov::JceDecodeRequireNotExist);
  EXPECT_EQ(three, 3000000000LL);
}

TEST_F(SeekOrderTest, EveryFieldInOrder) {
  JceFieldReader reader(bytes_.data(), bytes_.size());
  int32_t zero = 0;
  std::string one;
  int64_t three = 0;
  reader.readInt32(zero, 0, true);
  reader.readString(one, 1, true);
  reader.readInt64(three, 3, true);
  EXPECT_EQ(zero, 10);
  EXPECT_EQ(one, "x");
  EXPECT_EQ(three, 3000000000LL);
}

// A field of each kind at tag 0, then "10 07" (tag 1 = 7): the search for tag 1 must skip the
// first field exactly, or give up and take tag 1 as absent when the first cannot be skipped.
TEST(JceFieldReader, SkipsEveryKindOfField) {
  struct Case {
    const char* field_hex;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"00 80", "=7"},
      {"01 80 00", "=7"},
      {"02 01 02 03 04", "=7"},
      {"03 01 02 03 04 05 06 07 08", "=7"},
      {"04 3F C0 00 00", "=7"},
      {"05 3F F8 00 00 00 00 00 00", "=7"},
      {"06 00", "=7"},
      {"06 02 10 08", "=7"},  // string bytes that look like a head of tag 1
      {"07 00 00 00 02 10 08", "=7"},
      {"08 00 01 06 01 6B 16 01 76", "=7"},        // map of one entry
      {"08 0C", "=7"},                              // empty map
      {"08 00 FF", "=7"},                           // negative count skips nothing more
      {"09 00 02 0C 00 05", "=7"},                  // list
      {"09 00 01 0A 06 01 6B 16 01 76 0B", "=7"},   // list of one record
      {"0A 00 01 1C 0B", "=7"},                     // record
      {"0A 0A 0B 0A 1C 0B 0B", "=7"},               // records in a record
      {"0C", "=7"},
      {"0D 00 0C", "=7"},
      {"0D 00 00 02 10 08", "=7"},
      {"F2 00 00 00 00 01", "=7"},                  // two-byte head of tag 0
      // Unskippable: the search stops and tag 1 is absent.
      {"0E", "absent"},
      {"0F", "absent"},
      {"0D 01 00 00", "absent"},                    // Bytes element head not Char
      {"09 16 00", "absent"},                       // List count at tag 1
      {"08 06 00", "absent"},                       // Map count not an integer
      {"0A 0E 0B", "absent"},                       // invalid type inside a record
      {"02 00 01", "absent"},                       // truncated: passes the end
      {"06 05 61", "absent"},
      {"0A 00 01", "absent"},                       // record never closed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunRead(Hex(c.field_hex) + Hex("10 07"), Read::Int32, 1, false), c.expected)
        << c.field_hex;
  }
}

TEST(JceFieldReader, SkipFieldErrors) {
  struct Case {
    const char* input_hex;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"0E", "Mismatch: skipField with invalid type, type value:14."},
      {"0F", "Mismatch: skipField with invalid type, type value:15."},
      {"0D 02 00", "Mismatch: skipField with invalid type, type value: 13, 2."},
      {"0D 00 1C", "RequireNotExist: require field not exist, tag: 0"},
  };
  for (const Case& c : cases) {
    const std::string input = Hex(c.input_hex);
    JceFieldReader reader(input.data(), input.size());
    JceHead head{};
    reader.readFieldHead(head);
    try {
      reader.skipField(head.type);
      ADD_FAILURE() << c.input_hex << ": no exception";
    } catch (const qov::JceException& e) {
      EXPECT_EQ(jce_test::ClassOf(e) + ": " + e.what(), c.expected) << c.input_hex;
    }
  }
}

TEST(JceFieldReader, PeekDoesNotMoveAndChecksBoundsWithoutWrapping) {
  const std::string input = Hex("F6 03 01 7A");
  JceFieldReader reader(input.data(), input.size());
  JceHead head{};
  EXPECT_EQ(reader.peekFieldHead(head), 2u);
  EXPECT_EQ(head.type, JceType::ShortString);
  EXPECT_EQ(head.tag, 3);
  EXPECT_EQ(reader.position(), 0u);
  char byte = 0;
  reader.peekBuf(&byte, 1, 3);
  EXPECT_EQ(byte, 0x7A);
  EXPECT_THROW(reader.peekBuf(&byte, 1, 4), qov::JceDecodeException);
  // Offsets and counts whose sum with the position would wrap.
  EXPECT_THROW(reader.peekBuf(&byte, 1, SIZE_MAX), qov::JceDecodeException);
  EXPECT_THROW(reader.peekBuf(&byte, SIZE_MAX, 1), qov::JceDecodeException);
  reader.readFieldHead(head);
  EXPECT_EQ(reader.position(), 2u);
  reader.skipField(head.type);
  EXPECT_EQ(reader.position(), 4u);

  // A skip may carry the position past the end; every fetch afterwards fails.
  const std::string cut = Hex("06 FF 61");
  JceFieldReader far(cut.data(), cut.size());
  far.readFieldHead(head);
  far.skipField(head.type);
  EXPECT_EQ(far.position(), 257u);
  EXPECT_THROW(far.peekBuf(&byte, 0, 0), qov::JceDecodeException);
  EXPECT_THROW(far.peekFieldHead(head), qov::JceDecodeException);
  int32_t value = 1;
  far.readInt32(value, 0, false);
  EXPECT_EQ(value, 1);
}

// Lengths that would move the position backwards (a negative Bytes length) are refused, so a
// search cannot go round the same fields for ever.
TEST(JceFieldReader, SkipRefusesNegativeBytesLength) {
  for (const char* hex : {"0D 00 00 FF", "0D 00 00 FC", "0D 00 02 80 00 00 00"}) {
    const std::string input = Hex(hex) + Hex("10 07");
    JceFieldReader reader(input.data(), input.size());
    JceHead head{};
    reader.readFieldHead(head);
    const size_t after_length = Hex(hex).size();
    try {
      reader.skipField(head.type);
      ADD_FAILURE() << hex << ": no exception";
    } catch (const qov::JceDecodeInvalidValue& e) {
      EXPECT_EQ(std::string(e.what()).rfind("skipField with invalid size, type value: 13", 0), 0u)
          << e.what();
    }
    EXPECT_EQ(reader.position(), after_length) << hex;
    // And through a search: tag 1 is absent, the search ends.
    EXPECT_EQ(RunRead(input, Read::Int32, 1, false), "absent") << hex;
  }
}

// A LongString whose length runs past the top of a 32-bit address range: on x86_64 the skip carries
// the position past the end; on i686 the move is refused and puts the position at the end. Either
// way the string's own bytes are never read as fields.
TEST(JceFieldReader, SkipOfHugeLongStringNeverMovesBackwards) {
  const std::string input = Hex("07 FF FF FF FF 10 07");
  JceFieldReader reader(input.data(), input.size());
  int32_t value = 1;
  reader.readInt32(value, 1, false);
  EXPECT_EQ(value, 1);
  if (sizeof(size_t) > 4) {
    EXPECT_EQ(reader.position(), size_t{5} + 0xFFFFFFFFu);
  } else {
    EXPECT_EQ(reader.position(), input.size()) << "a wrapping skip ends at the end";
  }
  reader.readInt32(value, 1, false);
  EXPECT_EQ(value, 1) << "a later read found a field inside the string";

  // Tag 2 stands inside the skipped string: absent, however often it is looked for.
  const std::string hidden = Hex("07 FF FF FF FB 22 00 00 00 2A");
  JceFieldReader second(hidden.data(), hidden.size());
  value = 1;
  second.readInt32(value, 1, false);
  EXPECT_EQ(value, 1);
  second.readInt32(value, 2, false);
  EXPECT_EQ(value, 1) << "tag 2 was read from the string's bytes";
  EXPECT_THROW(second.readInt32(value, 2, true), qov::JceDecodeRequireNotExist);
}

// The move of a skip in 32 bits, as the i686 build makes it: a length that wraps the position is
// refused and leaves the position at the end, not just after the length bytes.
TEST(JceFieldReader, MoveThatWrapsA32BitPositionEndsAtTheEnd) {
  struct Case {
    uint32_t position;
    uint32_t n;
    bool moved;
    uint32_t after;
  };
  constexpr uint32_t kEnd = 10;
  const Case cases[] = {
      {5, 0xFFFFFFFBu, false, kEnd},  // the record 07 FFFFFFFB ...: 5 + n wraps to 0
      {5, 0xFFFFFFFFu, false, kEnd},
      {5, 0xFFFFFFFAu, true, 0xFFFFFFFFu},  // the largest move that fits: past the end, no wrap
      {5, 2, true, 7},
      {kEnd, 0, true, kEnd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " + " + std::to_string(c.n));
    uint32_t position = c.position;
    EXPECT_EQ(qov::jce_detail::AdvancePosition<uint32_t>(position, c.n, kEnd), c.moved);
    EXPECT_EQ(position, c.after);
  }
}

std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Skipping nested records, lists and maps: 64 levels are fine, 65 are refused (the field
// being sought counts as absent), and a long run of StructOpen heads cannot exhaust the stack.
TEST(JceFieldReader, SkipNestingLimit) {
  struct Case {
    const char* name;
    std::string input;
    const char* expected;
  };
  auto records = [](size_t n) { return Repeat(Hex("0A"), n) + Repeat(Hex("0B"), n); };
  auto lists = [](size_t n) { return Repeat(Hex("09 00 01"), n) + Hex("0C"); };
  auto maps = [](size_t n) { return Repeat(Hex("08 00 01 0C"), n) + Hex("0C"); };
  const std::vector<Case> cases = {
      {"64 records", records(64), "=7"},
      {"65 records", records(65), "absent"},
      {"64 lists", lists(64), "=7"},
      {"65 lists", lists(65), "absent"},
      {"64 maps", maps(64), "=7"},
      {"65 maps", maps(65), "absent"},
      {"list in 63 records", Repeat(Hex("0A"), 63) + lists(1) + Repeat(Hex("0B"), 63), "=7"},
      {"list in 64 records", Repeat(Hex("0A"), 64) + lists(1) + Repeat(Hex("0B"), 64), "absent"},
      {"1 MiB of 0A", std::string(1 << 20, '\x0A'), "absent"},
      {"1 MiB of 09 00 01", Repeat(Hex("09 00 01"), 1 << 18), "absent"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunRead(c.input + Hex("10 07"), Read::Int32, 1, false), c.expected) << c.name;
  }

  const std::string deep = records(65);
  JceFieldReader reader(deep.data(), deep.size());
  JceHead head{};
  reader.readFieldHead(head);
  EXPECT_THROW(reader.skipField(head.type), qov::JceDecodeInvalidValue);
}

}  // namespace
