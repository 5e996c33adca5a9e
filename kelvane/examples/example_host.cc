// A small host for kelvane.exe, written the way a host application would write it: it owns the
// parent window, serves the pipe, launches the player with a launch record, shakes hands, sends
// every host command once and prints every packet the player sends, one line per packet.
//
//   kelvane_example_host <full path of kelvane.exe> [--timeout=<seconds>] [--show]
//
// Output lines (stdout, flushed after each):
//   hello done
//   sent <command>
//   event 2 text=<key:value#...>
//   event 3 fps=<n>
//   event 5 top=<n> left=<n> width=<n> height=<n>
//   event 9 value=<n>
//   event 11 value=<n>
//   event 13 event=<n>
//   event 14
//   event <command> payload=<hex>      (anything else)
//   all events
//   exit code <n>
//   error: <what went wrong>
//
// Exit status 0 only when every awaited event came and the player ended with code 0.
//
// Deliberately self-contained: its own JCE writer and reader, its own Base64, nothing but
// <windows.h> and the standard library, so that it shows what a host needs to know.

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------------------------
// Output

std::mutex g_out_mutex;

void PrintLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mutex);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintError(const std::string& what) { PrintLine("error: " + what); }

std::string Win32Error(const char* call) {
  return std::string(call) + " failed: " + std::to_string(GetLastError());
}

// ---------------------------------------------------------------------------------------------
// JCE

enum JceType : uint8_t {
  kChar = 0,
  kInt16 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kFloat = 4,
  kDouble = 5,
  kShortString = 6,
  kLongString = 7,
  kMap = 8,
  kList = 9,
  kStructOpen = 10,
  kStructClose = 11,
  kZero = 12,
  kBytes = 13,
};

// Writes bare top-level fields. Fields must be written in ascending tag order: a reader looks
// for tags in ascending order and does not find one that comes after a larger tag.
class JceWriter {
 public:
  void Int(uint8_t tag, int64_t v) {
    if (v == 0) {
      Head(tag, kZero);
    } else if (v >= INT8_MIN && v <= INT8_MAX) {
      Head(tag, kChar);
      BigEndian(static_cast<uint64_t>(v), 1);
    } else if (v >= INT16_MIN && v <= INT16_MAX) {
      Head(tag, kInt16);
      BigEndian(static_cast<uint64_t>(v), 2);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      Head(tag, kInt32);
      BigEndian(static_cast<uint64_t>(v), 4);
    } else {
      Head(tag, kInt64);
      BigEndian(static_cast<uint64_t>(v), 8);
    }
  }

  void Double(uint8_t tag, double v) {
    uint64_t bits = 0;
    static_assert(sizeof(bits) == sizeof(v), "IEEE-754 double expected");
    std::memcpy(&bits, &v, sizeof(bits));
    Head(tag, kDouble);
    BigEndian(bits, 8);
  }

  void String(uint8_t tag, const std::string& s) {
    if (s.size() < 256) {
      Head(tag, kShortString);
      out_.push_back(static_cast<uint8_t>(s.size()));
    } else {
      Head(tag, kLongString);
      BigEndian(static_cast<uint32_t>(s.size()), 4);
    }
    out_.insert(out_.end(), s.begin(), s.end());
  }

  void Bytes(uint8_t tag, const std::vector<uint8_t>& b) {
    Head(tag, kBytes);
    out_.push_back(0x00);  // element head: Char at tag 0
    Int(0, static_cast<int64_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }

  const std::vector<uint8_t>& data() const { return out_; }

 private:
  void Head(uint8_t tag, uint8_t type) {
    if (tag < 15) {
      out_.push_back(static_cast<uint8_t>((tag << 4) | type));
    } else {
      out_.push_back(static_cast<uint8_t>(0xF0 | type));
      out_.push_back(tag);
    }
  }

  void BigEndian(uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  std::vector<uint8_t> out_;
};

// Reads bare top-level fields by ascending tag, skipping the smaller tags it meets. A getter
// returns false when its tag is absent or holds a type it does not accept; after a refused type
// the reader stops, and every later getter returns false too (the caller keeps its defaults).
class JceReader {
 public:
  JceReader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

  bool Int32(uint8_t tag, int32_t* v) {
    int64_t wide = 0;
    if (!Int(tag, 4, &wide)) return false;
    *v = static_cast<int32_t>(wide);
    return true;
  }

  bool Int64(uint8_t tag, int64_t* v) { return Int(tag, 8, v); }

  bool Bytes(uint8_t tag, std::vector<uint8_t>* v) {
    uint8_t type = 0;
    if (!Find(tag, &type)) return false;
    if (type == kBytes) {
      uint8_t element_head = 0;
      int64_t length = 0;
      if (!Byte(&element_head) || element_head != 0x00 || !CountField(&length) ||
          static_cast<uint64_t>(length) > static_cast<uint64_t>(end_ - p_)) {
        return Fail();
      }
      v->assign(p_, p_ + length);
      p_ += length;
      return true;
    }
    if (type == kList) {  // also accepted in that place: a List of Char (or Zero) fields
      int64_t count = 0;
      if (!CountField(&count)) return Fail();
      v->clear();
      for (int64_t i = 0; i < count; ++i) {
        uint8_t element_tag = 0, element_type = 0;
        if (!ReadHead(&element_tag, &element_type) || element_tag != 0) return Fail();
        uint64_t byte = 0;
        if (element_type == kZero) {
          byte = 0;
        } else if (element_type == kChar) {
          if (!BigEndian(1, &byte)) return Fail();
        } else {
          return Fail();
        }
        v->push_back(static_cast<uint8_t>(byte));
      }
      return true;
    }
    return Fail();
  }

 private:
  // Reads an integer of at most `width` bytes at `tag`.
  bool Int(uint8_t tag, int width, int64_t* v) {
    uint8_t type = 0;
    if (!Find(tag, &type)) return false;
    return IntPayload(type, width, v) || Fail();
  }

  bool IntPayload(uint8_t type, int width, int64_t* v) {
    int bytes = 0;
    switch (type) {
      case kZero: *v = 0; return true;
      case kChar: bytes = 1; break;
      case kInt16: bytes = 2; break;
      case kInt32: bytes = 4; break;
      case kInt64: bytes = 8; break;
      default: return false;
    }
    if (bytes > width) return false;
    uint64_t raw = 0;
    if (!BigEndian(bytes, &raw)) return false;
    // Sign-extend from the form's width.
    int shift = 64 - 8 * bytes;
    *v = static_cast<int64_t>(raw << shift) >> shift;
    return true;
  }

  // A count or length: an integer field at tag 0, not negative.
  bool CountField(int64_t* count) {
    uint8_t tag = 0, type = 0;
    if (!ReadHead(&tag, &type) || tag != 0) return false;
    return IntPayload(type, 4, count) && *count >= 0;
  }

  // Positions the reader after the head of the field at `tag`, skipping smaller tags.
  bool Find(uint8_t tag, uint8_t* type) {
    while (!failed_ && p_ < end_) {
      const uint8_t* before = p_;
      uint8_t field_tag = 0, field_type = 0;
      if (!ReadHead(&field_tag, &field_type)) return Fail();
      if (field_tag == tag) {
        *type = field_type;
        return true;
      }
      if (field_tag > tag || field_type == kStructClose) {
        p_ = before;  // leave it for a later, larger tag
        return false;
      }
      if (!Skip(field_type, 0)) return Fail();
    }
    return false;
  }

  bool Skip(uint8_t type, int depth) {
    if (depth > 64) return false;
    uint64_t ignored = 0;
    switch (type) {
      case kChar: return BigEndian(1, &ignored);
      case kInt16: return BigEndian(2, &ignored);
      case kInt32:
      case kFloat: return BigEndian(4, &ignored);
      case kInt64:
      case kDouble: return BigEndian(8, &ignored);
      case kShortString: {
        uint64_t length = 0;
        return BigEndian(1, &length) && Advance(length);
      }
      case kLongString: {
        uint64_t length = 0;
        return BigEndian(4, &length) && length <= 104857600u && Advance(length);
      }
      case kZero: return true;
      case kBytes: {
        uint8_t element_head = 0;
        int64_t length = 0;
        return Byte(&element_head) && CountField(&length) && Advance(length);
      }
      case kList:
      case kMap: {
        int64_t count = 0;
        if (!CountField(&count)) return false;
        if (type == kMap) count *= 2;
        for (int64_t i = 0; i < count; ++i) {
          uint8_t t = 0, ty = 0;
          if (!ReadHead(&t, &ty) || !Skip(ty, depth + 1)) return false;
        }
        return true;
      }
      case kStructOpen:
        for (;;) {
          uint8_t t = 0, ty = 0;
          if (!ReadHead(&t, &ty)) return false;
          if (ty == kStructClose) return true;
          if (!Skip(ty, depth + 1)) return false;
        }
      default: return false;
    }
  }

  bool ReadHead(uint8_t* tag, uint8_t* type) {
    uint8_t first = 0;
    if (!Byte(&first)) return false;
    *type = first & 0x0F;
    *tag = first >> 4;
    if (*tag == 15) return Byte(tag);
    return true;
  }

  bool Byte(uint8_t* b) {
    if (p_ >= end_) return false;
    *b = *p_++;
    return true;
  }

  bool BigEndian(int bytes, uint64_t* v) {
    if (end_ - p_ < bytes) return false;
    *v = 0;
    for (int i = 0; i < bytes; ++i) *v = (*v << 8) | *p_++;
    return true;
  }

  bool Advance(uint64_t n) {
    if (n > static_cast<uint64_t>(end_ - p_)) return false;
    p_ += n;
    return true;
  }

  bool Fail() {
    failed_ = true;
    return false;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------------------------
// Base64, standard alphabet, padded

std::string Base64(const std::vector<uint8_t>& in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t n = uint32_t{in[i]} << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Protocol constants and what this host sends

constexpr int32_t kHandshakeCode = 0x4B564950;  // "KVIP"
constexpr uint32_t kMaxBody = 16u * 1024u * 1024u;

constexpr int32_t kCmdTsInfo = 2;
constexpr int32_t kCmdFps = 3;
constexpr int32_t kCmdUpdateResolution = 4;
constexpr int32_t kCmdVideoPosition = 5;
constexpr int32_t kCmdStartLive = 6;
constexpr int32_t kCmdEndLive = 7;
constexpr int32_t kCmdMicrophone = 8;
constexpr int32_t kCmdAudioData = 9;
constexpr int32_t kCmdBitrate = 10;
constexpr int32_t kCmdIFrame = 11;
constexpr int32_t kCmdPlayEvent = 13;
constexpr int32_t kCmdWindowCreated = 14;

// The events the host waits for. Command 14 is not among them: the player sends it only when the
// hello happens to be accepted before its window exists.
constexpr int32_t kAwaitedEvents[] = {kCmdTsInfo, kCmdFps,     kCmdVideoPosition,
                                      kCmdAudioData, kCmdIFrame, kCmdPlayEvent};

// Launch values. The ratio and bitrate at launch differ from the ones the commands send later,
// so that whoever watches the media library can tell the two calls apart.
constexpr int32_t kLaunchRatioMode = 1;
constexpr double kLaunchRatio = 1.5;
constexpr int32_t kLaunchBitrate = 8000;

constexpr int32_t kCommandRatioMode = 2;
constexpr double kCommandRatio = 1.75;
constexpr int32_t kCommandBitrate = 6000;
constexpr char kLiveName[] = "live-42";
constexpr int64_t kLiveId = 9001;

std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(4 + body.size());
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

std::vector<uint8_t> PacketFrame(int32_t command, const std::vector<uint8_t>& payload) {
  JceWriter w;
  w.Int(0, command);
  w.Bytes(1, payload);
  return Frame(w.data());
}

std::vector<uint8_t> LaunchRecord(HWND parent, const std::string& pipe_name) {
  JceWriter w;
  // Window handles are 32-bit values in 64-bit processes too; the player sign-extends the low
  // 32 bits, so write them the same way.
  w.Int(0, static_cast<int64_t>(static_cast<int32_t>(reinterpret_cast<uintptr_t>(parent))));
  w.Double(3, 1280.0);                     // width
  w.Double(4, 720.0);                      // height
  w.String(5, pipe_name);                  // pipe name
  w.Int(6, 123456789);                     // uid
  w.Int(7, INT64_C(1700000000123));        // session id
  w.String(8, "room-1001");                // room id
  w.Int(9, 1001);                          // app id
  w.Int(11, kLaunchRatioMode);             // video ratio mode
  w.Double(12, kLaunchRatio);              // video ratio
  w.String(13, "pc/1.0");                  // ua
  w.String(14, "g-100");                   // game id
  w.String(15, "pc");                      // game type
  w.Int(16, 0);                            // is debug
  w.Int(17, kLaunchBitrate);               // bitrate
  w.Int(22, 3);                            // game level
  w.Double(23, 1.0);                       // dpi scale: absent would mean a 0 x 0 window
  return w.data();
}

std::string DecodePacket(int32_t command, const std::vector<uint8_t>& payload) {
  std::string line = "event " + std::to_string(command);
  JceReader r(payload.data(), payload.size());
  switch (command) {
    case kCmdTsInfo: {
      std::string text;
      for (uint8_t c : payload) text += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
      return line + " text=" + text;
    }
    case kCmdFps: {
      int32_t fps = 0;
      r.Int32(0, &fps);
      return line + " fps=" + std::to_string(fps);
    }
    case kCmdVideoPosition: {
      int32_t top = 0, left = 0, width = 0, height = 0;
      r.Int32(0, &top) && r.Int32(1, &left) && r.Int32(2, &width) && r.Int32(3, &height);
      return line + " top=" + std::to_string(top) + " left=" + std::to_string(left) +
             " width=" + std::to_string(width) + " height=" + std::to_string(height);
    }
    case kCmdAudioData:
    case kCmdIFrame: {
      int64_t value = 0;
      r.Int64(0, &value);
      return line + " value=" + std::to_string(value);
    }
    case kCmdPlayEvent: {
      int32_t event = 0;
      r.Int32(0, &event);
      return line + " event=" + std::to_string(event);
    }
    case kCmdWindowCreated:
      return line;
    default: {
      static const char kHex[] = "0123456789ABCDEF";
      std::string hex;
      for (uint8_t b : payload) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
      }
      return line + " payload=" + hex;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Waiting while the window thread goes on pumping

void PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Waits for one of `handles` (returns its index), or until `timeout_ms` has passed (returns -1),
// dispatching this thread's messages meanwhile. The player creates and destroys its window in
// ours, and both wait for this thread.
int PumpingWait(const std::vector<HANDLE>& handles, DWORD timeout_ms) {
  const ULONGLONG start = GetTickCount64();
  const DWORD count = static_cast<DWORD>(handles.size());
  for (;;) {
    PumpMessages();
    DWORD left = INFINITE;
    if (timeout_ms != INFINITE) {
      ULONGLONG spent = GetTickCount64() - start;
      left = spent >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - spent);
    }
    DWORD r = MsgWaitForMultipleObjectsEx(count, handles.data(), left, QS_ALLINPUT,
                                          MWMO_INPUTAVAILABLE);
    if (r < WAIT_OBJECT_0 + count) return static_cast<int>(r - WAIT_OBJECT_0);
    if (r == WAIT_OBJECT_0 + count) continue;  // messages
    if (r == WAIT_TIMEOUT) return -1;
    PrintError(Win32Error("MsgWaitForMultipleObjectsEx"));
    return -1;
  }
}

// ---------------------------------------------------------------------------------------------
// The pipe session

// Overlapped I/O on the host's end: the reader thread keeps a read pending while the window thread
// writes commands. (On a handle opened for synchronous I/O the system would serialise the two, and
// a write would wait for the pending read.)
class Session {
 public:
  Session(HANDLE pipe, HANDLE process, DWORD player_pid)
      : pipe_(pipe), process_(process), player_pid_(player_pid) {
    hello_done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    all_events_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    reader_ended_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }

  ~Session() {
    if (reader_.joinable()) reader_.join();
    CloseHandle(hello_done_);
    CloseHandle(all_events_);
    CloseHandle(reader_ended_);
    CloseHandle(stop_);
  }

  void Start(DWORD connect_timeout_ms) {
    reader_ = std::thread([this, connect_timeout_ms] {
      Run(connect_timeout_ms);
      SetEvent(reader_ended_);
    });
  }

  // Asks the reader to give up its pending read and end. Called before the pipe is closed.
  void StopReader() { SetEvent(stop_); }
  void JoinReader() {
    if (reader_.joinable()) reader_.join();
  }

  // Writes one whole frame from the window thread, pumping while the write is pending.
  bool Write(const std::vector<uint8_t>& bytes) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool ok = WriteAll(bytes, &ov, /*pump=*/true);
    CloseHandle(ov.hEvent);
    return ok;
  }

  bool AllEventsSeen() const {
    for (int32_t c : kAwaitedEvents) {
      if (!seen_[c].load()) return false;
    }
    return true;
  }

  std::string MissingEvents() const {
    std::string missing;
    for (int32_t c : kAwaitedEvents) {
      if (!seen_[c].load()) missing += (missing.empty() ? "" : " ") + std::to_string(c);
    }
    return missing;
  }

  HANDLE hello_done() const { return hello_done_; }
  HANDLE all_events() const { return all_events_; }
  HANDLE reader_ended() const { return reader_ended_; }

 private:
  void Run(DWORD connect_timeout_ms) {
    OVERLAPPED ov = {};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (Connect(&ov, connect_timeout_ms) && Hello(&ov)) {
      PrintLine("hello done");
      SetEvent(hello_done_);
      ReadPackets(&ov);
    }
    CloseHandle(ov.hEvent);
  }

  bool Connect(OVERLAPPED* ov, DWORD timeout_ms) {
    if (ConnectNamedPipe(pipe_, ov)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;  // the player came first
    if (error != ERROR_IO_PENDING) {
      PrintError("ConnectNamedPipe failed: " + std::to_string(error));
      return false;
    }
    HANDLE handles[] = {ov->hEvent, process_, stop_};
    DWORD r = WaitForMultipleObjects(3, handles, FALSE, timeout_ms);
    if (r == WAIT_OBJECT_0) {
      DWORD ignored = 0;
      if (GetOverlappedResult(pipe_, ov, &ignored, FALSE)) return true;
      PrintError(Win32Error("ConnectNamedPipe"));
      return false;
    }
    CancelIoEx(pipe_, ov);
    DWORD ignored = 0;
    GetOverlappedResult(pipe_, ov, &ignored, TRUE);
    PrintError(r == WAIT_OBJECT_0 + 1 ? "the player exited before it connected"
                                      : "the player did not connect in time");
    return false;
  }

  bool Hello(OVERLAPPED* ov) {
    JceWriter w;
    // The process id is a DWORD; the player reads tag 0 as a 32-bit integer.
    w.Int(0, static_cast<int32_t>(GetCurrentProcessId()));
    w.Int(1, kHandshakeCode);
    if (!WriteAll(Frame(w.data()), ov, /*pump=*/false)) {
      PrintError("writing the hello failed");
      return false;
    }
    std::vector<uint8_t> body;
    if (!ReadFrame(ov, &body)) {
      PrintError("no hello from the player");
      return false;
    }
    JceReader r(body.data(), body.size());
    int32_t pid = 0, code = 0;
    bool has_pid = r.Int32(0, &pid);
    if (!r.Int32(1, &code) || code != kHandshakeCode) {
      PrintError("the player's hello holds no handshake code");
      return false;
    }
    if (has_pid && static_cast<DWORD>(pid) != player_pid_) {
      PrintError("the hello came from process " + std::to_string(static_cast<DWORD>(pid)) +
                 ", not from the player " + std::to_string(player_pid_));
      return false;
    }
    return true;
  }

  void ReadPackets(OVERLAPPED* ov) {
    std::vector<uint8_t> body;
    while (ReadFrame(ov, &body)) {
      JceReader r(body.data(), body.size());
      int32_t command = 0;
      std::vector<uint8_t> payload;
      if (!r.Int32(0, &command) || !r.Bytes(1, &payload)) {
        PrintError("a packet that does not decode");
        continue;
      }
      PrintLine(DecodePacket(command, payload));
      if (command >= 0 && command < kSeenSize) seen_[command].store(true);
      if (AllEventsSeen()) SetEvent(all_events_);
    }
  }

  // Reads one frame: the 4-byte little-endian length, then the body.
  bool ReadFrame(OVERLAPPED* ov, std::vector<uint8_t>* body) {
    uint8_t header[4];
    if (!ReadExact(header, sizeof(header), ov)) return false;
    uint32_t n = uint32_t{header[0]} | (uint32_t{header[1]} << 8) | (uint32_t{header[2]} << 16) |
                 (uint32_t{header[3]} << 24);
    if (n == 0 || n > kMaxBody) {
      PrintError("the player sent a frame of " + std::to_string(n) + " bytes");
      return false;
    }
    body->resize(n);
    return ReadExact(body->data(), n, ov);
  }

  // Fails when the pipe ends (the player exited or closed it) or when the reader is stopped.
  bool ReadExact(uint8_t* data, DWORD size, OVERLAPPED* ov) {
    DWORD done = 0;
    while (done < size) {
      ResetEvent(ov->hEvent);
      DWORD got = 0;
      if (!ReadFile(pipe_, data + done, size - done, &got, ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        HANDLE handles[] = {ov->hEvent, stop_};
        if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
          CancelIoEx(pipe_, ov);
          GetOverlappedResult(pipe_, ov, &got, TRUE);
          return false;
        }
        if (!GetOverlappedResult(pipe_, ov, &got, FALSE)) return false;
      }
      if (got == 0) return false;
      done += got;
    }
    return true;
  }

  bool WriteAll(const std::vector<uint8_t>& bytes, OVERLAPPED* ov, bool pump) {
    DWORD done = 0;
    const DWORD size = static_cast<DWORD>(bytes.size());
    while (done < size) {
      ResetEvent(ov->hEvent);
      DWORD put = 0;
      if (!WriteFile(pipe_, bytes.data() + done, size - done, &put, ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return false;
        if (pump) {
          if (PumpingWait({ov->hEvent}, 10000) != 0) {
            CancelIoEx(pipe_, ov);
            GetOverlappedResult(pipe_, ov, &put, TRUE);
            return false;
          }
        }
        if (!GetOverlappedResult(pipe_, ov, &put, TRUE)) return false;
      }
      done += put;
    }
    return true;
  }

  static constexpr int kSeenSize = 32;

  HANDLE pipe_;
  HANDLE process_;
  DWORD player_pid_;
  HANDLE hello_done_;
  HANDLE all_events_;
  HANDLE reader_ended_;
  HANDLE stop_;
  std::atomic<bool> seen_[kSeenSize] = {};
  std::thread reader_;
};

// ---------------------------------------------------------------------------------------------
// The host's window and the player's process

LRESULT CALLBACK HostWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Closing the window does not end the player (only the pipe does), and the player's window
  // lives inside this one: keep it until the game is over.
  if (message == WM_CLOSE) return 0;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

HWND CreateHostWindow(bool show) {
  WNDCLASSW wc = {};
  wc.lpfnWndProc = HostWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KelvaneExampleHost";
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  if (!RegisterClassW(&wc)) return nullptr;
  RECT rect = {0, 0, 1280, 720};
  AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"kelvane example host",
                              WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                              rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr,
                              wc.hInstance, nullptr);
  if (hwnd && show) ShowWindow(hwnd, SW_SHOWNORMAL);
  return hwnd;
}

std::wstring Widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, &w[0], n);
  w.resize(static_cast<size_t>(n - 1));
  return w;
}

// Starts the player with no standard input and NUL as standard output and error: the player logs
// every line to standard error, and nobody here would read a pipe.
bool LaunchPlayer(const std::string& exe, const std::string& arg, PROCESS_INFORMATION* pi) {
  // Only the NUL handle should reach the player: our own standard handles (possibly a pipe that a
  // parent reads) must not be inherited, or the player would hold them open.
  SetHandleInformation(GetStdHandle(STD_OUTPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(GetStdHandle(STD_ERROR_HANDLE), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(GetStdHandle(STD_INPUT_HANDLE), HANDLE_FLAG_INHERIT, 0);

  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) {
    PrintError(Win32Error("CreateFileW(NUL)"));
    return false;
  }
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = nul;
  si.hStdError = nul;

  std::wstring path = Widen(exe);
  std::wstring command_line = L"\"" + path + L"\" --arg=" + Widen(arg);
  BOOL ok = CreateProcessW(path.c_str(), &command_line[0], nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &si, pi);
  DWORD error = GetLastError();
  CloseHandle(nul);
  if (!ok) {
    SetLastError(error);
    PrintError(Win32Error("CreateProcessW"));
    return false;
  }
  return true;
}

void SendCommand(Session* session, int32_t command, const std::vector<uint8_t>& payload,
                 bool* ok) {
  if (!*ok) return;
  if (!session->Write(PacketFrame(command, payload))) {
    PrintError("sending command " + std::to_string(command) + " failed");
    *ok = false;
    return;
  }
  PrintLine("sent " + std::to_string(command));
}

bool SendCommands(Session* session) {
  bool ok = true;
  {
    JceWriter w;
    w.Int(0, kCommandRatioMode);
    w.Double(1, kCommandRatio);
    SendCommand(session, kCmdUpdateResolution, w.data(), &ok);
  }
  {
    JceWriter w;
    w.Int(1, kCommandBitrate);
    SendCommand(session, kCmdBitrate, w.data(), &ok);
  }
  {
    JceWriter w;
    w.String(0, kLiveName);
    w.Int(1, kLiveId);
    SendCommand(session, kCmdStartLive, w.data(), &ok);
  }
  {
    JceWriter w;
    w.Int(0, 1);
    SendCommand(session, kCmdMicrophone, w.data(), &ok);
  }
  {
    // Status 0 is written as Zero alone: the payload is the single byte 0C.
    JceWriter w;
    w.Int(0, 0);
    SendCommand(session, kCmdMicrophone, w.data(), &ok);
  }
  // The payload of 7 is not read, but an empty payload is dropped: give one byte.
  SendCommand(session, kCmdEndLive, {0x0C}, &ok);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe;
  DWORD timeout_ms = 60000;
  bool show = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--timeout=", 0) == 0) {
      timeout_ms = static_cast<DWORD>(std::strtoul(a.c_str() + 10, nullptr, 10) * 1000);
    } else if (a == "--show") {
      show = true;
    } else if (exe.empty()) {
      exe = a;
    }
  }
  if (exe.empty()) {
    std::fprintf(stderr, "usage: %s <full path of kelvane.exe> [--timeout=<seconds>] [--show]\n",
                 argv[0]);
    return 2;
  }

  // The parent window belongs to this thread, which pumps messages until the player has exited.
  HWND window = CreateHostWindow(show);
  if (!window) {
    PrintError(Win32Error("CreateWindowExW"));
    return 1;
  }

  // Serve the pipe before starting the player: it opens an existing pipe once and does not wait.
  std::string pipe_name = "kelvane-example-" + std::to_string(GetCurrentProcessId()) + "-" +
                          std::to_string(GetTickCount64());
  HANDLE pipe = CreateNamedPipeA(
      ("\\\\.\\pipe\\" + pipe_name).c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
      65536, 0, nullptr /* not inheritable: the player must not hold our end */);
  if (pipe == INVALID_HANDLE_VALUE) {
    PrintError(Win32Error("CreateNamedPipeA"));
    return 1;
  }

  PROCESS_INFORMATION pi = {};
  if (!LaunchPlayer(exe, Base64(LaunchRecord(window, pipe_name)), &pi)) {
    CloseHandle(pipe);
    return 1;
  }
  CloseHandle(pi.hThread);

  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  auto left = [deadline]() -> DWORD {
    ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  };

  bool all_events = false;
  {
    Session session(pipe, pi.hProcess, pi.dwProcessId);
    session.Start(timeout_ms);

    // 0: hello done; 1: the reader gave up (no connection or no hello); 2: the player exited.
    int r = PumpingWait({session.hello_done(), session.reader_ended(), pi.hProcess}, left());
    if (r == 0 && SendCommands(&session)) {
      r = PumpingWait({session.all_events(), session.reader_ended(), pi.hProcess}, left());
      if (r == 0) {
        all_events = true;
        PrintLine("all events");
      } else {
        PrintError(std::string(r == -1 ? "timed out" : "the session ended") +
                   " before these events came: " + session.MissingEvents());
      }
    } else if (r == -1) {
      PrintError("timed out before the hello");
    }

    // End the game by closing our end of the pipe, once the reader has let go of it.
    session.StopReader();
    PumpingWait({session.reader_ended()}, INFINITE);
    session.JoinReader();
    CloseHandle(pipe);
  }

  // The player destroys its window in ours before it exits: keep pumping. It may wait up to a
  // minute for its last log lines.
  if (PumpingWait({pi.hProcess}, 90000) != 0) {
    PrintError("the player did not exit; terminating it");
    TerminateProcess(pi.hProcess, 0xDEAD);
    WaitForSingleObject(pi.hProcess, 5000);
    CloseHandle(pi.hProcess);
    DestroyWindow(window);
    return 1;
  }
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  PrintLine("exit code " + std::to_string(static_cast<int32_t>(code)));
  DestroyWindow(window);
  return (code == 0 && all_events) ? 0 : 1;
}
