/*
 * Table-driven tests of Base64Decode. Each case gives an input, whether it must be accepted, and
 * the bytes expected. Accepted inputs use the standard alphabet with padding up to a multiple of
 * four characters. Whitespace, URL-safe characters, misplaced or excess padding and stray bytes
 * must be refused, and refusal must leave the output empty.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DecodeCase {
  const char* name;
  std::string input;
  bool ok;
  std::string output;  // expected when ok
};

class Base64DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(Base64DecodeTest, DecodesOrRefusesWithEmptyOutput) {
  const DecodeCase& c = GetParam();
  // Starting from a non-empty value checks that decoding replaces the output on success and clears
  // it on failure.
  std::string output = "stale";
  EXPECT_EQ(base::Base64Decode(c.input, &output), c.ok);
  EXPECT_EQ(output, c.ok ? c.output : std::string());
}

// Example: "Zm8=" is four characters with one pad, so it yields two bytes, "fo". "Zm9vZ" has five
// characters and no padding can complete it.
const DecodeCase kCases[] = {
    {"Empty", "", true, ""},
    {"NoPadding", "Zm9v", true, "foo"},
    {"OnePad", "Zm8=", true, "fo"},
    {"TwoPads", "Zg==", true, "f"},
    {"Longer", "Zm9vYmFy", true, "foobar"},
    {"PlusAndSlash", "+/+/", true, std::string("\xfb\xff\xbf", 3)},
    {"BinaryWithNul", "AAEC/w==", true, std::string("\x00\x01\x02\xff", 4)},
    {"UrlSafeMinus", "-_8=", false, ""},
    {"MissingPadding", "Zg", false, ""},
    {"MissingOnePad", "Zm8", false, ""},
    {"TooLong", "Zm9vZ", false, ""},
    {"ThreePads", "Z===", false, ""},
    {"AllPads", "====", false, ""},
    {"PadInMiddle", "Zg==Zm9v", false, ""},
    {"PadBeforeData", "Z=9v", false, ""},
    {"TrailingNewline", "Zm9v\n", false, ""},
    {"InnerSpace", "Zm9v Zm9v", false, ""},
    {"LeadingSpace", " Zm9v", false, ""},
    {"NonAsciiByte", "Zm9\xc3", false, ""},
    {"NulInside", std::string("Zm\0v", 4), false, ""},
    {"Dot", "Zm9.", false, ""},
};

// Each instance is named after its case, so case names must be unique and valid in a test name.
INSTANTIATE_TEST_SUITE_P(Table, Base64DecodeTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

}  // namespace
