/*
 * Converts bytes to and from hex text, and exchanges newline-terminated lines over a Windows pipe
 * handle with overlapped I/O. PipeLines closes the pipe on destruction and keeps one manual-reset
 * event per direction. Writes are serialized by write_mutex_, while ReadLine keeps unconsumed
 * bytes in buffer_ across calls.
 */
#include "wire.h"

#include <vector>

namespace standin {

std::string HexEncode(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Each byte becomes two lowercase digits, high nibble first, so 0x3a gives "3a".
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0x0f]);
  }
  return hex;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool HexDecode(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  // Decoding goes into a local string, so *bytes is unchanged when the length is odd or any digit
  // is invalid.
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexValue(hex[i]);
    int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>((high << 4) | low));
  }
  *bytes = std::move(out);
  return true;
}

PipeLines::PipeLines(HANDLE pipe)
    : pipe_(pipe),
      read_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      write_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

PipeLines::~PipeLines() {
  if (pipe_ != INVALID_HANDLE_VALUE && pipe_ != nullptr) CloseHandle(pipe_);
  if (read_event_) CloseHandle(read_event_);
  if (write_event_) CloseHandle(write_event_);
}

bool PipeLines::WriteLine(const std::string& line, DWORD timeout_ms) {
  std::string framed = line;
  framed.push_back('\n');
  std::lock_guard<std::mutex> lock(write_mutex_);
  size_t done = 0;
  while (done < framed.size()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = write_event_;
    // The event is manual-reset, so it is cleared before each WriteFile to keep an earlier
    // completion from satisfying this wait.
    ResetEvent(write_event_);
    DWORD written = 0;
    DWORD chunk = static_cast<DWORD>(framed.size() - done);
    if (!WriteFile(pipe_, framed.data() + done, chunk, &written, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      // On timeout the write is cancelled and then waited for, so the pipe no longer uses
      // overlapped or framed after the return.
      if (WaitForSingleObject(write_event_, timeout_ms) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_, &overlapped);
        GetOverlappedResult(pipe_, &overlapped, &written, TRUE);
        return false;
      }
      if (!GetOverlappedResult(pipe_, &overlapped, &written, FALSE)) return false;
    } else if (!GetOverlappedResult(pipe_, &overlapped, &written, TRUE)) {
      return false;
    }
    // A zero-byte completion would loop forever, so it fails; partial writes advance done and send
    // the rest.
    if (written == 0) return false;
    done += written;
  }
  return true;
}

PipeLines::ReadStatus PipeLines::ReadLine(HANDLE stop_event, std::string* line) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    // Bytes after the first newline stay in buffer_ for the next call; the newline itself is
    // dropped.
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line->assign(buffer_, 0, end);
      buffer_.erase(0, end + 1);
      return ReadStatus::kLine;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_;
    ResetEvent(read_event_);
    DWORD got = 0;
    if (!ReadFile(pipe_, chunk.data(), static_cast<DWORD>(chunk.size()), &got, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return ReadStatus::kBroken;
      HANDLE waits[2] = {read_event_, stop_event};
      // With a null stop_event the wait ends only when the read completes.
      DWORD count = stop_event ? 2 : 1;
      DWORD which = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
      // Any other wait result is reported as kStopped after the pending read is cancelled and
      // drained.
      if (which != WAIT_OBJECT_0) {
        CancelIoEx(pipe_, &overlapped);
        GetOverlappedResult(pipe_, &overlapped, &got, TRUE);
        return ReadStatus::kStopped;
      }
      if (!GetOverlappedResult(pipe_, &overlapped, &got, FALSE)) return ReadStatus::kBroken;
    } else if (!GetOverlappedResult(pipe_, &overlapped, &got, TRUE)) {
      return ReadStatus::kBroken;
    }
    if (got == 0) continue;
    buffer_.append(chunk.data(), got);
  }
}

}  // namespace standin
