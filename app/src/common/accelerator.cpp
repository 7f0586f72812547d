/*
 * Reads accelerator texts into an Accelerator and prints them back. parse_accelerator splits the
 * text at each '+' and trims every part. It lowers the case of each part, resolves every part but
 * the last to a modifier bit through modifier_named, and resolves the last to a canonical key name
 * through key_named. to_string rebuilds the canonical text from the bits and the key, and
 * keysym_name maps a canonical key name to its X keysym name. The alias tables are searched in
 * order and hold only lower-case names.
 */
#include "common/accelerator.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace halvoro {
namespace {

// Only spaces and tabs count as blanks here.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// `name` in lower case.
std::optional<unsigned> modifier_named(std::string_view name) {
  static constexpr std::pair<std::string_view, unsigned> kNames[] = {
      {"ctrl", modifier_control},
      {"control", modifier_control},
      {"cmdorctrl", modifier_control},
      {"cmdorcontrol", modifier_control},
      {"commandorctrl", modifier_control},
      {"commandorcontrol", modifier_control},
      {"alt", modifier_alt},
      {"option", modifier_alt},
      {"shift", modifier_shift},
      {"super", modifier_super},
      {"meta", modifier_super},
      {"cmd", modifier_super},
      {"command", modifier_super},
      {"win", modifier_super},
  };
  for (auto [alias, bit] : kNames)
    if (alias == name) return bit;
  return std::nullopt;
}

// 1 to 24 for "f1" to "f24", else 0.
int function_key(std::string_view name) {
  // Accepts two or three characters after an 'f' with no leading zero, so "f0" and "f05" give 0.
  if (name.size() < 2 || name.size() > 3 || name[0] != 'f' || name[1] == '0') return 0;
  int number = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return 0;
    // Example: "f12" builds 1, then 1 × 10 + 2 = 12; "f25" builds 25 and is refused below.
    number = number * 10 + (c - '0');
  }
  return number <= 24 ? number : 0;
}

bool is_letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Anything that is not a lower-case letter is kept as it is, so '7' stays "7".
std::string upper(char c) {
  return std::string(1, c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
}

// `name` in lower case; the canonical key name, if it is a key.
std::optional<std::string> key_named(std::string_view name) {
  // A single letter or digit is the key itself: "m" gives "M".
  if (name.size() == 1 && is_letter_or_digit(name[0])) return upper(name[0]);
  // The key codes of web pages: "KeyM", "Digit1".
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z') return upper(name[3]);
  if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9')
    return upper(name[5]);
  // "f9" gives "F9".
  if (const int number = function_key(name); number > 0) return "F" + std::to_string(number);
  // Several aliases, including the punctuation characters themselves, map to one canonical name.
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"space", "Space"},
      {"enter", "Enter"},
      {"return", "Enter"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "Backspace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"ins", "Insert"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "PageUp"},
      {"pgup", "PageUp"},
      {"pagedown", "PageDown"},
      {"pgdn", "PageDown"},
      {"up", "Up"},
      {"arrowup", "Up"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
      {"plus", "Plus"},
      {"+", "Plus"},
      {"minus", "Minus"},
      {"-", "Minus"},
      {"equal", "Equal"},
      {"=", "Equal"},
      {"comma", "Comma"},
      {",", "Comma"},
      {"period", "Period"},
      {".", "Period"},
      {"slash", "Slash"},
      {"/", "Slash"},
      {"backslash", "Backslash"},
      {"\\", "Backslash"},
      {"semicolon", "Semicolon"},
      {";", "Semicolon"},
      {"quote", "Quote"},
      {"'", "Quote"},
      {"bracketleft", "BracketLeft"},
      {"[", "BracketLeft"},
      {"bracketright", "BracketRight"},
      {"]", "BracketRight"},
      {"backquote", "Backquote"},
      {"`", "Backquote"},
      {"printscreen", "PrintScreen"},
      {"print", "PrintScreen"},
      {"pause", "Pause"},
  };
  for (auto [alias, canonical] : kNames)
    if (alias == name) return std::string(canonical);
  return std::nullopt;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string Accelerator::to_string() const {
  // The print order is fixed and does not follow the bit values: Shift is bit 0 but comes third.
  static constexpr std::pair<unsigned, std::string_view> kOrder[] = {{modifier_control, "Ctrl"},
                                                                     {modifier_alt, "Alt"},
                                                                     {modifier_shift, "Shift"},
                                                                     {modifier_super, "Super"}};
  std::string text;
  for (auto [bit, name] : kOrder)
    if (modifiers & bit) (text += name) += '+';
  return text + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  // Text made only of blanks fails here, before any splitting.
  if (trim_blanks(text).empty()) return fail("the shortcut is empty");
  std::vector<std::string_view> parts;
  // A text with n '+' characters gives n + 1 parts, and a trailing '+' leaves an empty last part:
  // "Ctrl + M" gives "Ctrl" and "M".
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(trim_blanks(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // A '+' after the last separator is the key itself: "Ctrl++", "+".
  if (parts.size() >= 2 && parts.back().empty() && parts[parts.size() - 2].empty()) {
    // Example: "Ctrl++" splits into "Ctrl", "", "". Dropping the last part and renaming the empty
    // one gives "Ctrl", "+". "+" alone becomes the single part "+".
    parts.pop_back();
    parts.back() = "+";
  }
  Accelerator accelerator;
  // Every part before the last must be a modifier: "Ctrl++M" splits into "Ctrl", "", "M" and fails
  // on the empty middle part.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return fail("the shortcut " + quoted(text) + " has an empty part");
    const std::optional<unsigned> bit = modifier_named(ascii_lower(parts[i]));
    if (!bit) return fail("unknown modifier " + quoted(parts[i]) + " in the shortcut " + quoted(text));
    // Duplicates are found by bit, so "Ctrl+Control+M" fails even though the two aliases differ.
    if (accelerator.modifiers & *bit)
      return fail("the modifier " + quoted(parts[i]) + " appears twice in the shortcut " + quoted(text));
    accelerator.modifiers |= *bit;
  }
  const std::string_view key = parts.back();
  const std::string name = ascii_lower(key);
  // "Ctrl+" leaves an empty key, and "Ctrl+Shift" ends in a modifier; both fail as having no key.
  if (key.empty() || modifier_named(name)) return fail("the shortcut " + quoted(text) + " has no key");
  // The key part "+" is found in the table and becomes "Plus".
  std::optional<std::string> canonical = key_named(name);
  if (!canonical) return fail("unknown key " + quoted(key) + " in the shortcut " + quoted(text));
  accelerator.key = std::move(*canonical);
  return accelerator;
}

std::string keysym_name(std::string_view key) {
  if (key.empty()) return {};
  // A one-character key such as "M" or "7" becomes its lower-case form.
  if (key.size() == 1) return std::string(1, ascii_lower(key[0]));
  // Function keys such as "F5" or "F24" keep their name unchanged.
  if (key[0] == 'F' && key.size() <= 3 && key[1] >= '1' && key[1] <= '9') return std::string(key);
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
      {"Space", "space"},
      {"Enter", "Return"},
      {"Tab", "Tab"},
      {"Escape", "Escape"},
      {"Backspace", "BackSpace"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"Home", "Home"},
      {"End", "End"},
      {"PageUp", "Page_Up"},
      {"PageDown", "Page_Down"},
      {"Up", "Up"},
      {"Down", "Down"},
      {"Left", "Left"},
      {"Right", "Right"},
      {"Plus", "plus"},
      {"Minus", "minus"},
      {"Equal", "equal"},
      {"Comma", "comma"},
      {"Period", "period"},
      {"Slash", "slash"},
      {"Backslash", "backslash"},
      {"Semicolon", "semicolon"},
      {"Quote", "apostrophe"},
      {"BracketLeft", "bracketleft"},
      {"BracketRight", "bracketright"},
      {"Backquote", "grave"},
      {"PrintScreen", "Print"},
      {"Pause", "Pause"},
  };
  // Matching is case-sensitive against canonical names, and anything not found gives the empty
  // string below.
  for (auto [canonical, x_name] : names)
    if (canonical == key) return std::string(x_name);
  return {};
}

}  // namespace halvoro
