#include "common/text.hpp"

#include <gtest/gtest.h>

namespace halvoro {
namespace {

TEST(TrimUnicodeWhitespace, Table) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\nslovo\n", "slovo"},
      {"\xC2\xA0text\xE3\x80\x80", "text"},          // U+00A0 before, U+3000 after
      {"\xE2\x80\xA8" "x\xE2\x80\x89", "x"},          // U+2028, U+2009
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},             // U+200B is not White_Space
      {"P\xC5\x99\xC3\xADli\xC5\xA1", "P\xC5\x99\xC3\xADli\xC5\xA1"},
      {" \xFF ", "\xFF"},                             // a stray byte is kept
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \xC2\xA0\t"));
  EXPECT_FALSE(is_blank(" x "));
}

TEST(AsciiLower, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Content-Security-POLICY @[`{"), "content-security-policy @[`{");
  // Upper-case letters outside ASCII and bytes of other sequences stay as they are.
  EXPECT_EQ(ascii_lower("\xC5\x98\xC3\x89X\xFF"), "\xC5\x98\xC3\x89x\xFF");
}

TEST(SizeText, WholeMebibytesOrKibibytesElseBytes) {
  EXPECT_EQ(size_text(16u << 20), "16 MiB");
  EXPECT_EQ(size_text(1536u << 10), "1536 KiB");
  EXPECT_EQ(size_text(1024), "1 KiB");
  EXPECT_EQ(size_text(1000), "1000 B");
  EXPECT_EQ(size_text((16u << 20) + 1), "16777217 B");
}

TEST(RemoveControlCharacters, KeepsTabAndLineBreaksOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"pred\0po"s, "predpo"},
      {"\0\0"s, ""},
      {"a\tb\nc\r\nd", "a\tb\nc\r\nd"},
      {"\x1B[31mrudá\x1B[0m", "[31mrudá[0m"},  // ESC of a terminal sequence
      {"zvonek\a, krok\bzpět, \x01\x1F\x0B\x0C", "zvonek, krokzpět, "},
      {"del\x7F", "del"},
      {"c1\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F.", "c1."},            // U+0080, NEL, CSI, U+009F
      {"\xC2\xA0\xC2\xBF\xC3\x85", "\xC2\xA0\xC2\xBF\xC3\x85"},  // U+00A0 and above stay
      {"\xE2\x80\x8B\xF0\x9F\x8E\x99", "\xE2\x80\x8B\xF0\x9F\x8E\x99"},
      {"\x85\xC2", "\x85\xC2"},  // stray bytes are no C1 characters
      {"Příliš žluťoučký kůň", "Příliš žluťoučký kůň"},
  };
  for (const Case& c : cases) EXPECT_EQ(remove_control_characters(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvoro
