// Reading the player's log lines back in tests: the lines appended to a log file since a mark,
// each split into the base library's prefix fields and its message.
#ifndef KELVANE_TESTS_LOG_LINES_H_
#define KELVANE_TESTS_LOG_LINES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kelvane_test {

struct LogLine {
  std::string raw;       // the whole line, without its line break
  bool parsed = false;   // the prefix "[MMDD/HHMMSS.mmm:SEVERITY:file(line)] " was found
  std::string severity;  // INFO, WARNING, ERROR
  std::string file;      // the source file's base name, e.g. "kelvane_instance.cc"
  int line = 0;
  std::string message;   // what follows the prefix
};

LogLine ParseLogLine(const std::string& raw);

// The lines of a log file that appear after a mark (its size when the mark was taken). Lines are
// written a moment after they were logged: the mark and each reading first wait for the writers of
// the process that fills the file (this one, or another one: then until the file has stopped
// growing for 100 ms, 2 s at most).
class LogFile {
 public:
  enum class Writer { kThisProcess, kAnotherProcess };

  explicit LogFile(const std::wstring& path, Writer writer = Writer::kThisProcess) : path_(path), writer_(writer) {}

  // Remembers the file's current size; later reads return only what follows.
  void Mark();
  // The whole lines written after the mark.
  std::vector<LogLine> NewLines() const;

  const std::wstring& path() const { return path_; }

 private:
  // Waits for the lines logged so far.
  void WaitForWriters() const;

  std::wstring path_;
  Writer writer_;
  uint64_t mark_ = 0;
};

// The messages of the lines, in order.
std::vector<std::string> Messages(const std::vector<LogLine>& lines);

// True when the lines hold, in this order (others may stand between), a message beginning with
// each of `prefixes`. On false, *missing names the first prefix not found.
bool HasInOrder(const std::vector<LogLine>& lines, const std::vector<std::string>& prefixes,
                std::string* missing = nullptr);

// The number of lines whose message begins with `prefix`.
int CountWithPrefix(const std::vector<LogLine>& lines, const std::string& prefix);

// The first line whose message begins with `prefix`, or null.
const LogLine* FindWithPrefix(const std::vector<LogLine>& lines, const std::string& prefix);

// All lines as text, for failure messages.
std::string Dump(const std::vector<LogLine>& lines);

}  // namespace kelvane_test

#endif  // KELVANE_TESTS_LOG_LINES_H_
