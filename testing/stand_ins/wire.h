// The control channel's transport, shared by the stand-in libraries and the test-side controller:
// newline-terminated JSON texts over a byte-mode named pipe opened for overlapped I/O, and the hex
// form in which byte texts travel inside those JSON texts (the texts a library receives are byte
// strings of no stated encoding; JSON strings must be UTF-8).
#ifndef TESTING_STAND_INS_WIRE_H_
#define TESTING_STAND_INS_WIRE_H_

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace standin {

// Environment variable through which a test hands the control pipe's name to the process that
// loads a stand-in. Absent: the stand-ins answer with their defaults and record nothing.
inline constexpr wchar_t kControlVariable[] = L"ORVO_STANDIN_CONTROL";
// Optional: how long (milliseconds) a stand-in waits for the controller's answer to one call.
inline constexpr wchar_t kTimeoutVariable[] = L"ORVO_STANDIN_TIMEOUT_MS";

std::string HexEncode(std::string_view bytes);
// False when `hex` is not an even-length run of hex digits.
bool HexDecode(std::string_view hex, std::string* bytes);

// One end of a control pipe. The handle must have been opened with FILE_FLAG_OVERLAPPED; it is
// closed by the destructor. WriteLine may be called from any number of threads at once; ReadLine
// from one thread only.
class PipeLines {
 public:
  enum class ReadStatus { kLine, kStopped, kBroken };

  explicit PipeLines(HANDLE pipe);
  ~PipeLines();
  PipeLines(const PipeLines&) = delete;
  PipeLines& operator=(const PipeLines&) = delete;

  // Writes `line` and a '\n' as one unit. False when the pipe is broken or the peer has not taken
  // the bytes within `timeout_ms`.
  bool WriteLine(const std::string& line, DWORD timeout_ms = 10000);

  // Waits for the next whole line (without its '\n'), until `stop_event` is signalled or the pipe
  // breaks. `stop_event` may be null.
  ReadStatus ReadLine(HANDLE stop_event, std::string* line);

  HANDLE handle() const { return pipe_; }

 private:
  HANDLE pipe_;
  HANDLE read_event_;
  HANDLE write_event_;
  std::mutex write_mutex_;
  std::string buffer_;
};

}  // namespace standin

#endif  // TESTING_STAND_INS_WIRE_H_
