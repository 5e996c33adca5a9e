// libFuzzer target: every read kind of the JCE reader over arbitrary bytes, plus a writer round
// trip of whatever was read. Built with clang++ -fsanitize=fuzzer,address,undefined.
//
// The test run fuzzes for 20 seconds (ctest -R jce_fuzz_bounded). For a longer run (one hour),
// from a linux-preset build folder such as build/linux:
//   common/fuzz/jce_fuzz -max_total_time=3600 -rss_limit_mb=1024 -malloc_limit_mb=256 common/fuzz/corpus ../../common/fuzz/corpus
//
// Input layout: byte 0 holds one "required" flag per read kind (bits 0..5) and bit 6 picks the
// second pass's order; byte 1 is the first tag; byte 2 the step between tags; the rest is the
// record. Properties checked beside the sanitizers:
//   - only codec exceptions come out of a read;
//   - a read that throws leaves its destination unchanged;
//   - the position never moves backwards;
//   - values that were read, written again and read back, come back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/jce_field_reader.h"
#include "common/jce_field_writer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Values {
  bool has_char = false, has_int32 = false, has_int64 = false, has_string = false,
       has_bytes = false;
  int8_t c = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  double d = 0;
  std::string s;
  std::vector<char> b;
};

// Runs `read` and checks that a throwing read leaves `value` alone and that the position only
// grows. Returns true when the read returned normally.
template <typename T, typename Read>
bool Guarded(qov::JceFieldReader& reader, T& value, Read read) {
  const T before = value;
  const size_t position = reader.position();
  bool ok = true;
  try {
    read();
  } catch (const qov::JceException&) {
    ok = false;
    Check(before == value);
  }
  Check(reader.position() >= position);
  return ok;
}

bool SameDouble(double a, double b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

void ReadAll(const char* data, size_t size, uint8_t flags, uint8_t tag, uint8_t step,
             bool reverse_kinds, Values& out) {
  qov::JceFieldReader reader(data, size);
  auto next_tag = [&]() {
    const uint8_t t = tag;
    tag = static_cast<uint8_t>(tag + step);
    return t;
  };
  for (int k = 0; k < 6; ++k) {
    const int kind = reverse_kinds ? 5 - k : k;
    const bool required = (flags >> kind) & 1;
    const uint8_t t = next_tag();
    switch (kind) {
      case 0: {
        int8_t v = 0x55;
        const bool ok = Guarded(reader, v, [&] { reader.readChar(v, t, required); });
        if (ok && v != 0x55) { out.has_char = true; out.c = v; }
        break;
      }
      case 1: {
        int32_t v = 0x55555555;
        const bool ok = Guarded(reader, v, [&] { reader.readInt32(v, t, required); });
        if (ok && v != 0x55555555) { out.has_int32 = true; out.i32 = v; }
        break;
      }
      case 2: {
        int64_t v = 0x5555555555555555LL;
        const bool ok = Guarded(reader, v, [&] { reader.readInt64(v, t, required); });
        if (ok && v != 0x5555555555555555LL) { out.has_int64 = true; out.i64 = v; }
        break;
      }
      case 3: {
        const double sentinel = -0.0;
        double v = sentinel;
        const size_t position = reader.position();
        try {
          reader.readDouble(v, t, required);
        } catch (const qov::JceException&) {
          Check(SameDouble(v, sentinel));
        }
        Check(reader.position() >= position);
        out.d = v;
        break;
      }
      case 4: {
        std::string v = "\x01unset";
        const bool ok = Guarded(reader, v, [&] { reader.readString(v, t, required); });
        if (ok && v != "\x01unset") { out.has_string = true; out.s = v; }
        break;
      }
      case 5: {
        std::vector<char> v = {'\x01', 'u'};
        const bool ok = Guarded(reader, v, [&] { reader.readBytes(v, t, required); });
        if (ok && v != std::vector<char>{'\x01', 'u'}) {
          Check(v.size() <= size);  // never more bytes than the input holds
          out.has_bytes = true;
          out.b = v;
        }
        break;
      }
    }
  }
}

// Walks the record head by head through the public skip operations until they fail.
void WalkFields(const char* data, size_t size) {
  qov::JceFieldReader reader(data, size);
  for (;;) {
    const size_t position = reader.position();
    try {
      qov::JceHead head{};
      reader.readFieldHead(head);
      reader.skipField(head.type);
    } catch (const qov::JceException&) {
      return;
    }
    Check(reader.position() > position);
  }
}

// Writes what was read at fresh tags (one-byte and two-byte heads) and reads it back.
void RoundTrip(const Values& v) {
  qov::JceFieldWriter writer;
  if (v.has_char) writer.writeChar(v.c, 0);
  if (v.has_int32) writer.writeInt32(v.i32, 1);
  if (v.has_int64) writer.writeInt64(v.i64, 14);
  if (v.has_string) writer.writeString(v.s, 15);
  if (v.has_bytes) writer.writeBytes(v.b, 200);
  writer.writeInt16(static_cast<int16_t>(v.i32), 201);

  qov::JceFieldReader reader(writer.data(), writer.length());
  int8_t c = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  std::string s;
  std::vector<char> b;
  int32_t i16 = 0;
  reader.readChar(c, 0, v.has_char);
  reader.readInt32(i32, 1, v.has_int32);
  reader.readInt64(i64, 14, v.has_int64);
  reader.readString(s, 15, v.has_string);
  reader.readBytes(b, 200, v.has_bytes);
  reader.readInt32(i16, 201, true);
  Check(!v.has_char || c == v.c);
  Check(!v.has_int32 || i32 == v.i32);
  Check(!v.has_int64 || i64 == v.i64);
  Check(!v.has_string || s == v.s);
  Check(!v.has_bytes || b == v.b);
  Check(i16 == static_cast<int16_t>(v.i32));
  Check(reader.position() == writer.length());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = input[0];
  const uint8_t tag = input[1];
  const uint8_t step = input[2];
  // An exact-size heap copy, so that any read past the end is caught by the sanitizer.
  std::vector<char> record(input + 3, input + size);
  const char* data = record.empty() ? nullptr : record.data();

  Values values;
  ReadAll(data, record.size(), flags, tag, step, false, values);
  Values second;
  ReadAll(data, record.size(), static_cast<uint8_t>(~flags), 0, 1, (flags & 0x40) != 0, second);
  WalkFields(data, record.size());
  RoundTrip(values);
  RoundTrip(second);
  return 0;
}
