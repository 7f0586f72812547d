// The accelerator grammar shared by the global shortcut and the tray menu.
#include "common/accelerator.hpp"

#include <gtest/gtest.h>

namespace halvoro {
namespace {

TEST(ParseAccelerator, ReadsModifiersAndKeysInAnyCase) {
  // Each case gives the input text, the modifier bitmask it must parse to, and what to_string
  // writes back.
  struct Case {
    const char* text;
    unsigned modifiers;
    const char* canonical;
  } cases[] = {
      {"Alt+M", modifier_alt, "Alt+M"},
      {"alt+m", modifier_alt, "Alt+M"},
      {"ctrl+shift+q", modifier_control | modifier_shift, "Ctrl+Shift+Q"},
      {"Shift+CONTROL+space", modifier_control | modifier_shift, "Ctrl+Shift+Space"},
      {" Ctrl + Alt + Delete ", modifier_control | modifier_alt, "Ctrl+Alt+Delete"},
      {"F12", 0, "F12"},
      {"PageDown", 0, "PageDown"},
      // Every spelling of each modifier; "Cmd" is the Super key, only CmdOrCtrl is Ctrl.
      {"Super+F9", modifier_super, "Super+F9"},
      {"Meta+F24", modifier_super, "Super+F24"},
      {"cmd+alt+0", modifier_super | modifier_alt, "Alt+Super+0"},
      {"Command+Q", modifier_super, "Super+Q"},
      {"Win+E", modifier_super, "Super+E"},
      {"CmdOrCtrl+Q", modifier_control, "Ctrl+Q"},
      {"CommandOrControl+Enter", modifier_control, "Ctrl+Enter"},
      {"CmdOrControl+A", modifier_control, "Ctrl+A"},
      {"CommandOrCtrl+A", modifier_control, "Ctrl+A"},
      {"Option+M", modifier_alt, "Alt+M"},
      // Key names, their short forms and the key codes of web pages.
      {"Alt+Return", modifier_alt, "Alt+Enter"},
      {"Alt+esc", modifier_alt, "Alt+Escape"},
      {"Ctrl+Tab", modifier_control, "Ctrl+Tab"},
      {"Ctrl+PgUp", modifier_control, "Ctrl+PageUp"},
      {"Alt+ArrowUp", modifier_alt, "Alt+Up"},
      {"Alt+KeyM", modifier_alt, "Alt+M"},
      {"Alt+Digit5", modifier_alt, "Alt+5"},
      {"Ctrl+-", modifier_control, "Ctrl+Minus"},
      {"Ctrl+`", modifier_control, "Ctrl+Backquote"},
      {"Ctrl+Plus", modifier_control, "Ctrl+Plus"},
      {"Ctrl++", modifier_control, "Ctrl+Plus"},
      {"+", 0, "Plus"},
  };
  // to_string writes modifiers in a fixed order whatever the input order: Ctrl comes first and
  // Super comes after Alt. So "Shift+CONTROL+space" becomes "Ctrl+Shift+Space" and "cmd+alt+0"
  // becomes "Alt+Super+0". Spaces around parts are dropped.
  for (const Case& c : cases) {
    // A "+" standing as the last part is the key Plus, so "Ctrl++" and a lone "+" both parse. An
    // empty part anywhere else is refused by the next test.
    Result<Accelerator> parsed = parse_accelerator(c.text);
    // ASSERT stops at the first refused text and shows its error, because the lines after it would
    // read a failed result.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(parsed->to_string(), c.canonical) << c.text;
  }
}

TEST(ParseAccelerator, RefusesTextsThatAreNoAccelerator) {
  // Each case pairs a text with the exact message the parser must give for it.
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
      {"Ctrl+++", "the shortcut \"Ctrl+++\" has an empty part"},
      {"Hyper+M", "unknown modifier \"Hyper\" in the shortcut \"Hyper+M\""},
      {"M+Alt", "unknown modifier \"M\" in the shortcut \"M+Alt\""},
      {"Alt+Alt+M", "the modifier \"Alt\" appears twice in the shortcut \"Alt+Alt+M\""},
      {"Ctrl+CmdOrCtrl+M", "the modifier \"CmdOrCtrl\" appears twice in the shortcut \"Ctrl+CmdOrCtrl+M\""},
      {"Alt+Foo", "unknown key \"Foo\" in the shortcut \"Alt+Foo\""},
      {"Alt+F0", "unknown key \"F0\" in the shortcut \"Alt+F0\""},
      {"Alt+F25", "unknown key \"F25\" in the shortcut \"Alt+F25\""},
      {"Alt+F99999999999", "unknown key \"F99999999999\" in the shortcut \"Alt+F99999999999\""},
      {"Alt+MM", "unknown key \"MM\" in the shortcut \"Alt+MM\""},
      {"Alt+KeyMM", "unknown key \"KeyMM\" in the shortcut \"Alt+KeyMM\""},
      {"Ctrl+!", "unknown key \"!\" in the shortcut \"Ctrl+!\""},
      {"Alt+ř", "unknown key \"ř\" in the shortcut \"Alt+ř\""},
  };
  // Each text breaks one rule. A trailing "+" means there is no key, and any other empty part is
  // refused. Every part before the last must be a modifier, hence "M+Alt". Each modifier may
  // appear only once under any spelling, and CmdOrCtrl repeats Ctrl. Function keys run only from
  // F1 to F24.
  for (const Case& c : cases) {
    Result<Accelerator> parsed = parse_accelerator(c.text);
    ASSERT_FALSE(parsed) << c.text;
    // Messages quote the whole shortcut as given and name the offending part in its original
    // spelling.
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

// Both the X grab and the GTK tray look the key up by its keysym name.
TEST(Accelerator, KeysymNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"M", "m"}, {"7", "7"}, {"F5", "F5"}, {"F24", "F24"}, {"PageUp", "Page_Up"},
      {"Enter", "Return"}, {"Plus", "plus"}, {"Backquote", "grave"}, {"Nothing", ""}, {"", ""},
  };
  // Letters become lower case, and several keys take their keysym spelling, such as Page_Up,
  // Return or grave. An unknown or empty key gives an empty string.
  for (auto [key, name] : cases) EXPECT_EQ(keysym_name(key), name) << key;
}

}  // namespace
}  // namespace halvoro
