// Synthetic key presses, delivered to whichever window has the keyboard focus.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace halvoro::platform {

enum class Key { control, v };

// One key event: the generic Control key, or the key that gives "v" in the current layout.
struct KeyInput {
  Key key;
  bool key_up;
};

// The paste shortcut: Control down, V down, V up, Control up.
inline constexpr std::array<KeyInput, 4> paste_keys{{
    {Key::control, false},
    {Key::v, false},
    {Key::v, true},
    {Key::control, true},
}};

// Sends the events in one burst, with no pause between them. First waits, for about a
// second at most, until no modifier key is held down, so that a modifier the user still
// holds (the Alt of the dictation shortcut) does not turn Ctrl+V into Ctrl+Alt+V. Returns
// how many events were delivered.
std::size_t send_keys(std::span<const KeyInput> inputs);

}  // namespace halvoro::platform
