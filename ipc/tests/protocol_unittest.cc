// Frames, the hello and the packet record, byte for byte.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/jce_field_writer.h"
#include "ipc/ipc_message.h"
#include "ipc/process_packet.h"

namespace ipc {
namespace {

using Bytes = std::vector<unsigned char>;

// Unsigned bytes, so expected values such as 0xE8 compare equal to what the encoder wrote whatever
// the signedness of char.
Bytes ToBytes(const std::vector<char>& v) {
  return Bytes(v.begin(), v.end());
}

// Turns byte values written out in a test into chars, so they can be passed where a char pointer
// is read.
std::vector<char> ToChars(const Bytes& v) {
  return std::vector<char>(v.begin(), v.end());
}

// Copies exactly length() bytes from the writer's buffer, giving a body that the decoders can
// read.
std::vector<char> Written(const qov::JceFieldWriter& writer) {
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

// The four header bytes hold the body length least significant first: 300 is 0x012C, giving 2C 01
// 00 00, and 70000 is 0x011170, giving 70 11 01 00.
TEST(FrameTest, HeaderIsBodyLengthLittleEndian) {
  struct Case {
    size_t body_size;
    Bytes header;
  };
  const Case cases[] = {
      {0, {0x00, 0x00, 0x00, 0x00}},
      {7, {0x07, 0x00, 0x00, 0x00}},
      {300, {0x2C, 0x01, 0x00, 0x00}},
      {70000, {0x70, 0x11, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_size);
    std::vector<char> body(c.body_size);
    // A varying fill shows that the body is copied after the header in order, not merely sized.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + 7);
    const std::vector<char> frame = BuildFrame(body);
    ASSERT_EQ(frame.size(), kFrameHeaderSize + c.body_size);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), c.header);
    EXPECT_EQ(std::vector<char>(frame.begin() + 4, frame.end()), body);
    // Reading the header back must give the body size again, so the writer and the reader agree.
    EXPECT_EQ(ReadFrameLength(frame.data()), c.body_size);
  }
}

// All four bytes form one unsigned 32-bit value: FF FF FF FF is 4294967295, not -1, and 00 00 00
// 80 is 2^31.
TEST(FrameTest, LengthIsReadUnsigned) {
  EXPECT_EQ(ReadFrameLength(ToChars({0xFF, 0xFF, 0xFF, 0xFF}).data()), 4294967295u);
  EXPECT_EQ(ReadFrameLength(ToChars({0x00, 0x00, 0x00, 0x80}).data()), 2147483648u);
  EXPECT_EQ(ReadFrameLength(ToChars({0x01, 0x00, 0x00, 0x01}).data()), 16777217u);
  // This is 2^24. The 01 00 00 01 case above is one byte over it, yet ReadFrameLength still
  // returns that length as it is.
  EXPECT_EQ(kMaxFrameBodyLength, 16777216u);
}

TEST(PacketTest, WindowCreatedPacketAndFrameBytes) {
  const ProcessPacket packet(Command::WindowCreated, {0x00});
  const std::vector<char> body = EncodeRecord(packet);
  // 00 0E is tag 0 as Char 14. 1D opens tag 1 as Bytes, 00 is its element head, 00 01 is the
  // length 1, and the final 00 is the payload byte.
  EXPECT_EQ(ToBytes(body), (Bytes{0x00, 0x0E, 0x1D, 0x00, 0x00, 0x01, 0x00}));
  // The body is 7 bytes, so the header is 07 00 00 00.
  EXPECT_EQ(ToBytes(BuildFrame(body)), (Bytes{0x07, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x1D, 0x00, 0x00, 0x01, 0x00}));

  const ProcessPacket decoded = DecodeRecord<ProcessPacket>(body.data(), body.size());
  EXPECT_EQ(decoded.command, 14);
  EXPECT_EQ(decoded.payload, std::vector<char>{0x00});
}

TEST(PacketTest, InputEventCommandAndEmptyPayload) {
  const ProcessPacket packet(Command::InputEvent, {});
  // 01 03 E8 is tag 0 as Int16 1000. The empty payload's length is the bare Zero head 0C, with no
  // bytes after it.
  EXPECT_EQ(ToBytes(EncodeRecord(packet)), (Bytes{0x01, 0x03, 0xE8, 0x1D, 0x00, 0x0C}));
}

TEST(PacketTest, PayloadAsListOfCharIsAccepted) {
  qov::JceFieldWriter writer;
  writer.writeInt32(6, 0);
  // A List head at tag 1 takes the place of Bytes. Its count 2 follows at tag 0, then comes one
  // Char element per payload byte.
  writer.writeFieldHead(qov::JceType::List, 1);
  writer.writeInt32(2, 0);
  writer.writeChar('o', 0);
  writer.writeChar('k', 0);
  const std::vector<char> body = Written(writer);
  const ProcessPacket packet = DecodeRecord<ProcessPacket>(body.data(), body.size());
  EXPECT_EQ(packet.command, 6);
  EXPECT_EQ(packet.payload, (std::vector<char>{'o', 'k'}));
}

// A truncated body decodes up to the cut: fields read before it keep their values, and the later
// ones stay at their defaults.
TEST(RecordTest, DecodeKeepsWhatWasReadBeforeAnError) {
  const std::vector<char> body = EncodeRecord(ProcessPacket(Command::Fps, std::vector<char>(40, 'a')));
  struct Case {
    const char* name;
    size_t length;
    int32_t command;
    size_t payload_size;
  };
  const Case cases[] = {
      {"empty input gives the defaults", 0, 0, 0},
      {"cut inside the command", 1, 0, 0},
      {"cut inside the payload", body.size() - 1, 3, 0},
      {"whole", body.size(), 3, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first c.length bytes of the full encoding are visible, so the cut lands where each
    // case names.
    const ProcessPacket packet = DecodeRecord<ProcessPacket>(body.data(), c.length);
    EXPECT_EQ(packet.command, c.command);
    EXPECT_EQ(packet.payload.size(), c.payload_size);
  }
}

// A zero integer is written as a head with no value bytes: 0C is tag 0 Zero, and 1C is tag 1 Zero.
TEST(RecordTest, ZeroIntegersEncodeAsZeroHeads) {
  EXPECT_EQ(ToBytes(EncodeRecord(HelloMessage{})), (Bytes{0x0C, 0x1C}));
}

TEST(HelloTest, EncodedHelloBytes) {
  // Tag 0: 1234 as Int16; tag 1: the handshake constant as Int32.
  EXPECT_EQ(ToBytes(EncodeHello(1234)), (Bytes{0x01, 0x04, 0xD2, 0x12, 0x4B, 0x56, 0x49, 0x50}));
  EXPECT_EQ(kHandshakeCode, 0x4B564950);
}

// A hello is accepted when tag 1 decodes as an integer equal to kHandshakeCode. Tag 0 matters only
// when it stops decoding before tag 1 is reached.
TEST(HelloTest, JudgedByTheConstantAlone) {
  // Runs the given writes on a fresh writer and returns its bytes, so each case can build any
  // hello body.
  auto hello = [](auto&& write) {
    qov::JceFieldWriter writer;
    write(writer);
    return Written(writer);
  };
  struct Case {
    const char* name;
    std::vector<char> body;
    bool accepted;
  };
  const std::vector<char> good = EncodeHello(1234);
  const Case cases[] = {
      {"good", good, true},
      {"further fields after tag 1 are not read",
       hello([](auto& w) {
         w.writeInt32(1234, 0);
         w.writeInt32(kHandshakeCode, 1);
         w.writeString("more", 2);
       }),
       true},
      {"no tag 0: the search for it stops at tag 1, which is then read",
       hello([](auto& w) { w.writeInt32(kHandshakeCode, 1); }), true},
      {"any process id, 0 and ids above 2^31 included",
       hello([](auto& w) {
         // A bit pattern above 2^31 is written as a negative Int32.
         w.writeInt32(static_cast<int32_t>(0x80000004u), 0);
         w.writeInt32(kHandshakeCode, 1);
       }),
       true},
      {"process id 0, a zero head",
       hello([](auto& w) {
         w.writeInt32(0, 0);
         w.writeInt32(kHandshakeCode, 1);
       }),
       true},
      {"wrong constant",
       hello([](auto& w) {
         w.writeInt32(1234, 0);
         w.writeInt32(kHandshakeCode + 1, 1);
       }),
       false},
      {"constant 0", hello([](auto& w) { w.writeInt32(1234, 0); w.writeInt32(0, 1); }), false},
      {"no tag 1", hello([](auto& w) { w.writeInt32(1234, 0); }), false},
      {"tag 0 not an integer stops decoding before tag 1",
       hello([](auto& w) {
         w.writeString("1234", 0);
         w.writeInt32(kHandshakeCode, 1);
       }),
       false},
      {"a packet instead of a hello", EncodeRecord(ProcessPacket(Command::UpdateResolution, {'x'})), false},
      {"empty body", {}, false},
      {"cut inside the constant", std::vector<char>(good.begin(), good.end() - 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AcceptHello(c.body.data(), c.body.size()), c.accepted);
  }
}

TEST(PipeErrorTest, ChannelErrorsHaveTheirOwnCategoryCodesAndTexts) {
  struct Case {
    PipeError error;
    int value;
    const char* text;
  };
  const Case cases[] = {
      {PipeError::kFrameTooLarge, 1, "16 MiB"},
      {PipeError::kZeroLengthFrame, 2, "zero-length frame"},
      {PipeError::kIoThreadEnded, 3, "I/O thread has ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // PipeError converts implicitly to std::error_code, which carries the ipc.pipe category.
    const std::error_code error = c.error;
    EXPECT_EQ(error.value(), c.value);
    EXPECT_STREQ(error.category().name(), "ipc.pipe");
    EXPECT_NE(error.message().find(c.text), std::string::npos) << error.message();
    // The same number under the system category is a different error, because the comparison
    // includes the category.
    EXPECT_NE(error, std::error_code(c.value, std::system_category()));
    EXPECT_TRUE(error == c.error);
  }
  // Distinct enumerators give distinct codes within the one category.
  EXPECT_NE(std::error_code(PipeError::kFrameTooLarge), std::error_code(PipeError::kZeroLengthFrame));
  EXPECT_NE(std::error_code(PipeError::kZeroLengthFrame), std::error_code(PipeError::kIoThreadEnded));
}

}  // namespace
}  // namespace ipc
