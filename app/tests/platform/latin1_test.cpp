/*
 * Checks UTF-8 to Latin-1 conversion: characters Latin-1 cannot hold, and every byte of a
 * malformed UTF-8 sequence, become '?', and clean text converts back unchanged.
 */
#include <gtest/gtest.h>

#include "platform/linux/latin1.hpp"

namespace halvoro::platform {
namespace {

TEST(Latin1, ConvertsBothWaysAndMarksWhatLatin1CannotHold) {
  struct Case {
    std::string utf8, latin1;
  } cases[] = {
      {"plain ASCII\n", "plain ASCII\n"},
      {"café ÿ", "caf\xE9 \xFF"},
      {"Příliš", "P?\xEDli?"},
      {"€ 😀", "? ?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_to_latin1(c.utf8), c.latin1) << c.utf8;
    // The way back is checked only when no '?' was produced, because a '?' cannot be turned back
    // into the character it replaced.
    if (c.latin1.find('?') == std::string::npos) {
      EXPECT_EQ(latin1_to_utf8(c.latin1), c.utf8) << c.utf8;
    }
  }
}

TEST(Latin1, MalformedUtf8BecomesQuestionMarks) {
  struct Case {
    std::string utf8, latin1;
  } cases[] = {
      {"a\xC3", "a?"},               // cut short at the end
      {"\xC3(", "?("},               // continuation missing
      {"\x80x", "?x"},               // stray continuation
      {"\xC0\xAF", "??"},            // overlong '/'
      {"\xED\xA0\x80", "???"},       // surrogate
      {"\xF4\x90\x80\x80", "????"},  // above U+10FFFF
  };
  // The expected results give one '?' per byte of the bad sequence. A byte that ends a broken
  // sequence early, like the '(' after a lone lead byte, is read again as a character of its own.
  for (const Case& c : cases) EXPECT_EQ(utf8_to_latin1(c.utf8), c.latin1);
}

}  // namespace
}  // namespace halvoro::platform
