/*
 * Resolves the built program and library paths once, through function-local statics, and provides
 * text helpers for comparing call lists and bytes in test failures.
 */
#include "kelvane/tests/player_fixture.h"

namespace kelvane_test {

const std::wstring& KelvaneExe() {
  static const std::wstring path = standin::ToWindowsPath(KELVANE_EXE);
  return path;
}

const StandInFiles& StandIns() {
  static const StandInFiles files = {
      standin::ToWindowsPath(ORVOSDK_STAND_IN),
      standin::ToWindowsPath(ORVOSDK_STAND_IN_WITHOUT_INIT2),
      standin::ToWindowsPath(ORVOSDK_STAND_IN_WITHOUT_SET_OUTPUT_VOLUME),
      standin::ToWindowsPath(DRAVIK_STAND_IN),
      standin::ToWindowsPath(DRAVIK_STAND_IN_WITHOUT_UNINIT),
  };
  return files;
}

std::vector<std::string> OrvoCalls(const standin::StandInController& control) {
  std::vector<std::string> names;
  for (const std::string& name : control.CallNames(standin::kOrvoModule)) {
    // rfind at position 0 is a prefix test, so every name beginning with KTMediaCAPI_SetCallback_
    // is dropped.
    if (name.rfind("KTMediaCAPI_SetCallback_", 0) != 0) names.push_back(name);
  }
  return names;
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += "  " + item + "\n";
  return text;
}

std::string Frame(std::initializer_list<int> bytes) {
  std::string text;
  // Keeps the low byte of each int, so 0xFF becomes the byte 0xFF.
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

}  // namespace kelvane_test
