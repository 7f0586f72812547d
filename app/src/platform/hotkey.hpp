// Global keyboard shortcuts: key combinations taken for the whole desktop, whichever
// window has the focus, reported as presses and releases.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace halvoro::platform {

// Bits of Shortcut::modifiers.
enum Modifier : unsigned {
  modifier_shift = 1u << 0,
  modifier_control = 1u << 1,
  modifier_alt = 1u << 2,
  modifier_super = 1u << 3,
};

struct Shortcut {
  unsigned modifiers = 0;
  // The key's canonical name: "A".."Z", "0".."9", "F1".."F24", "Space", "Enter", "Tab",
  // "Escape", "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up",
  // "Down", "Left", "Right", "Minus", "Equal", "Comma", "Period", "Slash", "Backslash",
  // "Semicolon", "Quote", "BracketLeft", "BracketRight", "Backquote", "PrintScreen", "Pause".
  std::string key;

  // The canonical text, modifiers in the order Ctrl, Alt, Shift, Super: "Ctrl+Shift+Space".
  std::string to_string() const;
  bool operator==(const Shortcut&) const = default;
};

// Reads accelerator texts such as "Alt+M", "Ctrl+Shift+Space" or "Super+F9": modifiers
// (Alt, Ctrl or Control, Shift, Super or Meta or Cmd) joined by '+' to one key, in any case,
// blanks around the parts allowed.
Result<Shortcut> parse_accelerator(std::string_view text);

enum class ShortcutState { pressed, released };

struct ShortcutEvent {
  ShortcutState state;
};

// The global-shortcut service. The handler runs on the service's own thread: once when a
// registered combination is pressed (holding it down does not repeat) and once when it is
// released. The handler must not destroy the service.
class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, ShortcutEvent)>;

  explicit GlobalShortcuts(Handler handler);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Takes the combination for this program. Fails when the text is not an accelerator,
  // when the key is not on the keyboard, or when another program holds the combination.
  Status register_shortcut(std::string_view accelerator);
  // Gives every registered combination back.
  void unregister_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvoro::platform
