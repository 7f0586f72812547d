// Global shortcuts as passive key grabs on the root window, on a thread and connection of
// their own.
#include "platform/linux/xlib.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hotkey.hpp"
#include "platform/linux/display_thread.hpp"
#include "platform/linux/x11_errors.hpp"

namespace halvoro::platform {
namespace {

unsigned x_modifiers(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & modifier_shift) mask |= ShiftMask;
  if (modifiers & modifier_control) mask |= ControlMask;
  if (modifiers & modifier_alt) mask |= Mod1Mask;
  if (modifiers & modifier_super) mask |= Mod4Mask;
  return mask;
}

constexpr unsigned significant_modifiers = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// The modifier bit that Num Lock sets: a grab must also hold with Num Lock (and Caps Lock) on.
unsigned num_lock_mask(Display* display) {
  unsigned mask = 0;
  KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  if (XModifierKeymap* map = XGetModifierMapping(display)) {
    for (int i = 0; num_lock && i < 8 * map->max_keypermod; ++i)
      if (map->modifiermap[i] == num_lock) mask = 1u << (i / map->max_keypermod);
    XFreeModifiermap(map);
  }
  return mask;
}

}  // namespace

struct GlobalShortcuts::Impl final : x11::DisplayThread {
  explicit Impl(Handler h) : handler(std::move(h)) {}
  ~Impl() override { stop(); }

  struct Grab {
    Shortcut shortcut;
    KeyCode code;
    unsigned mask;
    bool down = false;
  };

  Status on_start() override {
    // A held key then repeats as presses only, without the releases in between, so a
    // release is a real one and a repeat can be told from a new press.
    Bool supported = False;
    XkbSetDetectableAutoRepeat(display(), True, &supported);
    return {};
  }

  void on_event(XEvent& event) override {
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      return;
    }
    if (event.type != KeyPress && event.type != KeyRelease) return;
    const XKeyEvent& key = event.xkey;
    std::optional<std::pair<Shortcut, ShortcutEvent>> report;
    for (Grab& grab : grabs) {
      if (grab.code != key.keycode) continue;
      if (event.type == KeyPress && !grab.down && (key.state & significant_modifiers) == grab.mask) {
        grab.down = true;
        report.emplace(grab.shortcut, ShortcutEvent{ShortcutState::pressed});
        break;
      }
      // The modifiers may already be up when the key is released.
      if (event.type == KeyRelease && grab.down) {
        grab.down = false;
        report.emplace(grab.shortcut, ShortcutEvent{ShortcutState::released});
        break;
      }
    }
    // Outside the loop: the handler may change the grabs.
    if (report && handler) handler(report->first, report->second);
  }

  std::vector<unsigned> variants(unsigned mask) {
    unsigned num_lock = num_lock_mask(display());
    std::vector<unsigned> all = {mask, mask | LockMask};
    if (num_lock) {
      all.push_back(mask | num_lock);
      all.push_back(mask | num_lock | LockMask);
    }
    return all;
  }

  Status grab(const Shortcut& shortcut) {
    Display* dpy = display();
    const std::string name = keysym_name(shortcut.key);
    KeySym sym = name.empty() ? NoSymbol : XStringToKeysym(name.c_str());
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(dpy, sym);
    if (!code) return fail("the key " + shortcut.key + " is not on the keyboard");
    const unsigned mask = x_modifiers(shortcut.modifiers);
    for (const Grab& g : grabs)
      if (g.code == code && g.mask == mask) return {};
    const Window root = DefaultRootWindow(dpy);
    int error = 0;
    {
      x11::ErrorTrap trap(dpy);
      for (unsigned m : variants(mask)) XGrabKey(dpy, code, m, root, False, GrabModeAsync, GrabModeAsync);
      error = trap.error_code();
    }
    if (error) {
      // Give back the variants that were granted; another client's grab stays untouched.
      x11::ErrorTrap trap(dpy);
      for (unsigned m : variants(mask)) XUngrabKey(dpy, code, m, root);
      if (error == BadAccess)
        return fail("the shortcut " + shortcut.to_string() + " is already taken by another program");
      return fail("cannot take the shortcut " + shortcut.to_string() + ": " + x11::error_text(dpy, error));
    }
    grabs.push_back(Grab{shortcut, code, mask});
    return {};
  }

  void ungrab_all() {
    Display* dpy = display();
    x11::ErrorTrap trap(dpy);
    for (const Grab& g : grabs)
      for (unsigned m : variants(g.mask)) XUngrabKey(dpy, g.code, m, DefaultRootWindow(dpy));
    grabs.clear();
  }

  Handler handler;
  std::vector<Grab> grabs;
  std::mutex start_mutex;
  bool started = false;
};

GlobalShortcuts::GlobalShortcuts(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

GlobalShortcuts::~GlobalShortcuts() = default;

Status GlobalShortcuts::register_shortcut(std::string_view accelerator) {
  const Shortcut shortcut = TRY(parse_accelerator(accelerator));
  {
    std::lock_guard<std::mutex> lock(impl_->start_mutex);
    if (!impl_->started) {
      TRY(impl_->start());
      impl_->started = true;
    }
  }
  return impl_->call([this, &shortcut] { return impl_->grab(shortcut); });
}

void GlobalShortcuts::unregister_all() {
  {
    std::lock_guard<std::mutex> lock(impl_->start_mutex);
    if (!impl_->started) return;
  }
  impl_->call([this] { impl_->ungrab_all(); });
}

}  // namespace halvoro::platform
