// Accelerator texts such as "Alt+M", "Ctrl+Shift+Space" or "Super+F9": the one grammar of
// the global shortcut and of the tray menu's item accelerators. Each side maps the result
// to its own key values.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvoro {

// Bits of Accelerator::modifiers.
enum Modifier : unsigned {
  modifier_shift = 1u << 0,
  modifier_control = 1u << 1,
  modifier_alt = 1u << 2,
  modifier_super = 1u << 3,
};

struct Accelerator {
  unsigned modifiers = 0;
  // The key's canonical name: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Tab",
  // "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up",
  // "Down", "Left", "Right", "Plus", "Minus", "Equal", "Comma", "Period", "Slash",
  // "Backslash", "Semicolon", "Quote", "BracketLeft", "BracketRight", "Backquote",
  // "PrintScreen", "Pause".
  std::string key;

  // The canonical text, modifiers in the order Ctrl, Alt, Shift, Super: "Ctrl+Shift+Space".
  std::string to_string() const;
  bool operator==(const Accelerator&) const = default;
};

// Reads an accelerator: modifiers joined by '+' to one key, in any letter case, blanks
// around the parts allowed. Modifiers: Ctrl (Control, CmdOrCtrl, CommandOrControl), Alt
// (Option), Shift, Super (Meta, Cmd, Command, Win); "Cmd" is the Super key, as in the
// global-shortcut convention, and only CmdOrCtrl stands for Ctrl. Keys: a letter or digit
// (also as "KeyM", "Digit1"), F1..F24, the names above with a few short forms ("Esc",
// "Return", "PgUp", "ArrowUp", ...), and the punctuation characters of the named keys
// ("-", "=", ",", ".", "/", "\", ";", "'", "[", "]", "`", "+": "Ctrl++" is Ctrl+Plus).
Result<Accelerator> parse_accelerator(std::string_view text);

// The X keysym name of a canonical key name ("m", "F5", "Page_Up", "plus"), which is also
// the name GDK gives its key value; empty for a name that is no key.
std::string keysym_name(std::string_view key);

}  // namespace halvoro
