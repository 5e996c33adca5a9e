/*
 * Exercises the logging library end to end: each test points logging at a file in its own
 * temporary folder, logs a few lines, then flushes and parses what arrived with SplitLogLine to
 * check severity, source file, line, time and message. FileSettings builds the shared file
 * settings and ReadLog waits on FlushLogs before reading, so checks never see half-written output.
 * Cases that need a fresh process, captured standard error or no standard handles start
 * base_test_helper.exe with a command word and check its output and exit code. TearDown switches
 * logging to the debugger only before the fixture's folder is removed.
 */
#include "base/logging.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/tests/log_line.h"
#include "base/tests/test_util.h"
#include "testing/test_host/child_process.h"

namespace {

using base_test::LogPrefix;

// `path` must outlive the settings (they point into it).
logging::LoggingSettings FileSettings(const std::wstring& path) {
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE;
  // Only the pointer is stored, which is why the caller's string must stay alive while the
  // settings are in use.
  settings.log_file_path = path.c_str();
  settings.lock_log = logging::LOCK_LOG_FILE;
  // Appending is the default for every test; DeleteOldStartsAnEmptyFile overrides it.
  settings.delete_old = logging::APPEND_TO_OLD_LOG_FILE;
  return settings;
}

// What this process has logged to `file`, once its writers have caught up.
std::string ReadLog(const std::wstring& file) {
  // A flush that times out fails the test, but the file is still read so the failure message shows
  // what did arrive.
  EXPECT_TRUE(logging::FlushLogs(std::chrono::seconds(10)));
  return base_test::ReadFileBytes(file);
}

// Milliseconds since local midnight.
int LocalMillisecondOfDay() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  // Example: 13:05:07.250 gives ((13*60+5)*60+7)*1000+250 = 47107250; values run from 0 to
  // 86399999.
  return ((now.wHour * 60 + now.wMinute) * 60 + now.wSecond) * 1000 + now.wMilliseconds;
}

class LoggingTest : public testing::Test {
 protected:
  // Runs before temp_ is destroyed, so no later log line is aimed at a file in a removed folder.
  void TearDown() override { base_test::LogOnlyToTheDebugger(); }

  // Each test gets a fresh folder, deleted with everything in it when the fixture ends.
  base_test::ScopedTempDir temp_;
};

TEST_F(LoggingTest, EveryLineHasTheDefaultPrefix) {
  const std::wstring file = temp_.Join(L"prefix.log");
  ASSERT_TRUE(logging::InitLogging(FileSettings(file)));
  SYSTEMTIME date;
  ::GetLocalTime(&date);
  // before and after bracket the three LOG calls, so every stamp in the prefix must fall between
  // them.
  const int before = LocalMillisecondOfDay();
  LOG(INFO) << "first " << 42;
  // __LINE__ - 1 is the line of the LOG statement just above, which the prefix must report.
  const int info_line = __LINE__ - 1;
  LOG(WARNING) << "second";
  const int warning_line = __LINE__ - 1;
  // A bool streams as 1 and the unsigned as 3, giving the message "third 1 3".
  LOG(ERROR) << "third" << ' ' << true << ' ' << 3u;
  const int error_line = __LINE__ - 1;
  const int after = LocalMillisecondOfDay();

  const std::string content = ReadLog(file);
  // Checked on the raw text because SplitLines would strip a carriage return and hide it.
  EXPECT_EQ(content.find('\r'), std::string::npos) << "lines end in a bare newline";
  const std::vector<std::string> lines = base_test::SplitLines(content);
  ASSERT_EQ(lines.size(), 3u) << content;
  const struct {
    const char* severity;
    int line;
    const char* message;
  } expected[] = {{"INFO", info_line, "first 42"}, {"WARNING", warning_line, "second"}, {"ERROR", error_line, "third 1 3"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(lines[i]);
    LogPrefix prefix;
    std::string message;
    ASSERT_TRUE(base_test::SplitLogLine(lines[i], &prefix, &message));
    EXPECT_EQ(prefix.severity, expected[i].severity);
    EXPECT_EQ(prefix.file, "logging_test.cc");
    EXPECT_EQ(prefix.line, expected[i].line);
    EXPECT_EQ(message, expected[i].message);
    EXPECT_EQ(prefix.month, date.wMonth);
    EXPECT_EQ(prefix.day, date.wDay);
    // Rebuilt from the prefix fields the same way LocalMillisecondOfDay computes its value.
    const int stamp = ((prefix.hour * 60 + prefix.minute) * 60 + prefix.second) * 1000 + prefix.millisecond;
    // If midnight passes between the two reads, after is smaller than before and the range check
    // is skipped.
    if (after >= before) {  // not across midnight
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, after);
    }
  }
}

TEST_F(LoggingTest, AppendsToAnExistingFile) {
  const std::wstring file = temp_.Join(L"append.log");
  ASSERT_TRUE(base_test::WriteFileBytes(file, "line of an earlier run\n"));
  ASSERT_TRUE(logging::InitLogging(FileSettings(file)));
  LOG(INFO) << "this run";
  const std::string content = ReadLog(file);
  const std::vector<std::string> lines = base_test::SplitLines(content);
  ASSERT_EQ(lines.size(), 2u) << content;
  EXPECT_EQ(lines[0], "line of an earlier run");
  // The "] " anchors the message right after the prefix's closing bracket, so the text is the
  // message and not part of the prefix.
  EXPECT_NE(lines[1].find("] this run"), std::string::npos);

  // A second start on the same file appends again.
  ASSERT_TRUE(logging::InitLogging(FileSettings(file)));
  LOG(INFO) << "next run";
  // Three lines: the earlier run's, this run's and the next run's.
  EXPECT_EQ(base_test::SplitLines(ReadLog(file)).size(), 3u);
}

TEST_F(LoggingTest, DeleteOldStartsAnEmptyFile) {
  const std::wstring file = temp_.Join(L"fresh.log");
  ASSERT_TRUE(base_test::WriteFileBytes(file, "old\n"));
  logging::LoggingSettings settings = FileSettings(file);
  settings.delete_old = logging::DELETE_OLD_LOG_FILE;
  ASSERT_TRUE(logging::InitLogging(settings));
  LOG(INFO) << "only line";
  const std::vector<std::string> lines = base_test::SplitLines(ReadLog(file));
  // A single line proves the old content was removed, not kept ahead of the new line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] only line"), std::string::npos);
}

TEST_F(LoggingTest, SecondInitReplacesTheSettings) {
  const std::wstring first = temp_.Join(L"first.log");
  const std::wstring second = temp_.Join(L"second.log");
  ASSERT_TRUE(logging::InitLogging(FileSettings(first)));
  LOG(INFO) << "to the first";
  ASSERT_TRUE(logging::InitLogging(FileSettings(second)));
  LOG(INFO) << "to the second";
  // Both files are read only after the switch; each must hold just the line logged while it was
  // the destination.
  const std::string a = ReadLog(first);
  const std::string b = ReadLog(second);
  EXPECT_NE(a.find("to the first"), std::string::npos);
  EXPECT_EQ(a.find("to the second"), std::string::npos);
  EXPECT_EQ(b.find("to the first"), std::string::npos);
  EXPECT_NE(b.find("to the second"), std::string::npos);
}

TEST_F(LoggingTest, WideTextAndPathsAsUtf8) {
  const std::wstring file = temp_.Join(L"wide.log");
  ASSERT_TRUE(logging::InitLogging(FileSettings(file)));
  // A null wide pointer must add nothing: the expected message goes straight from the path to '|'.
  const wchar_t* null_text = nullptr;
  LOG(INFO) << L"caf\u00e9 " << std::wstring(L"\u4e2d\U0001F600") << ' ' << base::FilePath(L"C:\\J\u00fcrgen\\x.log")
            << null_text << '|';
  const std::vector<std::string> lines = base_test::SplitLines(ReadLog(file));
  ASSERT_EQ(lines.size(), 1u);
  LogPrefix prefix;
  std::string message;
  ASSERT_TRUE(base_test::SplitLogLine(lines[0], &prefix, &message));
  // Each wide piece arrives as its UTF-8 bytes; the surrogate pair in the second string becomes
  // one four-byte sequence.
  EXPECT_EQ(message, "caf\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x98\x80 C:\\J\xc3\xbcrgen\\x.log|");
}

// Text from outside goes into a line with its control characters escaped, so that it never ends
// the line or begins one of its own; other bytes (UTF-8, a backslash) stay as they are.
TEST_F(LoggingTest, EscapedTextStaysInsideItsLine) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain \\ text \xc3\xa9 \xe4\xb8\xad", "plain \\ text \xc3\xa9 \xe4\xb8\xad"},
      {std::string("a\0b\tc\rd\ne", 9), "a\\0b\\tc\\rd\\ne"},
      {"\x01\x1b[31m\x1f\x7f", "\\x01\\x1B[31m\\x1F\\x7F"},
      // C1 controls and the Unicode line and paragraph separators, in UTF-8.
      {"\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", "\\u0080\\u0085\\u009F\xc2\xa0"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7", "\\u2028\\u2029\xe2\x80\xa7"},
      // A sequence cut short at the end is left as it is.
      {"x\xc2", "x\xc2"},
      {"x\xe2\x80", "x\xe2\x80"},
  };
  const std::wstring file = temp_.Join(L"escaped.log");
  ASSERT_TRUE(logging::InitLogging(FileSettings(file)));
  for (const auto& c : cases) {
    std::ostringstream out;
    // Escaped is checked twice: streamed alone into an ostringstream, and inside a LOG line where
    // the same text must sit between "name:" and "|".
    out << logging::Escaped(c.text);
    EXPECT_EQ(out.str(), c.written) << c.text;
    LOG(INFO) << "name:" << logging::Escaped(c.text) << '|';
  }
  // Into a line only what the line can take is escaped: a huge text of line breaks makes one cut
  // line.
  const std::string huge(16 << 20, '\n');
  // 16 << 20 is 16777216 newlines, each escaping to two bytes; the line must be cut at the limit
  // rather than escaped in full.
  LOG(INFO) << "huge:" << logging::Escaped(huge);
  const std::vector<std::string> lines = base_test::SplitLines(ReadLog(file));
  // Escaped breaks cannot split a line, so there is one line per case plus the huge one.
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    LogPrefix prefix;
    std::string message;
    ASSERT_TRUE(base_test::SplitLogLine(lines[i], &prefix, &message)) << lines[i];
    EXPECT_EQ(message, "name:" + cases[i].written + "|");
  }
  // The small margin over kMaxLineBytes leaves room for the prefix and the cut notice.
  EXPECT_LE(lines.back().size(), logging::kMaxLineBytes + 64);
  EXPECT_NE(lines.back().find("huge:\\n\\n\\n"), std::string::npos);
  EXPECT_NE(lines.back().find("[cut: the line was longer than 16384 bytes]"), std::string::npos);
}

TEST_F(LoggingTest, KeepsTheCallersLastError) {
  const std::wstring file = temp_.Join(L"error.log");
  ASSERT_TRUE(logging::InitLogging(FileSettings(file)));
  ::SetLastError(1234);
  // Both the streamed code and the value read afterwards must be 1234, so neither building nor
  // writing the line may change the thread's last error.
  LOG(ERROR) << "load failed, error code:" << ::GetLastError();
  EXPECT_EQ(::GetLastError(), 1234u);
  EXPECT_NE(ReadLog(file).find("error code:1234\n"), std::string::npos);
}

TEST_F(LoggingTest, FileThatCannotBeOpenedGivesFalseAndOtherDestinationsStay) {
  // Created first so that it is already listening when the later warning is logged.
  base_test::DebugOutputMonitor monitor;
  ASSERT_TRUE(base_test::WriteFileBytes(temp_.Join(L"plain"), "x"));
  // A folder itself and a path below a plain file cannot be opened as log files.
  const std::wstring unopenable[] = {temp_.path(), temp_.Join(L"plain\\sub\\x.log")};
  for (const std::wstring& path : unopenable) {
    logging::LoggingSettings settings = FileSettings(path);
    // The debugger destination is added so the test can show it keeps working after the file
    // fails.
    settings.logging_dest = logging::LOG_TO_FILE | logging::LOG_TO_SYSTEM_DEBUG_LOG;
    EXPECT_FALSE(logging::InitLogging(settings)) << base_test::Narrow(path);
  }
  logging::LoggingSettings no_path;
  no_path.logging_dest = logging::LOG_TO_FILE;
  // LOG_TO_FILE without any path must also fail.
  EXPECT_FALSE(logging::InitLogging(no_path));

  const std::wstring below_a_file = temp_.Join(L"plain\\x.log");
  logging::LoggingSettings settings = FileSettings(below_a_file);
  settings.logging_dest = logging::LOG_TO_FILE | logging::LOG_TO_SYSTEM_DEBUG_LOG;
  // This failed call leaves the settings the following warning is logged with.
  EXPECT_FALSE(logging::InitLogging(settings));
  // available() is false when another reader already owns the system's debug-output buffer.
  if (!monitor.available())
    GTEST_SKIP() << "another debug-output reader is running: the debugger destination is not checked";
  LOG(WARNING) << "debugger still hears marker-7f3a";
  ASSERT_TRUE(monitor.WaitFor("marker-7f3a"));
  for (const std::string& message : monitor.Messages()) {
    if (message.find("marker-7f3a") == std::string::npos)
      continue;
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(message.back(), '\n');
    LogPrefix prefix;
    std::string text;
    // The debugger text ends in '\n', which is dropped before the line is parsed.
    EXPECT_TRUE(base_test::SplitLogLine(message.substr(0, message.size() - 1), &prefix, &text)) << message;
    EXPECT_EQ(prefix.severity, "WARNING");
    EXPECT_EQ(text, "debugger still hears marker-7f3a");
  }
  // None of the failed inits created, truncated or wrote into the plain file.
  EXPECT_EQ(base_test::ReadFileBytes(temp_.Join(L"plain")), "x");
}

TEST_F(LoggingTest, LinesBeforeInitGoToStderrAndTheDebugger) {
  base_test::DebugOutputMonitor monitor;
  test_host::ChildProcess helper;
  test_host::ChildProcess::Options capture;
  capture.capture_output = true;
  // The marker lets the three lines be found among anything else the helper writes.
  ASSERT_TRUE(helper.Start(base_test::BesideExe(L"base_test_helper.exe"), L"log-before-init early-9c1d", capture));
  DWORD exit_code = 1;
  ASSERT_TRUE(helper.Wait(std::chrono::seconds(60), &exit_code));
  ASSERT_EQ(exit_code, 0u);
  // Error() is the child's captured standard error, where lines logged before InitLogging go.
  const std::string err = helper.Error();
  const std::vector<std::string> lines = base_test::SplitLines(err);
  ASSERT_EQ(lines.size(), 3u) << err;
  const char* severities[] = {"INFO", "WARNING", "ERROR"};
  const char* messages[] = {"early-9c1d info", "early-9c1d warning", "early-9c1d error"};
  for (size_t i = 0; i < 3; ++i) {
    LogPrefix prefix;
    std::string message;
    ASSERT_TRUE(base_test::SplitLogLine(lines[i], &prefix, &message)) << lines[i];
    EXPECT_EQ(prefix.severity, severities[i]);
    EXPECT_EQ(prefix.file, "base_test_helper.cc");
    EXPECT_EQ(message, messages[i]);
  }
  // Standard error, like the file, must carry bare newlines only.
  EXPECT_EQ(err.find('\r'), std::string::npos);
  if (!monitor.available())
    GTEST_SKIP() << "another debug-output reader is running: the debugger destination is not checked";
  EXPECT_TRUE(monitor.WaitFor("early-9c1d info"));
  EXPECT_TRUE(monitor.WaitFor("early-9c1d error"));
}

// A GUI program has no standard error: writing there is skipped, the other destinations work.
TEST_F(LoggingTest, ProcessWithoutStandardHandles) {
  const std::wstring file = temp_.Join(L"gui.log");
  test_host::ChildProcess child;
  test_host::ChildProcess::Options gui;
  gui.without_standard_handles = true;
  // The path is quoted so that a temporary folder with spaces stays one argument.
  ASSERT_TRUE(child.Start(base_test::BesideExe(L"base_test_helper.exe"), L"log-all \"" + file + L"\"", gui));
  DWORD code = 1;
  ASSERT_TRUE(child.Wait(std::chrono::seconds(60), &code));
  // Exit code 0 shows the child ran through even though it had no standard handles.
  EXPECT_EQ(code, 0u);
  const std::vector<std::string> lines = base_test::SplitLines(base_test::ReadFileBytes(file));
  ASSERT_EQ(lines.size(), 1u);
  LogPrefix prefix;
  std::string message;
  ASSERT_TRUE(base_test::SplitLogLine(lines[0], &prefix, &message));
  EXPECT_EQ(prefix.severity, "ERROR");
  EXPECT_EQ(message, "after init");
}

// Two processes and this one, each with several threads, append long lines to one file at the
// same time: every line arrives whole, none is lost, and each thread's lines keep their order.
TEST_F(LoggingTest, ThreadsAndProcessesNeverInterleave) {
  const std::wstring file = temp_.Join(L"shared.log");
  // The header must survive every writer and come back as the only text that is not a test line.
  ASSERT_TRUE(base_test::WriteFileBytes(file, "header of an earlier run\n"));
  constexpr int kThreads = 4;
  constexpr int kLines = 250;
  // The second process names the file in other letter case: still the same file, and the same lock.
  std::wstring upper_case_file = file;
  ::CharUpperBuffW(&upper_case_file[0], static_cast<DWORD>(upper_case_file.size()));
  test_host::ChildProcess children[2];
  const std::pair<const wchar_t*, std::wstring> child_files[2] = {{L"procA", file}, {L"procB", upper_case_file}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(children[i].Start(base_test::BesideExe(L"base_test_helper.exe"),
                                  L"log-append \"" + child_files[i].second + L"\" " + child_files[i].first + L" " +
                                      std::to_wstring(kThreads) + L" " + std::to_wstring(kLines)));
  }
  // Init comes after both children have started, so all three processes append at the same time.
  ASSERT_TRUE(logging::InitLogging(FileSettings(file)));
  base_test::WriteTestLines("self", kThreads, kLines);
  for (test_host::ChildProcess& child : children) {
    DWORD code = 1;
    ASSERT_TRUE(child.Wait(std::chrono::seconds(120), &code));
    EXPECT_EQ(code, 0u);
  }
  std::string other;
  // CheckTestLines returns an empty string when every line of every source is whole, present and
  // in order, and puts any other text into other.
  const std::string problem = base_test::CheckTestLines(
      ReadLog(file), {{"procA", kThreads}, {"procB", kThreads}, {"self", kThreads}}, kLines, &other);
  EXPECT_EQ(problem, "");
  EXPECT_TRUE(other == "header of an earlier run\n") << "stray text: " << other.substr(0, 300);
}

}  // namespace
