/*
 * Reads back log lines written after a mark and splits them into prefix fields and message.
 * LogFile waits for the file's writer, reads from the byte offset it recorded, and keeps only
 * complete lines. The free functions search or print the parsed lines.
 */
#include "kelvane/tests/log_lines.h"

#include <windows.h>

#include <chrono>
#include <regex>

#include "base/logging.h"
#include "testing/test_host/log_files.h"

namespace kelvane_test {

LogLine ParseLogLine(const std::string& raw) {
  // The whole line must match. The date and time groups are checked but not stored, and the file
  // group stops before "(" so the line number is captured separately.
  static const std::regex kPrefix(
      R"(^\[(\d{4})/(\d{6})\.(\d{3}):(INFO|WARNING|ERROR):([^()\]]+)\((\d+)\)\] (.*)$)");
  LogLine result;
  result.raw = raw;
  std::smatch match;
  if (std::regex_match(raw, match, kPrefix)) {
    result.parsed = true;
    result.severity = match[4];
    result.file = match[5];
    result.line = std::stoi(match[6]);
    result.message = match[7];
  } else {
    // An unparsed line keeps its whole text as the message, so the prefix searches still see it.
    result.message = raw;
  }
  return result;
}

namespace {

bool ReadFrom(const std::wstring& path, uint64_t offset, std::string* text) {
  text->clear();
  // Sharing read, write and delete lets the file open while another process is still writing to
  // it.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER position;
  position.QuadPart = static_cast<LONGLONG>(offset);
  ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
  char buffer[65536];
  DWORD got = 0;
  // Reading stops when ReadFile fails or returns 0 bytes at end of file. Only a failed open
  // returns false.
  while (::ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    text->append(buffer, got);
  }
  ::CloseHandle(file);
  return true;
}

}  // namespace

void LogFile::WaitForWriters() const {
  if (writer_ == Writer::kThisProcess)
    logging::FlushLogs(std::chrono::seconds(10));
  else
    test_host::WaitUntilFilesStopGrowing({path_});
}

// Waiting first counts lines already logged in the size, so they are not returned as new.
void LogFile::Mark() {
  WaitForWriters();
  mark_ = test_host::FileSize(path_);
}

std::vector<LogLine> LogFile::NewLines() const {
  WaitForWriters();
  std::string text;
  std::vector<LogLine> lines;
  // mark_ is never advanced here, so each call returns every line since the mark again. A file
  // that cannot be opened gives no lines.
  if (!ReadFrom(path_, mark_, &text)) return lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::string raw = text.substr(start, end - start);
    // Strips the carriage return from CRLF line ends.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    lines.push_back(ParseLogLine(raw));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Messages(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const LogLine& line : lines) messages.push_back(line.message);
  return messages;
}

bool HasInOrder(const std::vector<LogLine>& lines, const std::vector<std::string>& prefixes,
                std::string* missing) {
  size_t next = 0;
  for (const std::string& prefix : prefixes) {
    bool found = false;
    // next carries over between prefixes, so each match must come after the previous one, and one
    // line satisfies at most one prefix. An empty prefix list gives true.
    for (; next < lines.size(); ++next) {
      if (lines[next].message.compare(0, prefix.size(), prefix) == 0) {
        found = true;
        ++next;
        break;
      }
    }
    if (!found) {
      if (missing) *missing = prefix;
      return false;
    }
  }
  return true;
}

int CountWithPrefix(const std::vector<LogLine>& lines, const std::string& prefix) {
  int count = 0;
  for (const LogLine& line : lines) {
    // A message shorter than the prefix compares unequal.
    if (line.message.compare(0, prefix.size(), prefix) == 0) ++count;
  }
  return count;
}

const LogLine* FindWithPrefix(const std::vector<LogLine>& lines, const std::string& prefix) {
  for (const LogLine& line : lines) {
    // The pointer points into `lines` and is valid only while that vector lives and is unchanged.
    if (line.message.compare(0, prefix.size(), prefix) == 0) return &line;
  }
  return nullptr;
}

std::string Dump(const std::vector<LogLine>& lines) {
  std::string text;
  for (const LogLine& line : lines) text += "  " + line.raw + "\n";
  return text;
}

}  // namespace kelvane_test
