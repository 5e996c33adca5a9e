// Records written and read through the record convention (writeFields / readFields /
// resetFields), as the packet and payload records of the system use it.
#include <cstdint>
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
using qov::JceFieldReader;
using qov::JceFieldWriter;

// Two strings at tags 0 and 1. At top level "k","v" encodes as 06 01 6B 16 01 76; written through
// writeStruct or a list, the same bytes sit between 0A and 0B.
struct KeyValue {
  std::string key;
  std::string value;

  void writeFields(JceFieldWriter& w) const {
    w.writeString(key, 0);
    w.writeString(value, 1);
  }
  void readFields(JceFieldReader& r) {
    // Clearing first makes a field that is missing from the buffer end up empty instead of keeping
    // an earlier value. The reads are optional, so a missing tag raises nothing.
    resetFields();
    r.readString(key, 0, false);
    r.readString(value, 1, false);
  }
  void resetFields() {
    key.clear();
    value.clear();
  }
};

// Integers of each width, a list of nested records (only ever written, skipped on reading),
// a string, and a byte list at a two-byte-head tag.
struct Report {
  int32_t code = 0;
  std::vector<KeyValue> items;
  std::string note;
  int64_t stamp = 0;
  int8_t flag = 0;
  std::vector<char> blob;

  void writeFields(JceFieldWriter& w) const {
    w.writeInt32(code, 0);
    w.writeList(items, 1);
    w.writeString(note, 2);
    w.writeInt64(stamp, 3);
    w.writeChar(flag, 4);
    // Tag 20 is above 14, so its head takes two bytes: FD 14.
    w.writeBytes(blob, 20);
  }
  void readFields(JceFieldReader& r) {
    resetFields();
    r.readInt32(code, 0, false);
    // There is no read at tag 1. The list there is passed over on the way to tag 2, and since
    // resetFields cleared items, a decoded Report has no items.
    r.readString(note, 2, false);
    r.readInt64(stamp, 3, false);
    r.readChar(flag, 4, false);
    r.readBytes(blob, 20, false);
  }
  void resetFields() {
    code = 0;
    items.clear();
    note.clear();
    stamp = 0;
    flag = 0;
    blob.clear();
  }
};

// The packet record: command and payload.
struct Packet {
  int32_t command = 0;
  std::vector<char> payload;
  void writeFields(JceFieldWriter& w) const {
    w.writeInt32(command, 0);
    w.writeBytes(payload, 1);
  }
  void readFields(JceFieldReader& r) {
    resetFields();
    r.readInt32(command, 0, false);
    r.readBytes(payload, 1, false);
  }
  void resetFields() {
    command = 0;
    payload.clear();
  }
};

// Runs writeFields on a fresh writer and returns its bytes as a string, which is empty when
// nothing was written.
template <typename T>
std::string Encode(const T& record) {
  JceFieldWriter writer;
  record.writeFields(writer);
  return Written(writer);
}

// Values reach past the short forms: 70000 needs four bytes, -5000000000 needs eight, and the
// 300-byte note needs the four-byte length. The blob holds 00, 7F, 80 and FF.
Report SampleReport() {
  Report r;
  r.code = 70000;
  r.items = {{"k", "v"}, {"fps", "60"}};
  r.note = std::string(300, 'n');
  r.stamp = -5000000000LL;
  r.flag = -3;
  r.blob = {'\x00', '\x7F', '\x80', '\xFF'};
  return r;
}

TEST(JceRecord, PacketOfThirtyTwoBytesIsThirtyNineBytes) {
  Packet packet;
  packet.command = 1000;
  for (int i = 0; i < 32; ++i) packet.payload.push_back(static_cast<char>(i));
  const std::string bytes = Encode(packet);
  // 3 bytes for command 1000 (01 03 E8), 4 for the byte-list head with length 32 (1D 00 00 20),
  // then the 32 payload bytes: 39 in all.
  ASSERT_EQ(bytes.size(), 39u);
  EXPECT_EQ(ToHex(bytes.substr(0, 7)), "01 03 E8 1D 00 00 20");

  Packet decoded;
  decoded.command = 5;
  JceFieldReader reader(bytes.data(), bytes.size());
  decoded.readFields(reader);
  EXPECT_EQ(decoded.command, 1000);
  EXPECT_EQ(decoded.payload, packet.payload);
}

TEST(JceRecord, NestedListIsSkippedAndEveryOtherFieldRoundTrips) {
  const Report sent = SampleReport();
  const std::string bytes = Encode(sent);
  // The list sits at tag 1 as written by writeList: head, count 2, two nested records.
  EXPECT_EQ(ToHex(bytes.substr(5, 27)),
            "19 00 02 0A 06 01 6B 16 01 76 0B 0A 06 03 66 70 73 16 02 36 30 0B "
            "27 00 00 01 2C");

  Report got;
  got.items = {{"stale", "x"}};
  JceFieldReader reader(bytes.data(), bytes.size());
  got.readFields(reader);
  EXPECT_EQ(got.code, sent.code);
  EXPECT_TRUE(got.items.empty()) << "resetFields cleared it; nothing reads it back";
  EXPECT_EQ(got.note, sent.note);
  EXPECT_EQ(got.stamp, sent.stamp);
  EXPECT_EQ(got.flag, sent.flag);
  EXPECT_EQ(got.blob, sent.blob);
  // The last read, at tag 20, ends at the buffer's end, so nothing is left after the skipped list
  // and the other fields.
  EXPECT_EQ(reader.position(), bytes.size());
}

TEST(JceRecord, NestedRecordRoundTripsAtTopLevel) {
  // 256 bytes is one past the one-byte length form, so the value is written with a four-byte
  // length.
  const KeyValue sent{"resolution", std::string(256, 'r')};
  const std::string bytes = Encode(sent);
  KeyValue got{"old", "old"};
  JceFieldReader reader(bytes.data(), bytes.size());
  got.readFields(reader);
  EXPECT_EQ(got.key, sent.key);
  EXPECT_EQ(got.value, sent.value);
}

TEST(JceRecord, EmptyRecordAndDefaults) {
  // Defaults still take bytes. Zero integers are bare heads (0C, 3C, 4C), the empty list is 19 0C,
  // the empty string is 26 00, and the empty byte list at tag 20 is FD 14 00 0C.
  EXPECT_EQ(Encode(Report{}), Hex("0C 19 0C 26 00 3C 4C FD 14 00 0C"));
  Packet empty;
  EXPECT_EQ(Encode(empty), Hex("0C 1D 00 0C"));

  Report got = SampleReport();
  // With an empty reader, every optional read finds nothing, so each field ends at its resetFields
  // value.
  JceFieldReader reader(nullptr, 0);
  got.readFields(reader);
  EXPECT_EQ(got.code, 0);
  EXPECT_TRUE(got.note.empty());
  EXPECT_EQ(got.stamp, 0);
  EXPECT_EQ(got.flag, 0);
  EXPECT_TRUE(got.blob.empty());
}

// A decode error ends the reading: fields before it keep their values, the rest their defaults.
TEST(JceRecord, DecodeErrorKeepsWhatWasReadBefore) {
  JceFieldWriter writer;
  writer.writeInt32(42, 0);
  writer.writeInt32(7, 2);  // tag 2 should be a string
  writer.writeInt64(9, 3);
  const std::string bytes = Written(writer);

  Report got = SampleReport();
  JceFieldReader reader(bytes.data(), bytes.size());
  // Tag 2 holds an integer head, so the string read throws and the read of tag 3 never runs.
  EXPECT_THROW(got.readFields(reader), qov::JceDecodeMismatch);
  EXPECT_EQ(got.code, 42);
  EXPECT_TRUE(got.note.empty());
  EXPECT_EQ(got.stamp, 0);
}

// Fields the reader does not know, of any type, are skipped; a known tag with a record in it is
// a type error for that read.
TEST(JceRecord, UnknownFieldsAreSkipped) {
  const Report sent = SampleReport();
  JceFieldWriter writer;
  writer.writeInt32(sent.code, 0);
  // Report writes a list at tag 1 but never reads it, so a record there is skipped just the same.
  writer.writeStruct(KeyValue{"not", "a list"}, 1);
  writer.writeString(sent.note, 2);
  writer.writeInt64(sent.stamp, 3);
  writer.writeChar(sent.flag, 4);
  writer.writeStruct(KeyValue{"a", "b"}, 5);
  writer.writeList(std::vector<KeyValue>{{"x", "y"}, {"z", ""}}, 6);
  writer.writeString(std::string(1000, 's'), 19);
  writer.writeBytes(sent.blob, 20);
  writer.writeInt64(1, 200);
  const std::string bytes = Written(writer);

  Report got;
  JceFieldReader reader(bytes.data(), bytes.size());
  got.readFields(reader);
  EXPECT_EQ(got.code, sent.code);
  EXPECT_EQ(got.note, sent.note);
  EXPECT_EQ(got.stamp, sent.stamp);
  EXPECT_EQ(got.flag, sent.flag);
  EXPECT_EQ(got.blob, sent.blob);

  JceFieldWriter wrong;
  wrong.writeInt32(1000, 0);
  wrong.writeStruct(KeyValue{"a", "b"}, 1);
  const std::string wrong_bytes = Written(wrong);
  Packet packet;
  JceFieldReader wrong_reader(wrong_bytes.data(), wrong_bytes.size());
  try {
    // Packet reads tag 1 as a byte list and meets a record head (type 10) there, after command has
    // already been read.
    packet.readFields(wrong_reader);
    FAIL() << "a record in place of the payload was accepted";
  } catch (const qov::JceDecodeMismatch& e) {
    EXPECT_STREQ(e.what(), "type mismatch, tag: 1, type: 10");
  }
  EXPECT_EQ(packet.command, 1000);
  EXPECT_TRUE(packet.payload.empty());
}

}  // namespace
