/*
 * Splits the process's command line once into a map from lower-cased switch names to their values.
 * Init builds the single object under a once flag and publishes it through an atomic pointer that
 * ForCurrentProcess reads. Lookups lower-case the requested name so that it meets the stored key.
 */
#include "base/command_line.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

std::once_flag g_init_once;
std::atomic<CommandLine*> g_current{nullptr};

std::string ToLowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::wstring ToLowerASCII(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

std::vector<std::wstring> SplitArguments(const std::wstring& command_line) {
  std::vector<std::wstring> args;
  if (command_line.empty())
    return args;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(command_line.c_str(), &count);
  // A failed split gives no arguments, hence a command line without switches.
  if (!argv)
    return args;
  for (int i = 0; i < count; ++i)
    args.emplace_back(argv[i]);
  ::LocalFree(argv);
  return args;
}

// Length of the switch prefix ("--", "-" or "/") of an argument, or 0.
size_t SwitchPrefixLength(const std::wstring& arg) {
  if (arg.compare(0, 2, L"--") == 0)
    return 2;
  if (!arg.empty() && (arg[0] == L'-' || arg[0] == L'/'))
    return 1;
  return 0;
}

}  // namespace

CommandLine::CommandLine(const std::wstring& command_line) {
  const std::vector<std::wstring> args = SplitArguments(command_line);
  for (size_t i = 1; i < args.size(); ++i) {  // args[0] is the program
    const std::wstring& arg = args[i];
    if (arg == L"--")
      break;
    const size_t prefix = SwitchPrefixLength(arg);
    if (prefix == 0 || prefix == arg.size())
      continue;  // a plain argument, or a bare "-" or "/"
    const size_t equals = arg.find(L'=', prefix);
    // "/Foo=Bar=baz" gives prefix 1 and the first '=' at 4, so the name is "foo" and the value is
    // "Bar=baz".
    const std::wstring name = ToLowerASCII(arg.substr(prefix, equals == std::wstring::npos ? std::wstring::npos : equals - prefix));
    const std::wstring value = equals == std::wstring::npos ? std::wstring() : arg.substr(equals + 1);
    // "--a" and "--a=" both store an empty value; only HasSwitch tells them from an absent switch.
    switches_[WideToUTF8(name)] = value;
  }
}

// static
bool CommandLine::Init(int /*argc*/, const char* const* /*argv*/) {
  bool first = false;
  // first is set only inside the lambda, so a concurrent caller waits in call_once and then
  // returns false.
  std::call_once(g_init_once, [&first] {
    const wchar_t* text = ::GetCommandLineW();
    // The release store pairs with the acquire load in ForCurrentProcess, so a reader that sees
    // the pointer also sees the parsed switches.
    g_current.store(new CommandLine(text ? text : L""), std::memory_order_release);
    first = true;
  });
  return first;
}

// static
CommandLine* CommandLine::ForCurrentProcess() {
  return g_current.load(std::memory_order_acquire);
}

bool CommandLine::HasSwitch(const std::string& name) const {
  return switches_.count(ToLowerASCII(name)) != 0;
}

std::string CommandLine::GetSwitchValueASCII(const std::string& name) const {
  const std::wstring value = GetSwitchValueNative(name);
  std::string ascii;
  ascii.reserve(value.size());
  for (wchar_t c : value) {
    // One character outside ASCII empties the whole result rather than cutting it short.
    if (c > 0x7F)
      return std::string();
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

std::wstring CommandLine::GetSwitchValueNative(const std::string& name) const {
  const auto found = switches_.find(ToLowerASCII(name));
  return found == switches_.end() ? std::wstring() : found->second;
}

}  // namespace base
