// Test-side encoding of launch parameters, as a host writes them: a small JCE encoder of its own
// (integers in their shortest form or a chosen wider one, doubles, floats, strings) and Base64.
#ifndef KELVANE_TESTS_LAUNCH_RECORD_H_
#define KELVANE_TESTS_LAUNCH_RECORD_H_

#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/launch_config.h"

namespace kelvane_test {

// Appends JCE fields to a byte vector.
class JceBytes {
 public:
  // Shortest form; 0 as a Zero head.
  JceBytes& Int(uint8_t tag, int64_t value);
  // Always the 8-byte Int64 form.
  JceBytes& Int64Form(uint8_t tag, int64_t value);
  JceBytes& Double(uint8_t tag, double value);
  JceBytes& Float(uint8_t tag, float value);
  JceBytes& String(uint8_t tag, const std::string& value);
  JceBytes& Raw(const std::vector<char>& bytes);

  const std::vector<char>& bytes() const { return bytes_; }

 private:
  void Head(uint8_t type, uint8_t tag);
  void BigEndian(uint64_t value, int width);

  std::vector<char> bytes_;
};

// Every field of `config` at its tag, in order (as a host writes a whole record).
std::vector<char> EncodeLaunchConfig(const LaunchConfig& config);

std::string Base64Encode(const std::vector<char>& bytes);

}  // namespace kelvane_test

#endif  // KELVANE_TESTS_LAUNCH_RECORD_H_
