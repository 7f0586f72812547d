// The global-shortcut service under Xvfb, with keys typed by xdotool (XTEST).
#include "platform/hotkey.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/desktop_support.hpp"

namespace halvoro::platform {
namespace {

using namespace halvoro::testing;

// The events a handler receives, for the test thread to wait on.
class Recorder {
 public:
  // The returned callback captures this Recorder by pointer, so the Recorder must outlive the
  // GlobalShortcuts that calls it. Each event is stored as the shortcut's own text plus " pressed"
  // or " released", under the mutex, and waiters are woken after every event.
  GlobalShortcuts::Handler handler() {
    return [this](const Shortcut& shortcut, ShortcutEvent event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(shortcut.to_string() +
                        (event.state == ShortcutState::pressed ? " pressed" : " released"));
      changed_.notify_all();
    };
  }

  // Waits until `count` events have arrived; the events seen.
  std::vector<std::string> wait_for(std::size_t count, Millis timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate guards against spurious wakeups. On timeout the call still returns whatever
    // has arrived, so a missing event shows up as a shorter list in the EXPECT_EQ rather than as a
    // hang.
    changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Events in arrival order. Read and written only under mutex_, because the handler may run on
  // the service's thread.
  std::vector<std::string> events_;
};

// Prepends the program name and runs xdotool with the given words. A non-zero exit fails the test,
// but ASSERT inside this void helper returns only from the helper, so the calling test goes on.
void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run(argv).status, 0);
}

TEST(GlobalShortcuts, AHeldShortcutGivesOnePressAndOneRelease) {
  Recorder recorder;
  GlobalShortcuts shortcuts(recorder.handler());
  Status registered = shortcuts.register_shortcut("Alt+M");
  ASSERT_TRUE(registered) << registered.error();

  // keydown presses both keys and leaves them held, which lets the next steps check key repeat.
  xdotool({"keydown", "alt+m"});
  EXPECT_EQ(recorder.wait_for(1), std::vector<std::string>{"Alt+M pressed"});
  // Held for a second: the key repeats, the service reports nothing more.
  std::this_thread::sleep_for(1s);
  // With a zero timeout the wait returns at once. The list is therefore exactly what arrived
  // during the held second: still the single press, so repeats were not reported as presses.
  EXPECT_EQ(recorder.wait_for(1, 0ms), std::vector<std::string>{"Alt+M pressed"});
  // M is released before Alt. The second expected event shows that this order yields exactly one
  // release.
  xdotool({"keyup", "m", "keyup", "alt"});
  EXPECT_EQ(recorder.wait_for(2), (std::vector<std::string>{"Alt+M pressed", "Alt+M released"}));

  // M without Alt, and Alt+Shift+M, are not the shortcut.
  xdotool({"key", "m", "key", "alt+shift+m"});
  // If either combination on the line above had produced an event, it would fill slots three and
  // four of the list. The EXPECT below would then see it in place of this Alt+M pair.
  xdotool({"key", "alt+m"});
  EXPECT_EQ(recorder.wait_for(4),
            (std::vector<std::string>{"Alt+M pressed", "Alt+M released", "Alt+M pressed", "Alt+M released"}));
}

// Both lock keys are toggled on before the shortcut is typed. The expected pair shows that their
// modifier bits do not stop the registered combination from matching.
TEST(GlobalShortcuts, TheShortcutWorksWithNumLockAndCapsLockOn) {
  Recorder recorder;
  GlobalShortcuts shortcuts(recorder.handler());
  ASSERT_TRUE(shortcuts.register_shortcut("Ctrl+Shift+Space"));
  xdotool({"key", "Num_Lock", "key", "Caps_Lock"});
  xdotool({"key", "ctrl+shift+space"});
  EXPECT_EQ(recorder.wait_for(2),
            (std::vector<std::string>{"Ctrl+Shift+Space pressed", "Ctrl+Shift+Space released"}));
  // Toggles both locks back off, so later tests on the same display start with them off.
  xdotool({"key", "Num_Lock", "key", "Caps_Lock"});
}

TEST(GlobalShortcuts, RegistrationFailsWhileAnotherClientHoldsTheCombination) {
  Recorder first_events, second_events;
  GlobalShortcuts first(first_events.handler());
  ASSERT_TRUE(first.register_shortcut("Alt+M"));

  // A second instance has a connection of its own: to the X server it is another program.
  GlobalShortcuts second(second_events.handler());
  // Lowercase text is accepted. The error message names the combination in its normalised form,
  // Alt+M.
  Status taken = second.register_shortcut("alt+m");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the shortcut Alt+M is already taken by another program");
  // Another combination is still free for it, and the first keeps its own.
  EXPECT_TRUE(second.register_shortcut("Alt+N"));
  xdotool({"key", "alt+m"});
  // Only first_events is checked. The key typed above is delivered to the instance that holds the
  // grab, and the second instance's Alt+N grab does not disturb it.
  EXPECT_EQ(first_events.wait_for(2), (std::vector<std::string>{"Alt+M pressed", "Alt+M released"}));

  // Once the first gives it back, the combination can be taken.
  first.unregister_all();
  // Succeeds only because unregister_all on the first instance released its grab on the X server.
  EXPECT_TRUE(second.register_shortcut("Alt+M"));
}

TEST(GlobalShortcuts, EveryNamedKeyIsFoundOnTheKeyboard) {
  // A null handler is accepted here because this test only registers and never types a key.
  GlobalShortcuts shortcuts(nullptr);
  for (const char* key : {"A",
                          "Z",
                          "0",
                          "9",
                          "F1",
                          "F12",
                          "Space",
                          "Enter",
                          "Tab",
                          "Escape",
                          "Backspace",
                          "Delete",
                          "Insert",
                          "Home",
                          "End",
                          "PageUp",
                          "PageDown",
                          "Up",
                          "Down",
                          "Left",
                          "Right",
                          "Plus",
                          "Minus",
                          "Equal",
                          "Comma",
                          "Period",
                          "Slash",
                          "Backslash",
                          "Semicolon",
                          "Quote",
                          "BracketLeft",
                          "BracketRight",
                          "Backquote",
                          "PrintScreen",
                          "Pause"}) {
    // All four modifiers are added to every key name. EXPECT rather than ASSERT lets every name
    // that fails to resolve be reported in one run, each with its own error.
    Status registered = shortcuts.register_shortcut(std::string("Ctrl+Alt+Shift+Super+") + key);
    EXPECT_TRUE(registered) << key << ": " << registered.error();
  }
}

TEST(GlobalShortcuts, RegistrationReportsAnInvalidAccelerator) {
  GlobalShortcuts shortcuts(nullptr);
  // An empty accelerator is refused with its own message, which differs from the unknown-key
  // message below.
  Status empty = shortcuts.register_shortcut("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "the shortcut is empty");
  Status unknown = shortcuts.register_shortcut("Alt+Foo");
  ASSERT_FALSE(unknown);
  // The unknown part is quoted on its own and inside the whole accelerator text, so the message
  // points at the exact word.
  EXPECT_EQ(unknown.error(), "unknown key \"Foo\" in the shortcut \"Alt+Foo\"");
}

}  // namespace
}  // namespace halvoro::platform
