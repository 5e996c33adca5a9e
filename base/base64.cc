/*
 * Decodes standard Base64 into a local string that replaces the output only on success.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {

namespace {

// Value of a Base64 character, or -1.
int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool Decode(std::string_view input, std::string* out) {
  if (input.size() % 4 != 0)
    return false;
  size_t padding = 0;
  if (!input.empty() && input.back() == '=') {
    padding = 1;
    if (input[input.size() - 2] == '=')
      padding = 2;
  }
  out->reserve(input.size() / 4 * 3);
  // Padding is left out of the loop: for "TWE=" three characters give 18 bits, so two bytes are
  // written and the last 2 bits are dropped.
  const size_t data_chars = input.size() - padding;
  uint32_t bits = 0;
  int bit_count = 0;
  for (size_t i = 0; i < data_chars; ++i) {
    const int value = DecodeChar(input[i]);
    if (value < 0)
      return false;  // includes '=' before the end
    // Only the 8 bits just above bit_count are read, so bits shifted past the top of the word are
    // never needed.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out->push_back(static_cast<char>((bits >> bit_count) & 0xFF));
    }
  }
  return true;
}

}  // namespace

bool Base64Decode(std::string_view input, std::string* output) {
  std::string decoded;
  if (!Decode(input, &decoded)) {
    output->clear();
    return false;
  }
  output->swap(decoded);
  return true;
}

}  // namespace base
