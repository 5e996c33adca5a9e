#ifndef BASE_BASE64_H_
#define BASE_BASE64_H_

#include <string>
#include <string_view>

namespace base {

// Decodes standard Base64 (alphabet A-Z a-z 0-9 + /) with '=' padding to a multiple of four
// characters. Anything else (another character, white space, a wrong length, missing or misplaced
// padding) gives false and an empty *output. Empty input decodes to empty output.
bool Base64Decode(std::string_view input, std::string* output);

}  // namespace base

#endif  // BASE_BASE64_H_
