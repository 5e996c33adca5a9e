// Lines leave LOG at once and are written by writers of their own: what happens when a destination
// is blocked (a standard error pipe that nobody reads, a file lock that another process holds),
// when lines are too long, and when a program or a DLL ends while lines still wait.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/tests/log_line.h"
#include "base/tests/test_util.h"
#include "testing/test_host/child_process.h"
#include "testing/test_host/log_files.h"

namespace {

using std::chrono::seconds;

constexpr auto kChildWait = seconds(60);

// A manual-reset event with a name unique to this process, for the helper to wait on.
class NamedEvent {
 public:
  explicit NamedEvent(const std::wstring& what)
      : name_(L"base-tests-" + what + L"-" + std::to_wstring(::GetCurrentProcessId())),
        event_(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str())) {}
  ~NamedEvent() { ::CloseHandle(event_); }
  const std::wstring& name() const { return name_; }
  void Set() { ::SetEvent(event_); }

 private:
  std::wstring name_;
  HANDLE event_;
};

std::wstring Quoted(const std::wstring& text) {
  return L"\"" + text + L"\"";
}

// The lines of `text` that are not test lines of base_test::WriteTestLines.
std::vector<std::string> OtherLines(const std::string& text) {
  std::vector<std::string> other;
  for (const std::string& line : base_test::SplitLines(text)) {
    if (line.find("] tag=") == std::string::npos) other.push_back(line);
  }
  return other;
}

// The message of a drop notice, or an empty string.
std::string DropNotice(const std::string& line) {
  base_test::LogPrefix prefix;
  std::string message;
  if (!base_test::SplitLogLine(line, &prefix, &message) || prefix.severity != "WARNING" ||
      prefix.file != "logging.cc" || message.compare(0, 24, "log lines dropped here: ") != 0) {
    return std::string();
  }
  return message;
}

std::string NoticeOf(uint64_t dropped) {
  return "log lines dropped here: " + std::to_string(dropped) + " (the destination was blocked or too slow)";
}

// Checks the test lines (tag "dll", one thread) of a DLL whose process ended while they were being
// written: each whole and in order, allowing for the one line that a writer was in the middle of
// when the process ended. Wine lets the threads of an ending process run on for a while after
// they count as ended, so that line may be missing or there twice (the second time possibly last).
std::string CheckLinesOfAnEndedProcess(const std::string& text, int lines) {
  std::vector<int> order;
  std::vector<int> count(static_cast<size_t>(lines), 0);
  for (const std::string& line : base_test::SplitLines(text)) {
    base_test::LogPrefix prefix;
    std::string message;
    const std::string head = "tag=dll thread=0 seq=";
    if (!base_test::SplitLogLine(line, &prefix, &message) || message.compare(0, head.size(), head) != 0)
      return "not a test line: " + line.substr(0, 100);
    const int seq = std::stoi(message.substr(head.size()));
    const size_t length_at = message.find(" len=");
    const size_t payload_at = message.find(' ', length_at + 1);
    if (seq < 0 || seq >= lines || length_at == std::string::npos || payload_at == std::string::npos ||
        message.size() - payload_at - 1 != std::stoul(message.substr(length_at + 5))) {
      return "damaged: " + line.substr(0, 100);
    }
    if (++count[static_cast<size_t>(seq)] == 1) order.push_back(seq);
  }
  const int missing = static_cast<int>(std::count(count.begin(), count.end(), 0));
  const int twice = static_cast<int>(std::count(count.begin(), count.end(), 2));
  if (missing > 1 || twice > 1 || missing + twice > 1 || std::count_if(count.begin(), count.end(), [](int n) { return n > 2; }))
    return std::to_string(missing) + " lines missing, " + std::to_string(twice) + " twice";
  if (!std::is_sorted(order.begin(), order.end())) return "out of order";
  return std::string();
}

class LogWritersTest : public testing::Test {
 protected:
  void TearDown() override { base_test::LogOnlyToTheDebugger(); }

  static std::wstring Helper() { return base_test::BesideExe(L"base_test_helper.exe"); }

  base_test::ScopedTempDir temp_;
};

// ---- Lines of any length -------------------------------------------------------------------------

TEST_F(LogWritersTest, LongLinesAreCutAtTheLimitAndMarked) {
  const std::wstring file = temp_.Join(L"long.log");
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  settings.log_file_path = file.c_str();
  ASSERT_TRUE(logging::InitLogging(settings));
  const std::string mark = " [cut: the line was longer than 16384 bytes]";
  ASSERT_EQ(logging::kMaxLineBytes, 16384u);

  // One LOG statement for every line: the prefix, measured on an empty message, is the same.
  auto log = [](const std::string& narrow, const std::wstring& wide) { LOG(INFO) << narrow << wide; };
  log("", L"");
  ASSERT_TRUE(logging::FlushLogs(seconds(10)));
  const std::vector<std::string> probe = base_test::SplitLines(base_test::ReadFileBytes(file));
  ASSERT_EQ(probe.size(), 1u);
  const size_t prefix = probe[0].size();
  const size_t room = logging::kMaxLineBytes - prefix;  // message bytes that fit

  const std::string three_bytes = "\xe4\xb8\xad";  // one character in UTF-8
  const struct {
    const char* name;
    std::string message;  // streamed as narrow text
    std::wstring wide;    // streamed after it, as wide text
    std::string kept;     // the message as the line holds it
    bool cut;
  } cases[] = {
      {"fits exactly", std::string(room, 'a'), L"", std::string(room, 'a'), false},
      {"one byte over", std::string(room + 1, 'b'), L"", std::string(room, 'b'), true},
      {"far over", std::string(1u << 20, 'c'), L"", std::string(room, 'c'), true},
      {"a character across the limit", std::string(room - 1, 'd') + three_bytes, L"", std::string(room - 1, 'd'),
       true},
      {"wide text over", "", std::wstring(1u << 20, L'\u00e9'), [&] {
         std::string kept;
         while (kept.size() + 2 <= room) kept += "\xc3\xa9";
         return kept;
       }(),
       true},
      {"nothing after a cut line", std::string(room + 10, 'e') + "tail", L"more", std::string(room, 'e'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = base_test::ReadFileBytes(file).size();
    log(c.message, c.wide);
    ASSERT_TRUE(logging::FlushLogs(seconds(10)));
    const std::string written = base_test::ReadFileBytes(file).substr(before);
    ASSERT_FALSE(written.empty());
    ASSERT_EQ(written.back(), '\n');
    const std::string line = written.substr(0, written.size() - 1);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    const std::string expected = c.kept + (c.cut ? mark : std::string());
    ASSERT_GE(line.size(), prefix);
    EXPECT_TRUE(line.compare(prefix, std::string::npos, expected) == 0)
        << "ends with: " << line.substr(line.size() > 80 ? line.size() - 80 : 0);
    EXPECT_LE(line.size(), logging::kMaxLineBytes + mark.size());
  }
}

// A 16 MiB value costs the logging a line of 16 KiB, not a copy of the value (or several).
TEST_F(LogWritersTest, HugeValuesNeverMakeHugeLines) {
  const std::wstring file = temp_.Join(L"huge.log");
  test_host::ChildProcess child;
  test_host::ChildProcess::Options capture;
  capture.capture_output = true;
  ASSERT_TRUE(child.Start(Helper(), L"log-huge " + Quoted(file), capture));
  DWORD code = 1;
  ASSERT_TRUE(child.Wait(kChildWait, &code));
  ASSERT_EQ(code, 0u) << child.Output() << child.Error();
  const std::vector<std::string> lines = base_test::SplitLines(base_test::ReadFileBytes(file));
  ASSERT_EQ(lines.size(), 3u);
  const std::string mark = " [cut: the line was longer than 16384 bytes]";
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), logging::kMaxLineBytes + mark.size());
    ASSERT_GT(line.size(), mark.size());
    EXPECT_EQ(line.substr(line.size() - mark.size()), mark) << line.substr(0, 60);
  }
  const std::string output = child.Output();
  const size_t at = output.find("peak_growth=");
  ASSERT_NE(at, std::string::npos) << output;
  const uint64_t growth = std::stoull(output.substr(at + 12));
  EXPECT_LT(growth, 4u << 20) << "the process grew by " << growth << " bytes while logging";
}

// ---- Destinations that are blocked ---------------------------------------------------------------

// A helper whose standard error is a pipe that nobody reads logs 2000 lines: LOG returns for each
// at once, the file gets every line, standard error as many as the pipe takes. Once the pipe is
// read again, the next line there follows a notice with the number of lines lost.
TEST_F(LogWritersTest, StandardErrorNobodyReadsLosesLinesThereOnlyAndSaysHowMany) {
  constexpr int kLines = 2000;
  const std::wstring file = temp_.Join(L"blocked-stderr.log");
  NamedEvent go(L"stderr-go");
  test_host::OutputPipe err;
  test_host::ChildProcess child;
  test_host::ChildProcess::Options options;
  options.capture_output = true;  // standard output: the helper's progress
  options.standard_error = err.write_end();
  ASSERT_TRUE(child.Start(Helper(), L"log-burst " + Quoted(file) + L" burst " + std::to_wstring(kLines) + L" " + go.name(),
                          options));
  err.CloseWriteEnd();
  ASSERT_TRUE(child.WaitForOutput("logged=1", kChildWait)) << "LOG waited for standard error";
  ASSERT_TRUE(child.WaitForOutput("flushed=", kChildWait)) << child.Output();
  EXPECT_NE(child.Output().find("flushed=1"), std::string::npos) << "lines still waiting after a minute";

  std::string stderr_text = err.ReadAvailable();  // what the pipe took before it was full
  std::string later;
  std::thread reader([&] { later = err.ReadToEnd(); });  // from now on the pipe is read
  go.Set();
  DWORD code = 1;
  const bool ended = child.Wait(kChildWait, &code);
  if (!ended) child.Terminate();
  reader.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(code, 0u);
  stderr_text += later;

  // Standard error: the first lines whole and in order, then the notice, then the later lines.
  const std::vector<std::string> lines = base_test::SplitLines(stderr_text);
  size_t first_lines = 0;
  while (first_lines < lines.size() && lines[first_lines].find("] tag=burst thread=0 seq=" +
                                                                  std::to_string(first_lines) + " ") != std::string::npos) {
    ++first_lines;
  }
  ASSERT_LT(first_lines, static_cast<size_t>(kLines)) << "the pipe took every line";
  ASSERT_EQ(lines.size(), first_lines + 1 + 10) << stderr_text.substr(0, 2000);
  EXPECT_EQ(DropNotice(lines[first_lines]), NoticeOf(kLines - first_lines)) << lines[first_lines];
  EXPECT_EQ(base_test::CheckTestLines(stderr_text.substr(stderr_text.find(lines[first_lines + 1])),
                                      {{"burst-after", 1}}, 10),
            "");

  // The file: everything, in order, without a notice.
  const std::string content = base_test::ReadFileBytes(file);
  EXPECT_EQ(base_test::CheckTestLines(content, {{"burst", 1}}, kLines), "");
  EXPECT_EQ(base_test::CheckTestLines(content, {{"burst-after", 1}}, 10), "");
  EXPECT_TRUE(OtherLines(content).empty()) << OtherLines(content)[0];
}

// While this process holds the lock of the helper's log file, the helper's lines are dropped there
// (LOG still returns at once) and standard error gets them all; once the lock is free the file
// says how many it lost.
TEST_F(LogWritersTest, HeldFileLockLosesLinesThereOnlyAndSaysHowMany) {
  constexpr int kLines = 500;
  const std::wstring file = temp_.Join(L"locked.log");
  test_host::HeldLogFileLock lock(file);
  ASSERT_TRUE(lock.held());
  NamedEvent go(L"lock-go");
  test_host::ChildProcess child;
  test_host::ChildProcess::Options capture;
  capture.capture_output = true;
  ASSERT_TRUE(child.Start(Helper(), L"log-burst " + Quoted(file) + L" locked " + std::to_wstring(kLines) + L" " + go.name(),
                          capture));
  const bool logged = child.WaitForOutput("logged=1", kChildWait);
  const bool flushed = child.WaitForOutput("flushed=", kChildWait);
  EXPECT_EQ(base_test::ReadFileBytes(file), "") << "written while the lock was held";
  lock.Release();
  ASSERT_TRUE(logged) << "LOG waited for the file lock";
  ASSERT_TRUE(flushed) << child.Output();
  EXPECT_NE(child.Output().find("flushed=1"), std::string::npos);
  go.Set();
  DWORD code = 1;
  ASSERT_TRUE(child.Wait(kChildWait, &code));
  EXPECT_EQ(code, 0u);

  const std::string err = child.Error();
  EXPECT_EQ(base_test::CheckTestLines(err, {{"locked", 1}}, kLines), "");
  EXPECT_EQ(base_test::CheckTestLines(err, {{"locked-after", 1}}, 10), "");
  EXPECT_TRUE(OtherLines(err).empty());

  const std::string content = base_test::ReadFileBytes(file);
  const std::vector<std::string> other = OtherLines(content);
  ASSERT_EQ(other.size(), 1u) << content.substr(0, 2000);
  EXPECT_EQ(DropNotice(other[0]), NoticeOf(kLines));
  EXPECT_EQ(content.find(other[0]), 0u) << "the notice comes first";
  EXPECT_EQ(base_test::CheckTestLines(content, {{"locked-after", 1}}, 10), "");
}

// ---- Nothing lost in ordinary runs ---------------------------------------------------------------

// Four threads log at once to all three destinations: the file, standard error and the debugger
// get every line, whole and in each thread's order.
TEST_F(LogWritersTest, EveryLineReachesFileAndStandardErrorInOrder) {
  const std::wstring file = temp_.Join(L"all.log");
  base_test::DebugOutputMonitor monitor;
  test_host::ChildProcess child;
  test_host::ChildProcess::Options capture;
  capture.capture_output = true;
  ASSERT_TRUE(child.Start(Helper(), L"log-all-lines " + Quoted(file) + L" all 4 200", capture));
  DWORD code = 1;
  ASSERT_TRUE(child.Wait(kChildWait, &code));
  EXPECT_EQ(code, 0u);
  for (const std::string& text : {base_test::ReadFileBytes(file), child.Error()}) {
    EXPECT_EQ(base_test::CheckTestLines(text, {{"all", 4}}, 200), "");
    EXPECT_TRUE(OtherLines(text).empty()) << OtherLines(text)[0];
  }
  if (!monitor.available())
    GTEST_SKIP() << "another debug-output reader is running: the debugger destination is not checked";
  std::string debugger;  // other processes of the session may write there too
  for (const std::string& message : monitor.Messages()) {
    if (message.find("] tag=all ") != std::string::npos) debugger += message;
  }
  EXPECT_EQ(base_test::CheckTestLines(debugger, {{"all", 4}}, 200), "");
}

// A program that returns from main while its file is slow, because another process that shares
// the file holds the lock for a quarter of a second at each turn, still gets every line into it
// before it ends, however long that takes; a lock that is never let go holds the end up only for
// as long as it takes to give the file up.
TEST_F(LogWritersTest, AProgramEndsOnlyOnceASlowFileHasTakenItsLines) {
  constexpr int kLines = 20;
  constexpr DWORD kTurnMs = 250;  // under the half second after which the file counts as blocked
  const struct {
    const wchar_t* name;
    bool let_go;  // the other process lets the lock go between its turns
  } cases[] = {{L"slow", true}, {L"blocked", false}};
  for (const auto& c : cases) {
    const std::string tag = base_test::Narrow(c.name);
    SCOPED_TRACE(tag);
    const std::wstring file = temp_.Join(std::wstring(c.name) + L".log");
    const HANDLE lock = static_cast<HANDLE>(logging::OpenLogFileLock(file));
    ASSERT_NE(lock, nullptr);
    ASSERT_EQ(::WaitForSingleObject(lock, 0), WAIT_OBJECT_0);
    test_host::ChildProcess child;
    ASSERT_TRUE(child.Start(Helper(), L"log-append " + Quoted(file) + L" " + c.name + L" 1 " +
                                          std::to_wstring(kLines)));
    const auto start = std::chrono::steady_clock::now();
    DWORD code = 1;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - start < kChildWait) {
      ended = child.Wait(std::chrono::milliseconds(kTurnMs), &code);
      if (!ended && c.let_go) {
        // The child's writer, waiting for the lock, takes it for one line before this turn ends.
        ::ReleaseMutex(lock);
        ::WaitForSingleObject(lock, INFINITE);
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::ReleaseMutex(lock);
    ::CloseHandle(lock);
    ASSERT_TRUE(ended);
    EXPECT_EQ(code, 0u);
    const std::string content = base_test::ReadFileBytes(file);
    if (c.let_go) {
      EXPECT_EQ(base_test::CheckTestLines(content, {{tag, 1}}, kLines), "");
      EXPECT_TRUE(OtherLines(content).empty()) << OtherLines(content)[0];
    } else {
      EXPECT_EQ(content, "");
      EXPECT_LT(took, seconds(10)) << "the end waited for a lock that is never let go";
    }
  }
}

// A DLL's lines that still wait when the process ends (without FreeLibrary) or when the DLL is
// unloaded are written then, whether standard error is read or not; the process never waits for a
// blocked destination, and the DLL is unloaded as soon as its lines are out.
TEST_F(LogWritersTest, DllLinesAreWrittenWhenTheProcessEndsOrTheDllIsUnloaded) {
  constexpr int kLines = 400;
  const struct {
    const wchar_t* end;
    bool read_stderr;
  } cases[] = {{L"exit", true}, {L"exit", false}, {L"unload", true}, {L"unload", false}};
  for (const auto& c : cases) {
    const std::wstring name = std::wstring(c.end) + (c.read_stderr ? L"-read" : L"-unread");
    SCOPED_TRACE(base_test::Narrow(name));
    const std::wstring file = temp_.Join(name + L".log");
    test_host::OutputPipe err;
    test_host::ChildProcess child;
    test_host::ChildProcess::Options options;
    options.capture_output = true;
    if (!c.read_stderr) options.standard_error = err.write_end();
    ASSERT_TRUE(child.Start(Helper(), L"dll-log " + Quoted(file) + L" dll " + std::to_wstring(kLines) + L" " + c.end,
                            options));
    err.CloseWriteEnd();
    DWORD code = 1;
    ASSERT_TRUE(child.Wait(kChildWait, &code)) << "the process did not end";
    EXPECT_EQ(code, 0u) << child.Output();
    if (std::wstring(c.end) == L"unload") {
      EXPECT_NE(child.Output().find("unloaded="), std::string::npos);
    }

    const bool ended = std::wstring(c.end) == L"exit";
    std::vector<std::string> outputs = {base_test::ReadFileBytes(file)};
    if (c.read_stderr) outputs.push_back(child.Error());
    for (const std::string& text : outputs) {
      EXPECT_EQ(ended ? CheckLinesOfAnEndedProcess(text, kLines) : base_test::CheckTestLines(text, {{"dll", 1}}, kLines),
                "");
      EXPECT_TRUE(OtherLines(text).empty()) << OtherLines(text)[0];
    }
  }
}

}  // namespace
