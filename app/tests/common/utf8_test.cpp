#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvoro::utf8 {
namespace {

// One table for the one rule: what is well-formed, and what replace_invalid makes of it.
TEST(Utf8, WellFormedAndReplaced) {
  struct Case { std::string in; bool valid; std::string replaced; };
  const std::string r(kReplacement);
  const Case cases[] = {
      {"", true, ""},
      {"P\xC5\x99\xC3\xADli\xC5\xA1 \xE2\x82\xAC \xF0\x9F\x8E\xA4", true, "P\xC5\x99\xC3\xADli\xC5\xA1 \xE2\x82\xAC \xF0\x9F\x8E\xA4"},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},                      // overlong "/"
      {"\xE0\x80\xAF", false, r + r + r},              // overlong, three bytes
      {"\xED\xA0\x80", false, r + r + r},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false, r + r + r + r},      // above U+10FFFF
      {"\xC5", false, r},                              // cut short at the end
      {"\xE2\x82x", false, r + r + "x"},
      {"\x80", false, r},                              // lone continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid(c.in), c.valid) << c.in;
    EXPECT_EQ(replace_invalid(c.in), c.replaced) << c.in;
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t c : {U'\0', U'a', U'\u00E9', U'\u0159', U'\u20AC', U'\uFFFD', U'\U0001F3A4', U'\U0010FFFF'}) {
    std::string encoded;
    append(encoded, c);
    char32_t decoded = 0;
    EXPECT_EQ(decode(encoded, 0, decoded), encoded.size());
    EXPECT_EQ(decoded, c);
  }
  char32_t untouched = U'x';
  EXPECT_EQ(decode("\xC0\x80", 0, untouched), 0u);
  EXPECT_EQ(untouched, U'x');
}

}  // namespace
}  // namespace halvoro::utf8
