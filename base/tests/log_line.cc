/*
 * Writes and checks test log lines whose payload is computed from thread and sequence number
 * alone, so the checker needs no record from the writer. WriteTestLines logs from several threads
 * at once; CheckTestLines parses each line's prefix with SplitLogLine, recomputes the payload and
 * tracks the next sequence number per tag and thread, catching cut, mixed, reordered or missing
 * lines.
 */
#include "base/tests/log_line.h"

#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"

namespace base_test {

namespace {

// Between 0 and 2999 characters; thread 1, seq 2 gives (1994 + 131) % 3000 = 2125.
size_t PayloadLength(int thread, int seq) {
  return static_cast<size_t>((seq * 997 + thread * 131) % 3000);
}

// Thread 1, seq 2 gives 'a' + 9, that is 'j'; consecutive lines of one thread use different
// characters.
char PayloadChar(int thread, int seq) {
  return static_cast<char>('a' + (thread * 7 + seq) % 26);
}

}  // namespace

bool SplitLogLine(const std::string& line, LogPrefix* prefix, std::string* message) {
  // The regular expression sees only the prefix: long messages would exhaust its recursion.
  const size_t end = line.find("] ");
  if (end == std::string::npos)
    return false;
  // Compiled once; the file name may hold no path separator, colon, parenthesis, bracket or space,
  // and the match must cover the head through its trailing space.
  static const std::regex pattern(
      R"(^\[(\d\d)(\d\d)/(\d\d)(\d\d)(\d\d)\.(\d\d\d):(INFO|WARNING|ERROR):([^\\/:()\[\] ]+)\((\d+)\)\] $)");
  const std::string head = line.substr(0, end + 2);
  std::smatch parts;
  if (!std::regex_match(head, parts, pattern))
    return false;
  prefix->month = std::stoi(parts[1].str());
  prefix->day = std::stoi(parts[2].str());
  prefix->hour = std::stoi(parts[3].str());
  prefix->minute = std::stoi(parts[4].str());
  prefix->second = std::stoi(parts[5].str());
  prefix->millisecond = std::stoi(parts[6].str());
  prefix->severity = parts[7].str();
  prefix->file = parts[8].str();
  prefix->line = std::stoi(parts[9].str());
  *message = line.substr(end + 2);
  return true;
}

void WriteTestLines(const std::string& tag, int threads, int lines) {
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // tag is captured by reference, which holds because every worker is joined before the function
    // returns.
    workers.emplace_back([&tag, t, lines] {
      for (int i = 0; i < lines; ++i) {
        const size_t length = PayloadLength(t, i);
        LOG(INFO) << "tag=" << tag << " thread=" << t << " seq=" << i << " len=" << length << ' '
                  << std::string(length, PayloadChar(t, i));
      }
    });
  }
  for (std::thread& worker : workers)
    worker.join();
}

std::string CheckTestLines(const std::string& content, const std::map<std::string, int>& threads_per_tag, int lines,
                           std::string* other) {
  // A last line without its newline was cut; empty content passes.
  if (!content.empty() && content.back() != '\n')
    return "the file does not end with a newline";
  // Next sequence number due for each (tag, thread); operator[] starts an unseen pair at 0.
  std::map<std::pair<std::string, int>, int> next_seq;
  std::istringstream in(content);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = "line " + std::to_string(number) + " (" + line.substr(0, 100) + "...): ";
    if (line.find("tag=") == std::string::npos) {
      if (other)
        *other += line + "\n";
      continue;
    }
    LogPrefix prefix;
    std::string text;
    if (!SplitLogLine(line, &prefix, &text) || text.compare(0, 4, "tag=") != 0)
      return where + "no whole prefix before the message";

    std::istringstream fields(text);
    std::string tag_field, thread_field, seq_field, length_field, payload;
    fields >> tag_field >> thread_field >> seq_field >> length_field;
    // The rest after len= must start with the separating space; once that is dropped, an empty
    // payload is valid when the computed length is 0.
    std::getline(fields, payload);
    if (thread_field.compare(0, 7, "thread=") != 0 || seq_field.compare(0, 4, "seq=") != 0 ||
        length_field.compare(0, 4, "len=") != 0 || payload.empty() || payload[0] != ' ') {
      return where + "mixed or cut";
    }
    const std::string tag = tag_field.substr(4);
    const int thread = std::stoi(thread_field.substr(7));
    const int seq = std::stoi(seq_field.substr(4));
    const size_t length = std::stoul(length_field.substr(4));
    payload.erase(0, 1);
    if (length != PayloadLength(thread, seq) || payload != std::string(length, PayloadChar(thread, seq)))
      return where + "damaged payload";
    int& expected = next_seq[{tag, thread}];
    if (seq != expected)
      return where + "seq " + std::to_string(seq) + " where " + std::to_string(expected) + " was due";
    ++expected;
  }
  // Only listed tags are counted: each of their threads 0..n-1 must have reached exactly `lines`,
  // while unlisted tags were still checked for order and payload above.
  for (const auto& entry : threads_per_tag) {
    for (int t = 0; t < entry.second; ++t) {
      const auto found = next_seq.find({entry.first, t});
      const int got = found == next_seq.end() ? 0 : found->second;
      if (got != lines)
        return entry.first + " thread " + std::to_string(t) + " wrote " + std::to_string(got) + " of " +
               std::to_string(lines) + " lines";
    }
  }
  return std::string();
}

}  // namespace base_test
