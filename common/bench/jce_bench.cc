// Cost of encoding and decoding the codec's two typical records, beside a memcpy of the same
// bytes:
//   - the input packet of the input library: {tag 0: command 1000; tag 1: 32-byte payload},
//     39 bytes on the wire;
//   - a 24-field launch-parameter record (tags 0..23, ints and strings).
// Run: build/<folder>/common/bench/jce_bench  (Google Benchmark flags apply, e.g.
// --benchmark_repetitions=5). Figures are ns per whole record.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/jce_field_reader.h"
#include "common/jce_field_writer.h"

namespace {

struct Packet {
  int32_t command = 0;
  std::vector<char> payload;

  void writeFields(qov::JceFieldWriter& w) const {
    w.writeInt32(command, 0);
    w.writeBytes(payload, 1);
  }
  void readFields(qov::JceFieldReader& r) {
    resetFields();
    r.readInt32(command, 0, false);
    r.readBytes(payload, 1, false);
  }
  void resetFields() {
    command = 0;
    payload.clear();
  }
};

// Shaped like the launch parameters: handles and ids, sizes, names and text, flags. The
// floating-point fields of the real record are ints here (the writer has no floating-point form).
struct LaunchParams {
  int64_t parent_window = 0;
  int32_t spare_1 = 0;
  int32_t spare_2 = 0;
  int32_t width = 0;
  int32_t height = 0;
  std::string pipe_name;
  int64_t uid = 0;
  int64_t session_id = 0;
  std::string room_id;
  int32_t app_id = 0;
  int32_t spare_10 = 0;
  int32_t video_ratio_mode = 0;
  int32_t video_ratio = 0;
  std::string ua;
  std::string game_id;
  std::string game_type;
  int32_t is_debug = 0;
  int32_t bitrate = 0;
  std::string spare_18;
  int32_t spare_19 = 0;
  std::string spare_20;
  std::string spare_21;
  int32_t game_level = 0;
  int32_t dpi_scale = 0;

  void writeFields(qov::JceFieldWriter& w) const {
    w.writeInt64(parent_window, 0);
    w.writeInt32(spare_1, 1);
    w.writeInt32(spare_2, 2);
    w.writeInt32(width, 3);
    w.writeInt32(height, 4);
    w.writeString(pipe_name, 5);
    w.writeInt64(uid, 6);
    w.writeInt64(session_id, 7);
    w.writeString(room_id, 8);
    w.writeInt32(app_id, 9);
    w.writeInt32(spare_10, 10);
    w.writeInt32(video_ratio_mode, 11);
    w.writeInt32(video_ratio, 12);
    w.writeString(ua, 13);
    w.writeString(game_id, 14);
    w.writeString(game_type, 15);
    w.writeInt32(is_debug, 16);
    w.writeInt32(bitrate, 17);
    w.writeString(spare_18, 18);
    w.writeInt32(spare_19, 19);
    w.writeString(spare_20, 20);
    w.writeString(spare_21, 21);
    w.writeInt32(game_level, 22);
    w.writeInt32(dpi_scale, 23);
  }
  void readFields(qov::JceFieldReader& r) {
    resetFields();
    r.readInt64(parent_window, 0, false);
    r.readInt32(spare_1, 1, false);
    r.readInt32(spare_2, 2, false);
    r.readInt32(width, 3, false);
    r.readInt32(height, 4, false);
    r.readString(pipe_name, 5, false);
    r.readInt64(uid, 6, false);
    r.readInt64(session_id, 7, false);
    r.readString(room_id, 8, false);
    r.readInt32(app_id, 9, false);
    r.readInt32(spare_10, 10, false);
    r.readInt32(video_ratio_mode, 11, false);
    r.readInt32(video_ratio, 12, false);
    r.readString(ua, 13, false);
    r.readString(game_id, 14, false);
    r.readString(game_type, 15, false);
    r.readInt32(is_debug, 16, false);
    r.readInt32(bitrate, 17, false);
    r.readString(spare_18, 18, false);
    r.readInt32(spare_19, 19, false);
    r.readString(spare_20, 20, false);
    r.readString(spare_21, 21, false);
    r.readInt32(game_level, 22, false);
    r.readInt32(dpi_scale, 23, false);
  }
  void resetFields() { *this = LaunchParams(); }
};

Packet SamplePacket() {
  Packet p;
  p.command = 1000;
  p.payload.resize(32);
  for (size_t i = 0; i < p.payload.size(); ++i) p.payload[i] = static_cast<char>(i * 7);
  return p;
}

LaunchParams SampleLaunchParams() {
  LaunchParams c;
  c.parent_window = 0x000A0B1C;
  c.width = 1280;
  c.height = 720;
  c.pipe_name = "\\\\.\\pipe\\kelvane_3f2a9c61";
  c.uid = 8800123456789LL;
  c.session_id = 1700000000123LL;
  c.room_id = "room-5b1e-77a0-c3d2";
  c.app_id = 10023;
  c.video_ratio_mode = 1;
  c.video_ratio = 2;
  c.ua = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) CloudPlay/3.2.1";
  c.game_id = "g-000451";
  c.game_type = "pc";
  c.is_debug = 0;
  c.bitrate = 8000;
  c.game_level = 3;
  c.dpi_scale = 1;
  return c;
}

template <typename T>
std::vector<char> Encode(const T& record) {
  qov::JceFieldWriter writer;
  record.writeFields(writer);
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

// Encoding as the encoders do it: a fresh writer, the fields, the bytes copied out.
template <typename T>
void EncodeRecord(benchmark::State& state, const T& record) {
  const size_t size = Encode(record).size();
  for (auto _ : state) {
    std::vector<char> bytes = Encode(record);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(std::to_string(size) + " bytes");
}

// Decoding as the decoders do it: a reader over the bytes, a default record, readFields.
template <typename T>
void DecodeRecord(benchmark::State& state, const T& record) {
  const std::vector<char> bytes = Encode(record);
  for (auto _ : state) {
    T decoded;
    qov::JceFieldReader reader(bytes.data(), bytes.size());
    decoded.readFields(reader);
    benchmark::DoNotOptimize(&decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

// The floor: copying the same bytes into a new vector.
template <typename T>
void CopyBytes(benchmark::State& state, const T& record) {
  const std::vector<char> bytes = Encode(record);
  for (auto _ : state) {
    std::vector<char> copy(bytes.size());
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(std::to_string(bytes.size()) + " bytes");
}

void BM_Packet_Encode(benchmark::State& state) { EncodeRecord(state, SamplePacket()); }
void BM_Packet_Decode(benchmark::State& state) { DecodeRecord(state, SamplePacket()); }
void BM_Packet_Memcpy(benchmark::State& state) { CopyBytes(state, SamplePacket()); }
void BM_LaunchParams_Encode(benchmark::State& state) { EncodeRecord(state, SampleLaunchParams()); }
void BM_LaunchParams_Decode(benchmark::State& state) { DecodeRecord(state, SampleLaunchParams()); }
void BM_LaunchParams_Memcpy(benchmark::State& state) { CopyBytes(state, SampleLaunchParams()); }

BENCHMARK(BM_Packet_Encode);
BENCHMARK(BM_Packet_Decode);
BENCHMARK(BM_Packet_Memcpy);
BENCHMARK(BM_LaunchParams_Encode);
BENCHMARK(BM_LaunchParams_Decode);
BENCHMARK(BM_LaunchParams_Memcpy);

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSanitizers = "ASan on: figures are inflated";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr const char* kSanitizers = "ASan on: figures are inflated";
#else
constexpr const char* kSanitizers = "off";
#endif
#else
constexpr const char* kSanitizers = "off";
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("sanitizers", kSanitizers);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
