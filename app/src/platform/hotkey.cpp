// The accelerator syntax, independent of the platform that grabs the keys.
#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hotkey.hpp"

namespace halvoro::platform {
namespace {

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values,
// which it does not accept; callers compare the result against lower-case tables.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only spaces and tabs are trimmed, so a part holding a newline keeps it and matches no modifier
// or key name.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Several aliases share one bit: "meta", "cmd" and "command" all give modifier_super, so
// "Meta+Cmd+X" counts as a repeated modifier. The name must already be lower case.
std::optional<unsigned> modifier_named(std::string_view name) {
  static constexpr std::pair<std::string_view, unsigned> names[] = {
      {"alt", modifier_alt},     {"ctrl", modifier_control},  {"control", modifier_control},
      {"shift", modifier_shift}, {"super", modifier_super},   {"meta", modifier_super},
      {"cmd", modifier_super},   {"command", modifier_super},
  };
  for (auto [alias, bit] : names)
    if (alias == name) return bit;
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// `name` in lower case; the canonical key name, if it is a key.
std::optional<std::string> key_named(const std::string& name) {
  // A single letter or digit becomes its upper-case form: "m" gives "M" and "7" stays "7".
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9')))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[0]))));
  // The key codes of web pages: "KeyM", "Digit1".
  if (name.size() == 4 && name.starts_with("key") && name[3] >= 'a' && name[3] <= 'z')
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(name[3]))));
  if (name.size() == 6 && name.starts_with("digit") && name[5] >= '0' && name[5] <= '9')
    return std::string(1, name[5]);
  // This accepts "f1" to "f24". The non-zero second character rejects "f0" and "f01". The length
  // limit keeps std::stoi to at most two digits, so "f25" and "f99" pass this check, fail the
  // range test and then match nothing in the table.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      all_digits(std::string_view(name).substr(1)) && name[1] != '0') {
    int number = std::stoi(name.substr(1));
    if (number >= 1 && number <= 24) return "F" + std::to_string(number);
  }
  // The whole lowered name must equal an alias, and each alias maps to one canonical spelling:
  // "pgdn" and "pagedown" both give "PageDown".
  static constexpr std::pair<std::string_view, std::string_view> names[] = {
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
  for (auto [alias, canonical] : names)
    if (alias == name) return std::string(canonical);
  return std::nullopt;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

// Modifiers always come out in the order Ctrl, Alt, Shift, Super, whatever order they were typed
// in, so parsing "shift+ctrl+a" and printing gives "Ctrl+Shift+A". A shortcut without modifiers
// prints as its key alone.
std::string Shortcut::to_string() const {
  std::string text;
  static constexpr std::pair<unsigned, std::string_view> order[] = {{modifier_control, "Ctrl"},
                                                                    {modifier_alt, "Alt"},
                                                                    {modifier_shift, "Shift"},
                                                                    {modifier_super, "Super"}};
  for (auto [bit, name] : order)
    if (modifiers & bit) (text += name) += '+';
  return text + key;
}

Result<Shortcut> parse_accelerator(std::string_view text) {
  if (trim(text).empty()) return fail("the shortcut is empty");
  std::vector<std::string_view> parts;
  // Every '+' splits the text, so "Ctrl + Shift + K" gives the parts "Ctrl", "Shift" and "K". No
  // key can be named by a literal plus: in "Ctrl++" the middle part is empty.
  for (std::size_t start = 0;;) {
    std::size_t plus = text.find('+', start);
    parts.push_back(
        trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  // Every part but the last must be a modifier. The last part is the key and is checked after this
  // loop.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return fail("the shortcut " + quoted(text) + " has an empty part");
    std::optional<unsigned> bit = modifier_named(lower(parts[i]));
    if (!bit) return fail("unknown modifier " + quoted(parts[i]) + " in the shortcut " + quoted(text));
    // Repeats are detected by bit, not by spelling, so "Ctrl+Control+X" fails too.
    if (shortcut.modifiers & *bit)
      return fail("the modifier " + quoted(parts[i]) + " appears twice in the shortcut " + quoted(text));
    shortcut.modifiers |= *bit;
  }
  std::string_view key = parts.back();
  // A text made only of modifiers, such as "Alt+Shift", is reported as having no key rather than
  // as naming an unknown key.
  if (key.empty() || modifier_named(lower(key))) return fail("the shortcut " + quoted(text) + " has no key");
  std::optional<std::string> name = key_named(lower(key));
  if (!name) return fail("unknown key " + quoted(key) + " in the shortcut " + quoted(text));
  // Only the canonical key name is kept, so "control+keym" and "Ctrl+M" produce equal shortcuts.
  shortcut.key = std::move(*name);
  return shortcut;
}

}  // namespace halvoro::platform
