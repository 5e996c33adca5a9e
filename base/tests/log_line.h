#ifndef BASE_TESTS_LOG_LINE_H_
#define BASE_TESTS_LOG_LINE_H_

#include <map>
#include <string>

namespace base_test {

// The parts of a log line's prefix "[MMDD/HHMMSS.mmm:SEVERITY:file(line)] ".
struct LogPrefix {
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  std::string severity;
  std::string file;
  int line = 0;
};

// Splits a line (without its newline) into prefix and message; false when the prefix is not
// exactly of the expected form.
bool SplitLogLine(const std::string& line, LogPrefix* prefix, std::string* message);

// Writes `lines` INFO lines from each of `threads` threads at once, through LOG. Each line is
// "tag=<tag> thread=<t> seq=<i> len=<n> " and n payload characters; n varies up to a few KiB, so
// that lines are longer than any stdio buffer.
void WriteTestLines(const std::string& tag, int threads, int lines);

// Checks a log file's content written by WriteTestLines: every line whole and well-formed, and for
// each (tag, thread) the sequence 0..lines-1 in order. Lines of other shapes are collected in
// `other` and not checked. Returns an empty string when all is well, else what is wrong.
std::string CheckTestLines(const std::string& content, const std::map<std::string, int>& threads_per_tag,
                           int lines, std::string* other = nullptr);

}  // namespace base_test

#endif  // BASE_TESTS_LOG_LINE_H_
