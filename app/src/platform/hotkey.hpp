// Global keyboard shortcuts: key combinations taken for the whole desktop, whichever
// window has the focus, reported as presses and releases.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/accelerator.hpp"
#include "common/result.hpp"

namespace halvoro::platform {

// A combination of modifiers and one key, read from an accelerator text by
// parse_accelerator (common/accelerator.hpp).
using Shortcut = Accelerator;
using halvoro::modifier_alt;
using halvoro::modifier_control;
using halvoro::modifier_shift;
using halvoro::modifier_super;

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
