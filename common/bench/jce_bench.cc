// The JCE codec beside protobuf and memcpy, on the codec's two typical records:
//   - the input packet of the input library: {tag 0: command 1000; tag 1: 32-byte payload},
//     39 bytes on the wire;
//   - a 24-field launch-parameter record (tags 0..23, ints and strings).
// Protobuf carries the same fields and values (jce_bench.proto, field number = tag + 1).
//
// Per record:
//   codec_encode          a fresh writer, the fields, the bytes copied out into a new vector:
//                         what the system's encoders do for every record they send
//   pb_SerializeAsString  a new string holding the message (allocates its result, like the above)
//   pb_SerializeToArray   into a buffer reused from one iteration to the next
//   codec_decode          a reader over the bytes, readFields into a record reused across iterations
//   pb_ParseFromArray     into a message reused across iterations
//   memcpy                the encoded size, into a reused buffer: the floor
// After the runs a table gives the codec's times over protobuf's and over memcpy's.
//
// Built with plain -O2 and no sanitizers (see CMakeLists.txt beside this file). Run:
//   build/linux/common/bench/jce_bench
// Google Benchmark flags apply; on a busy machine prefer
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// (the table then uses the median of the repetitions).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "jce_bench.pb.h"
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
  bool operator==(const Packet& o) const { return command == o.command && payload == o.payload; }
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
  // Back to the defaults in place: strings keep their storage, as a reused protobuf message's do.
  void resetFields() {
    parent_window = uid = session_id = 0;
    spare_1 = spare_2 = width = height = app_id = spare_10 = video_ratio_mode = video_ratio = 0;
    is_debug = bitrate = spare_19 = game_level = dpi_scale = 0;
    for (std::string* s : {&pipe_name, &room_id, &ua, &game_id, &game_type, &spare_18, &spare_20,
                           &spare_21}) {
      s->clear();
    }
  }
  bool operator==(const LaunchParams& o) const {
    return parent_window == o.parent_window && spare_1 == o.spare_1 && spare_2 == o.spare_2 &&
           width == o.width && height == o.height && pipe_name == o.pipe_name && uid == o.uid &&
           session_id == o.session_id && room_id == o.room_id && app_id == o.app_id &&
           spare_10 == o.spare_10 && video_ratio_mode == o.video_ratio_mode &&
           video_ratio == o.video_ratio && ua == o.ua && game_id == o.game_id &&
           game_type == o.game_type && is_debug == o.is_debug && bitrate == o.bitrate &&
           spare_18 == o.spare_18 && spare_19 == o.spare_19 && spare_20 == o.spare_20 &&
           spare_21 == o.spare_21 && game_level == o.game_level && dpi_scale == o.dpi_scale;
  }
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

jce_bench::Packet ToProto(const Packet& p) {
  jce_bench::Packet m;
  m.set_command(p.command);
  m.set_payload(p.payload.data(), p.payload.size());
  return m;
}

void FromProto(const jce_bench::Packet& m, Packet& p) {
  p.command = m.command();
  p.payload.assign(m.payload().begin(), m.payload().end());
}

jce_bench::LaunchParams ToProto(const LaunchParams& c) {
  jce_bench::LaunchParams m;
  m.set_parent_window(c.parent_window);
  m.set_spare_1(c.spare_1);
  m.set_spare_2(c.spare_2);
  m.set_width(c.width);
  m.set_height(c.height);
  m.set_pipe_name(c.pipe_name);
  m.set_uid(c.uid);
  m.set_session_id(c.session_id);
  m.set_room_id(c.room_id);
  m.set_app_id(c.app_id);
  m.set_spare_10(c.spare_10);
  m.set_video_ratio_mode(c.video_ratio_mode);
  m.set_video_ratio(c.video_ratio);
  m.set_ua(c.ua);
  m.set_game_id(c.game_id);
  m.set_game_type(c.game_type);
  m.set_is_debug(c.is_debug);
  m.set_bitrate(c.bitrate);
  m.set_spare_18(c.spare_18);
  m.set_spare_19(c.spare_19);
  m.set_spare_20(c.spare_20);
  m.set_spare_21(c.spare_21);
  m.set_game_level(c.game_level);
  m.set_dpi_scale(c.dpi_scale);
  return m;
}

void FromProto(const jce_bench::LaunchParams& m, LaunchParams& c) {
  c.parent_window = m.parent_window();
  c.spare_1 = m.spare_1();
  c.spare_2 = m.spare_2();
  c.width = m.width();
  c.height = m.height();
  c.pipe_name = m.pipe_name();
  c.uid = m.uid();
  c.session_id = m.session_id();
  c.room_id = m.room_id();
  c.app_id = m.app_id();
  c.spare_10 = m.spare_10();
  c.video_ratio_mode = m.video_ratio_mode();
  c.video_ratio = m.video_ratio();
  c.ua = m.ua();
  c.game_id = m.game_id();
  c.game_type = m.game_type();
  c.is_debug = m.is_debug();
  c.bitrate = m.bitrate();
  c.spare_18 = m.spare_18();
  c.spare_19 = m.spare_19();
  c.spare_20 = m.spare_20();
  c.spare_21 = m.spare_21();
  c.game_level = m.game_level();
  c.dpi_scale = m.dpi_scale();
}

// As the system's encoders do it: a fresh writer, the fields, the bytes copied out.
template <typename T>
std::vector<char> Encode(const T& record) {
  qov::JceFieldWriter writer;
  record.writeFields(writer);
  return std::vector<char>(writer.data(), writer.data() + writer.length());
}

void Label(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(std::to_string(size) + " bytes");
}

// Both codecs must carry the same values, or the comparison means nothing.
template <typename T, typename M>
void CheckSameRecord(const T& record, const char* name) {
  const std::vector<char> bytes = Encode(record);
  T decoded;
  qov::JceFieldReader reader(bytes.data(), bytes.size());
  decoded.readFields(reader);
  const M message = ToProto(record);
  M parsed;
  T from_proto;
  if (!parsed.ParseFromString(message.SerializeAsString())) std::abort();
  FromProto(parsed, from_proto);
  if (!(decoded == record) || !(from_proto == record) || reader.position() != bytes.size()) {
    std::fprintf(stderr, "%s: the codec and protobuf do not carry the same values\n", name);
    std::exit(1);
  }
}

template <typename T, typename M>
void RegisterRecord(const char* name, const T& record) {
  CheckSameRecord<T, M>(record, name);
  const std::string prefix = std::string(name) + "/";
  auto add = [&](const char* what, auto fn) {
    benchmark::RegisterBenchmark((prefix + what).c_str(), fn)->Unit(benchmark::kNanosecond);
  };

  add("codec_encode", [record](benchmark::State& state) {
    const size_t size = Encode(record).size();
    for (auto _ : state) {
      std::vector<char> bytes = Encode(record);
      benchmark::DoNotOptimize(bytes.data());
    }
    Label(state, size);
  });
  add("pb_SerializeAsString", [record](benchmark::State& state) {
    const M message = ToProto(record);
    const size_t size = message.ByteSizeLong();
    for (auto _ : state) {
      std::string bytes = message.SerializeAsString();
      benchmark::DoNotOptimize(bytes.data());
    }
    Label(state, size);
  });
  add("pb_SerializeToArray", [record](benchmark::State& state) {
    const M message = ToProto(record);
    const size_t size = message.ByteSizeLong();
    std::vector<char> buffer(size);
    for (auto _ : state) {
      if (!message.SerializeToArray(buffer.data(), static_cast<int>(buffer.size()))) std::abort();
      benchmark::ClobberMemory();
    }
    Label(state, size);
  });
  add("codec_decode", [record](benchmark::State& state) {
    const std::vector<char> bytes = Encode(record);
    T decoded;
    for (auto _ : state) {
      qov::JceFieldReader reader(bytes.data(), bytes.size());
      decoded.readFields(reader);
      benchmark::DoNotOptimize(&decoded);
      benchmark::ClobberMemory();
    }
    Label(state, bytes.size());
  });
  add("pb_ParseFromArray", [record](benchmark::State& state) {
    const M message = ToProto(record);
    const std::string bytes = message.SerializeAsString();
    M decoded;
    for (auto _ : state) {
      if (!decoded.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) std::abort();
      benchmark::DoNotOptimize(&decoded);
      benchmark::ClobberMemory();
    }
    Label(state, bytes.size());
  });
  add("memcpy", [record](benchmark::State& state) {
    const std::vector<char> bytes = Encode(record);
    std::vector<char> copy(bytes.size());
    for (auto _ : state) {
      benchmark::DoNotOptimize(bytes.data());
      std::memcpy(copy.data(), bytes.data(), bytes.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
    Label(state, bytes.size());
  });
}

// The console output as usual, and each benchmark's CPU time per iteration kept for the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own console reporter does.
  RatioReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const double ns = run.GetAdjustedCPUTime() * NanosecondsPer(run.time_unit);
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) {
        times_[name].push_back(ns);
      } else if (run.aggregate_name == "median") {
        medians_[name] = ns;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The median of the repetitions of one benchmark (a lone run is its own median); 0 when absent.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    if (it != times_.end()) {
      std::vector<double> t = it->second;
      std::sort(t.begin(), t.end());
      const size_t n = t.size();
      return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
    }
    auto m = medians_.find(name);
    return m != medians_.end() ? m->second : 0.0;
  }

 private:
  static double NanosecondsPer(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond: return 1.0;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    return 1.0;
  }

  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, double> medians_;
};

// codec / reference, with the mark the codec should meet (codec at most `mark` x reference).
void PrintRatio(const RatioReporter& reporter, const std::string& record, const char* codec,
                const char* reference, double mark) {
  const double a = reporter.Time(record + "/" + codec);
  const double b = reporter.Time(record + "/" + reference);
  if (a <= 0 || b <= 0) return;
  const double ratio = a / b;
  std::printf("%-13s %-13s %8.1f ns / %-21s %8.1f ns = %6.2fx", record.c_str(), codec, a, reference,
              b, ratio);
  if (mark > 0) std::printf("   (mark <= %.0fx: %s)", mark, ratio <= mark ? "met" : "NOT MET");
  std::printf("\n");
}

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
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("sanitizers", kSanitizers);
  benchmark::AddCustomContext("protobuf",
                              google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION));

  RegisterRecord<Packet, jce_bench::Packet>("Packet", SamplePacket());
  RegisterRecord<LaunchParams, jce_bench::LaunchParams>("LaunchParams", SampleLaunchParams());

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nCPU time per record, codec over reference (median of the repetitions):\n");
  for (const char* record : {"Packet", "LaunchParams"}) {
    PrintRatio(reporter, record, "codec_encode", "pb_SerializeAsString", 1);
    PrintRatio(reporter, record, "codec_encode", "pb_SerializeToArray", 2);
    PrintRatio(reporter, record, "codec_encode", "memcpy", 0);
    PrintRatio(reporter, record, "codec_decode", "pb_ParseFromArray", 1);
    PrintRatio(reporter, record, "codec_decode", "memcpy", 0);
  }
  benchmark::Shutdown();
  google::protobuf::ShutdownProtobufLibrary();
  return 0;
}
