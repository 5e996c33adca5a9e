#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <map>
#include <string>

namespace base {

// The switches of the process's command line, in the Windows syntax: "--name=value",
// "-name=value" or "/name=value", or any of them without "=value". Arguments are split as
// CommandLineToArgvW splits them (quotes, backslashes before quotes). Names are case-insensitive;
// values keep their case. An argument "--" ends the switches: nothing after it is one. When a
// switch is given twice, the later value counts.
class CommandLine {
 public:
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Reads the process's command line (GetCommandLineW: argc and argv are not used, the system's
  // text is the one to trust for non-ASCII text). Only the first call does anything; it returns
  // true, later ones false.
  static bool Init(int argc, const char* const* argv);

  // The process's command line; null before Init.
  static CommandLine* ForCurrentProcess();

  bool HasSwitch(const std::string& name) const;

  // The switch's value, or empty when it is absent or holds any character outside ASCII.
  std::string GetSwitchValueASCII(const std::string& name) const;

  // The switch's value as given, or empty when it is absent.
  std::wstring GetSwitchValueNative(const std::string& name) const;

 private:
  friend class CommandLineTestPeer;

  // Parses a whole command line, the program's name first.
  explicit CommandLine(const std::wstring& command_line);

  std::map<std::string, std::wstring> switches_;  // lower-case name (UTF-8) -> value
};

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
