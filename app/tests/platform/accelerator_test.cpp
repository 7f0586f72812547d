/*
 * Checks parse_accelerator in both directions. Texts it accepts must yield the expected modifier
 * bits, the key's name and the canonical string that to_string rebuilds. Texts it refuses must
 * yield one exact error message. The accepted cases show that modifiers are matched without regard
 * to case, that aliases map to one modifier (Meta and cmd to Super, CONTROL to Ctrl), that spaces
 * around parts are dropped, and that key aliases are reduced to one name. The canonical form puts
 * Ctrl first and Super after Alt, whatever the input order.
 */
#include <gtest/gtest.h>

#include "platform/hotkey.hpp"

namespace halvoro::platform {
namespace {

TEST(ParseAccelerator, ReadsModifiersAndKeysInAnyCase) {
  struct Case {
    const char* text;
    unsigned modifiers;
    const char* key;
    const char* canonical;
  } cases[] = {
      {"Alt+M", modifier_alt, "M", "Alt+M"},
      {"alt+m", modifier_alt, "M", "Alt+M"},
      {"Ctrl+Shift+Space", modifier_control | modifier_shift, "Space", "Ctrl+Shift+Space"},
      {"Shift+CONTROL+space", modifier_control | modifier_shift, "Space", "Ctrl+Shift+Space"},
      {"Super+F9", modifier_super, "F9", "Super+F9"},
      {"Meta+F24", modifier_super, "F24", "Super+F24"},
      {"cmd+alt+0", modifier_super | modifier_alt, "0", "Alt+Super+0"},
      {" Ctrl + Alt + Delete ", modifier_control | modifier_alt, "Delete", "Ctrl+Alt+Delete"},
      {"Alt+Return", modifier_alt, "Enter", "Alt+Enter"},
      {"Alt+esc", modifier_alt, "Escape", "Alt+Escape"},
      {"Ctrl+Tab", modifier_control, "Tab", "Ctrl+Tab"},
      {"Ctrl+PageDown", modifier_control, "PageDown", "Ctrl+PageDown"},
      {"Alt+ArrowUp", modifier_alt, "Up", "Alt+Up"},
      {"Ctrl+-", modifier_control, "Minus", "Ctrl+Minus"},
      {"Alt+KeyM", modifier_alt, "M", "Alt+M"},
      {"Alt+Digit5", modifier_alt, "5", "Alt+5"},
      {"F12", 0, "F12", "F12"},
  };
  for (const Case& c : cases) {
    Result<Shortcut> parsed = parse_accelerator(c.text);
    // ASSERT stops this test at the first refused text, so parsed-> below never touches a failed
    // Result, and the message shows the parser's reason.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->key, c.key) << c.text;
    EXPECT_EQ(parsed->to_string(), c.canonical) << c.text;
  }
}

// Every part but the last is read as a modifier, which is why "M+Alt" names M as the unknown
// modifier. Function keys run only from F1 to F24, and a huge number such as F99999999999 is
// reported as an unknown key rather than overflowing.
TEST(ParseAccelerator, RefusesTextsThatAreNoAccelerator) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "the shortcut is empty"},
      {"   ", "the shortcut is empty"},
      {"Alt+", "the shortcut \"Alt+\" has no key"},
      {"Ctrl+Alt", "the shortcut \"Ctrl+Alt\" has no key"},
      {"+M", "the shortcut \"+M\" has an empty part"},
      {"Alt++M", "the shortcut \"Alt++M\" has an empty part"},
      {"Hyper+M", "unknown modifier \"Hyper\" in the shortcut \"Hyper+M\""},
      {"M+Alt", "unknown modifier \"M\" in the shortcut \"M+Alt\""},
      {"Alt+Alt+M", "the modifier \"Alt\" appears twice in the shortcut \"Alt+Alt+M\""},
      {"Alt+Foo", "unknown key \"Foo\" in the shortcut \"Alt+Foo\""},
      {"Alt+F0", "unknown key \"F0\" in the shortcut \"Alt+F0\""},
      {"Alt+F25", "unknown key \"F25\" in the shortcut \"Alt+F25\""},
      {"Alt+F99999999999", "unknown key \"F99999999999\" in the shortcut \"Alt+F99999999999\""},
      {"Alt+MM", "unknown key \"MM\" in the shortcut \"Alt+MM\""},
      {"Alt+ř", "unknown key \"ř\" in the shortcut \"Alt+ř\""},
  };
  for (const Case& c : cases) {
    Result<Shortcut> parsed = parse_accelerator(c.text);
    // The Result must be checked as failed before error() is read.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace halvoro::platform
