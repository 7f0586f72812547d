// Key events through the XTEST extension, on a short-lived connection of their own (a
// paste is rare, and a fresh connection always sees the current keyboard mapping).
#include "platform/linux/xlib.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "platform/keystrokes.hpp"
#include "platform/linux/x11_errors.hpp"

namespace halvoro::platform {
namespace {

using namespace std::chrono_literals;

// One second at 10 ms steps gives at most about 100 keymap queries.
constexpr auto modifier_wait = 1s;
constexpr auto modifier_poll = 10ms;

// The modifier map holds 8 rows of max_keypermod keycodes, one row per modifier, with 0 in unused
// slots.
std::vector<KeyCode> modifier_keycodes(Display* display) {
  std::vector<KeyCode> codes;
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
      if (map->modifiermap[i] != 0) codes.push_back(map->modifiermap[i]);
    XFreeModifiermap(map);
  }
  return codes;
}

// XQueryKeymap fills 256 bits, one per keycode; keycode 50 is byte 6, bit 2.
bool any_key_down(Display* display, const std::vector<KeyCode>& codes) {
  char keys[32];
  XQueryKeymap(display, keys);
  for (KeyCode code : codes)
    if (keys[code / 8] & (1 << (code % 8))) return true;
  return false;
}

// Polls until no modifier key is down, or until modifier_wait has passed, after which the keys are
// sent anyway.
void wait_for_modifiers_up(Display* display) {
  const std::vector<KeyCode> codes = modifier_keycodes(display);
  const auto deadline = std::chrono::steady_clock::now() + modifier_wait;
  while (any_key_down(display, codes) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(modifier_poll);
}

// Every key other than control maps to v, falling back to the keycode of V when v has none.
KeyCode keycode_of(Display* display, Key key) {
  if (key == Key::control) return XKeysymToKeycode(display, XK_Control_L);
  KeyCode code = XKeysymToKeycode(display, XK_v);
  return code ? code : XKeysymToKeycode(display, XK_V);
}

}  // namespace

// Returns how many key events XTEST accepted. The result is 0 when the display cannot be opened,
// when XTEST is absent, or when any X error arose while sending.
std::size_t send_keys(std::span<const KeyInput> inputs) {
  Result<Display*> opened = x11::open_display();
  if (!opened) return 0;
  Display* display = *opened;
  std::size_t delivered = 0;
  int event_base, error_base, major, minor;
  if (XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    wait_for_modifiers_up(display);
    x11::ErrorTrap trap(display);
    for (const KeyInput& input : inputs) {
      KeyCode code = keycode_of(display, input.key);
      if (code && XTestFakeKeyEvent(display, code, input.key_up ? False : True, CurrentTime)) ++delivered;
    }
    // error_code() syncs first, so errors from every faked event are known before the count is
    // returned.
    if (trap.error_code() != 0) delivered = 0;
  }
  x11::close_display(display);
  return delivered;
}

}  // namespace halvoro::platform
