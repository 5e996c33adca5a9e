/*
 * Checks how base::CommandLine splits a Windows-style command line into switches and values. A
 * peer class builds a CommandLine straight from wide text, and a parameterized table checks
 * HasSwitch, the ASCII value and the native wide value for each named switch. A second suite
 * starts a helper executable with a real command line and reads back, as key=value lines on its
 * standard output, what the helper found.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/tests/test_util.h"
#include "testing/test_host/child_process.h"

namespace base {

class CommandLineTestPeer {
 public:
  // Returns a new object that the caller owns; the test wraps it in a unique_ptr at once, so it is
  // deleted even when an expectation fails.
  static const CommandLine* Parse(const std::wstring& text) { return new CommandLine(text); }
};

}  // namespace base

namespace {

struct SwitchExpectation {
  std::string name;  // as asked for
  bool present;
  // Expected empty whenever the value holds a non-ASCII character, as in the NonAsciiValue cases,
  // while native still carries the text.
  std::string ascii;
  std::wstring native;
};

struct ParseCase {
  const char* name;
  std::wstring command_line;
  std::vector<SwitchExpectation> expected;
};

class CommandLineParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(CommandLineParseTest, FindsSwitchesAndValues) {
  const ParseCase& c = GetParam();
  std::unique_ptr<const base::CommandLine> command_line(base::CommandLineTestPeer::Parse(c.command_line));
  for (const SwitchExpectation& e : c.expected) {
    // One case checks several switches, so each failure is tagged with the switch name.
    SCOPED_TRACE(e.name);
    EXPECT_EQ(command_line->HasSwitch(e.name), e.present);
    EXPECT_EQ(command_line->GetSwitchValueASCII(e.name), e.ascii);
    EXPECT_EQ(command_line->GetSwitchValueNative(e.name), e.native);
  }
}

// Switch names match regardless of case while values keep theirs; only the first '=' splits name
// from value; the last duplicate wins; a bare -- token, quoted or not, ends switches; the first
// token is the program, never a switch. Backslashes are literal except before a quote: the value
// "C:\dir\\" halves the pair before the closing quote, giving C:\dir\.
const ParseCase kParseCases[] = {
    {"DoubleDash", L"prog.exe --arg=abc", {{"arg", true, "abc", L"abc"}}},
    {"SingleDash", L"prog.exe -arg=abc", {{"arg", true, "abc", L"abc"}}},
    {"Slash", L"prog.exe /arg=abc", {{"arg", true, "abc", L"abc"}}},
    {"NoValue", L"prog.exe --debug", {{"debug", true, "", L""}, {"arg", false, "", L""}}},
    {"EmptyValue", L"prog.exe --arg=", {{"arg", true, "", L""}}},
    {"NameCaseIgnoredValueCaseKept", L"prog.exe --ARG=AbC /Debug",
     {{"arg", true, "AbC", L"AbC"}, {"ARG", true, "AbC", L"AbC"}, {"debug", true, "", L""}}},
    {"ValueKeepsLaterEquals", L"prog.exe --arg=a=b==", {{"arg", true, "a=b==", L"a=b=="}}},
    {"LaterDuplicateWins", L"prog.exe --arg=first -ARG=second /arg=third", {{"arg", true, "third", L"third"}}},
    {"DoubleDashEndsSwitches", L"prog.exe --debug -- --arg=x /other",
     {{"debug", true, "", L""}, {"arg", false, "", L""}, {"other", false, "", L""}}},
    {"QuotedDoubleDashEndsSwitches", L"prog.exe \"--\" --arg=x", {{"arg", false, "", L""}}},
    {"PlainArgumentsIgnored", L"prog.exe arg=x file.txt --arg=y", {{"arg", true, "y", L"y"}}},
    {"ProgramNameIsNoSwitch", L"--arg=x --debug", {{"arg", false, "", L""}, {"debug", true, "", L""}}},
    {"QuotedValue", L"prog.exe --arg=\"a b\"", {{"arg", true, "a b", L"a b"}}},
    {"QuotedWholeSwitch", L"prog.exe \"--arg=a b\"", {{"arg", true, "a b", L"a b"}}},
    {"EscapedQuote", L"prog.exe --arg=a\\\"b", {{"arg", true, "a\"b", L"a\"b"}}},
    {"BackslashesBeforeClosingQuote", L"prog.exe --arg=\"C:\\dir\\\\\" --debug",
     {{"arg", true, "C:\\dir\\", L"C:\\dir\\"}, {"debug", true, "", L""}}},
    {"BackslashesElsewhereLiteral", L"prog.exe --arg=C:\\a\\\\b", {{"arg", true, "C:\\a\\\\b", L"C:\\a\\\\b"}}},
    {"TabsSeparate", L"prog.exe\t--arg=x\t--debug", {{"arg", true, "x", L"x"}, {"debug", true, "", L""}}},
    {"NonAsciiValue", L"prog.exe --arg=caf\u00e9", {{"arg", true, "", L"caf\u00e9"}}},
    {"NonAsciiBeyondLatin1", L"prog.exe --arg=\u4e2dA", {{"arg", true, "", L"\u4e2dA"}}},
    {"Base64Value", L"prog.exe --arg=AAEC/w== --debug", {{"arg", true, "AAEC/w==", L"AAEC/w=="}}},
    {"BareDashesAreNoSwitches", L"prog.exe - / --arg=1", {{"arg", true, "1", L"1"}}},
    {"Empty", L"", {{"arg", false, "", L""}}},
};

// Test names come from each case's name field, so names must stay unique and made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, CommandLineParseTest, testing::ValuesIn(kParseCases),
                         [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Init reads the process's own command line (wide, from the system), whatever argv says; only the
// first Init counts.
TEST(CommandLineProcessTest, InitReadsTheSystemCommandLine) {
  test_host::ChildProcess helper;
  test_host::ChildProcess::Options options;
  options.capture_output = true;
  // Names the switches the helper reports on; each becomes a switch.<name> key in its output.
  options.environment = test_host::EnvironmentBlock({L"BASE_TEST_SWITCHES=arg,debug,name,after,switches"});
  // The leading mode argument counts as a plain argument, --after follows -- and so is no switch,
  // and the upper-case names check case-insensitive lookup.
  ASSERT_TRUE(helper.Start(base_test::BesideExe(L"base_test_helper.exe"),
                           L"switches --Arg=\"x y\" /DEBUG --name=\u00e9t\u00e9 -- --after", options));
  DWORD exit_code = 1;
  ASSERT_TRUE(helper.Wait(std::chrono::seconds(60), &exit_code));
  ASSERT_EQ(exit_code, 0u) << helper.Error();
  const std::vector<std::string> lines = base_test::SplitLines(helper.Output());
  std::map<std::string, std::string> values;
  // Splits at the first '=': "switch.arg=1|x y|007800200079" gives key switch.arg and the rest as
  // value; a line without '=' maps to itself, and a repeated key keeps its last value.
  for (const std::string& line : lines)
    values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(values["init"], "10");
  // Each value is the presence flag, the ASCII value, then the native value as four hex digits per
  // wide character, so three groups for the three characters of "x y".
  EXPECT_EQ(values["switch.arg"], "1|x y|007800200079");
  EXPECT_EQ(values["switch.debug"], "1||");
  // The ASCII value stays empty because the value holds non-ASCII characters, while the native
  // value still has its three characters.
  EXPECT_EQ(values["switch.name"], "1||00e9007400e9");
  EXPECT_EQ(values["switch.after"], "0||");
  EXPECT_EQ(values["switch.switches"], "0||");  // the mode argument is a plain argument
}

TEST(CommandLineProcessTest, NullBeforeInit) {
  // This test program never calls Init.
  EXPECT_EQ(base::CommandLine::ForCurrentProcess(), nullptr);
}

}  // namespace
