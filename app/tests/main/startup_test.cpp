// The start-up handlers on an App whose platform is a stand-in that records what it was asked
// to do (scripts run in pages, window actions, the tray, exit), and the settings loading
// against real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <vector>

#include "main/app_state.hpp"
#include "main/startup.hpp"
#include "shell/app_core.hpp"
#include "support/loopback_server.hpp"

namespace halvoro {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Requests from other threads are queued and run by drain(), as the event loop would.
class StandInBackend final : public shell::Backend {
 public:
  // Checks the start-up handlers and load_config against an AppCore whose StandInBackend records
  // every window action, page script, tray and quit status. Handlers opens the main and overlay
  // windows with both listening for toggle-dictation. Its backend() drains queued tasks first, so
  // work posted from other threads is counted before any check. Setup adds a temporary
  // XDG_CONFIG_HOME, a Services state, a default window icon and an unset DISPLAY, so on_setup
  // runs through shortcut registration, the tray and the autostart entry. LoadConfig writes
  // settings files of many shapes and checks both the loaded Config and that nothing under the
  // home changed.
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Tasks from any thread are only queued here, under the mutex; none runs until drain.
  void post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(task));
  }
  Status show_window(std::string_view label) override { return act("show", label); }
  Status hide_window(std::string_view label) override { return act("hide", label); }
  Status focus_window(std::string_view label) override { return act("focus", label); }
  // Visibility is always reported as false, and the title is the label itself.
  Result<bool> is_window_visible(std::string_view) override { return false; }
  Result<std::string> window_title(std::string_view label) override { return std::string(label); }
  // Stored as label, colon, script, so one list shows which page got what and in what order.
  void run_script(std::string_view label, const std::string& script) override {
    scripts.push_back(std::string(label) + ": " + script);
  }
  // refuse_tray makes adding a tray fail with a fixed error, without recording the tray.
  Status add_tray(shell::TrayIcon tray) override {
    if (refuse_tray) return fail("no tray here");
    trays.push_back(std::move(tray));
    return {};
  }
  void quit(int status) override { quit_statuses.push_back(status); }

  // Takes one task at a time and runs it outside the lock, so a task may post more work, which the
  // same loop then runs. It returns only once the queue is empty.
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        task = std::move(posted_.front());
        posted_.erase(posted_.begin());
      }
      task();
    }
  }

  std::vector<std::string> actions;
  std::vector<std::string> scripts;
  std::vector<shell::TrayIcon> trays;
  std::vector<int> quit_statuses;
  bool refuse_tray = false;

 private:
  Status act(const char* what, std::string_view label) {
    actions.push_back(std::string(what) + " " + std::string(label));
    return {};
  }

  // Captured when the backend is built, on the test thread in the fixture's constructor, so that
  // thread counts as the main one.
  const std::thread::id main_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::vector<std::function<void()>> posted_;
};

class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    auto backend = std::make_unique<StandInBackend>();
    // The raw pointer is kept before ownership moves into core_.backend, which keeps the backend
    // alive for the whole fixture.
    backend_ = backend.get();
    core_.backend = std::move(backend);
    core_.window_opened("main");
    core_.window_opened("overlay");
    core_.running = true;
    // Both pages listen, as the main page and the overlay page do.
    core_.listeners.listen("main", "toggle-dictation");
    core_.listeners.listen("overlay", "toggle-dictation");
  }

  shell::App& app() { return core_.app; }
  // Draining first means every check sees work posted from other threads, such as the service
  // thread in the shortcut test.
  StandInBackend& backend() {
    backend_->drain();
    return *backend_;
  }

  // What one toggle gives the pages: the event with a JSON null payload, in every page.
  static std::vector<std::string> one_toggle() {
    return {R"(main: window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.dispatch("toggle-dictation",null,[1]))",
            R"(overlay: window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.dispatch("toggle-dictation",null,[2]))"};
  }
  // Repeats one toggle's scripts n times in order. For example, 4 presses give 8 scripts.
  static std::vector<std::string> times(const std::vector<std::string>& one, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
  }

  shell::AppCore core_;
  StandInBackend* backend_ = nullptr;
};

using platform::ShortcutEvent;
using platform::ShortcutState;

TEST_F(Handlers, EachShortcutPressEmitsOneToggleAndReleasesNone) {
  const platform::Shortcut alt_m{platform::modifier_alt, "M"};
  on_shortcut(app(), alt_m, ShortcutEvent{ShortcutState::pressed});
  EXPECT_EQ(backend().scripts, one_toggle());
  // Release adds nothing: the list still holds only the first press's scripts.
  on_shortcut(app(), alt_m, ShortcutEvent{ShortcutState::released});
  EXPECT_EQ(backend().scripts, one_toggle());

  // No debounce: presses in a row each count, whatever the shortcut, from the service's thread.
  std::thread service([&] {
    for (int i = 0; i < 3; ++i) {
      on_shortcut(app(), platform::Shortcut{0, "F9"}, ShortcutEvent{ShortcutState::pressed});
      on_shortcut(app(), platform::Shortcut{0, "F9"}, ShortcutEvent{ShortcutState::released});
    }
  });
  service.join();
  // One press earlier plus three from the thread make four toggles, eight scripts across the two
  // pages.
  EXPECT_EQ(backend().scripts, times(one_toggle(), 4));
  EXPECT_TRUE(backend().actions.empty());
  EXPECT_TRUE(backend().quit_statuses.empty());
}

TEST_F(Handlers, TheTrayToggleIsAShortcutPress) {
  on_tray_menu_event(app(), shell::MenuEvent{"toggle"});
  EXPECT_EQ(backend().scripts, one_toggle());
  EXPECT_TRUE(backend().actions.empty());
}

TEST_F(Handlers, SettingsShowsThenFocusesMainAndDoesNothingOnceMainIsGone) {
  on_tray_menu_event(app(), shell::MenuEvent{"settings"});
  EXPECT_EQ(backend().actions, (std::vector<std::string>{"show main", "focus main"}));

  // Once main is closed, both the tray item and show_main_window do nothing, and no quit follows.
  core_.window_closed("main");
  on_tray_menu_event(app(), shell::MenuEvent{"settings"});
  show_main_window(app());
  EXPECT_EQ(backend().actions, (std::vector<std::string>{"show main", "focus main"}));
  EXPECT_TRUE(backend().quit_statuses.empty());
}

TEST_F(Handlers, QuitExitsWithZero) {
  on_tray_menu_event(app(), shell::MenuEvent{"quit"});
  EXPECT_EQ(backend().quit_statuses, std::vector<int>{0});
}

TEST_F(Handlers, OtherIdsDoNothing) {
  // Matching is exact: case changes, a trailing space, near spellings and the empty id all do
  // nothing.
  for (const char* id : {"Quit", "QUIT", "quit ", "Toggle", "setting", "", "nastaveni"}) {
    on_tray_menu_event(app(), shell::MenuEvent{id});
  }
  EXPECT_TRUE(backend().scripts.empty());
  EXPECT_TRUE(backend().actions.empty());
  EXPECT_TRUE(backend().quit_statuses.empty());
}

TEST_F(Handlers, OnlyTheMainPageEndingDiscardsTheRecording) {
  // on_page_ended needs an AppState registered under its type_index, which the fixture does not
  // add by default.
  core_.states[std::type_index(typeid(AppState))] = std::make_shared<AppState>(Config::defaults());
  on_page_ended(app(), "overlay");  // the overlay's page holds no dictation
  EXPECT_TRUE(backend().actions.empty());
  on_page_ended(app(), "main");
  EXPECT_EQ(backend().actions, std::vector<std::string>{"hide overlay"});  // discard_recording's
}

TEST(ConnectionLost, OneLineSaysWhichConnectionWasLost) {
  const struct {
    shell::Connection lost;
    const char* display;
    const char* line;
  } cases[] = {
      {shell::Connection::display, ":99", "Halvoro končí: ztraceno spojení s displejem :99\n"},
      {shell::Connection::display, "", "Halvoro končí: ztraceno spojení s displejem\n"},
      {shell::Connection::session_bus, "", "Halvoro končí: ztraceno spojení se sběrnicí sezení\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // on_connection_lost writes to stderr, which is captured per case so each line is checked
    // alone. An empty display name leaves just the fixed text and the newline.
    on_connection_lost(c.lost, c.display);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

class Setup : public Handlers {
 protected:
  Setup() {
    env_.set("XDG_CONFIG_HOME", home_.string());
    env_.unset("DISPLAY");  // no X server: every shortcut registration fails
    // Registered under its type_index, as the AppState is. Its shortcut callback does nothing.
    core_.states[std::type_index(typeid(Services))] =
        std::make_shared<Services>([](const platform::Shortcut&, ShortcutEvent) {});
    core_.context.default_window_icon = shell::Icon{"png bytes", 32, 32};
  }
  // Removes the temporary home and everything under it, including the autostart entry on_setup
  // writes.
  ~Setup() override { fs::remove_all(home_); }

  static fs::path temp_home() {
    std::string pattern = (fs::temp_directory_path() / "halvoro-startup-XXXXXX").string();
    // mkdtemp fills in the XXXXXX and creates the folder under a unique name, so each fixture gets
    // a fresh home. Failure throws instead of running without one.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  ScopedEnv env_;
  const fs::path home_ = temp_home();
};

TEST_F(Setup, AFailedShortcutIsReportedAndTheTrayStillComesUpWithItsFixedTexts) {
  using namespace std::string_literals;
  // The hotkeys are an empty one, a modifier with no key, a full combination, and one with an
  // embedded NUL that the s suffix keeps in the string.
  for (const std::string& hotkey : {""s, "Alt+"s, "Ctrl+Shift+F9"s, "Alt+M\0junk"s}) {
    SCOPED_TRACE("hotkey \"" + hotkey + "\"");
    ::testing::internal::CaptureStderr();
    const Status status = on_setup(app(), hotkey);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // With DISPLAY unset, every registration fails, yet on_setup still succeeds: the failure is
    // only written to stderr.
    ASSERT_TRUE(status) << status.error();
    // The stderr line must start with the fixed prefix and the hotkey as given, carry the
    // service's text after it, and end in its only newline.
    const std::string prefix = "nelze registrovat zkratku " + hotkey + ": ";
    EXPECT_EQ(err.substr(0, prefix.size()), prefix);
    EXPECT_GT(err.size(), prefix.size() + 1);  // the service's error text
    EXPECT_EQ(err.find('\n'), err.size() - 1);  // one line

    ASSERT_FALSE(backend().trays.empty());
    const shell::TrayIcon& tray = backend().trays.back();
    // The tooltip and the toggle item's label show Alt+M whatever hotkey was passed.
    EXPECT_EQ(tray.tooltip, "Halvoro \xE2\x80\x94 Alt+M pro diktování");
    ASSERT_TRUE(tray.icon);
    EXPECT_EQ(tray.icon->png, "png bytes");
    ASSERT_EQ(tray.menu.items.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {
        {"toggle", "Diktovat (Alt+M)"}, {"settings", "Nastavení"}, {"quit", "Konec"}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(tray.menu.items[i].id, expected[i].first);
      EXPECT_EQ(tray.menu.items[i].text, expected[i].second);
      EXPECT_TRUE(tray.menu.items[i].enabled);
      EXPECT_FALSE(tray.menu.items[i].accelerator);
    }
    // Launch at login is enabled on every start.
    EXPECT_TRUE(fs::exists(home_ / "autostart" / "halvoro.desktop"));
  }
  // Each on_setup call adds one tray: four hotkeys, four trays.
  EXPECT_EQ(backend().trays.size(), 4u);

  // The tray's menu handler is on_tray_menu_event.
  ASSERT_TRUE(backend().trays.back().on_menu_event);
  backend().trays.back().on_menu_event(app(), shell::MenuEvent{"quit"});
  EXPECT_EQ(backend().quit_statuses, std::vector<int>{0});
}

TEST_F(Setup, WithoutTheProgramIconOrATraySetupFails) {
  core_.context.default_window_icon.reset();
  ::testing::internal::CaptureStderr();
  // Without a default window icon, setup fails and no tray is added. With the icon back but the
  // tray refused, the backend's own error is returned unchanged.
  EXPECT_FALSE(on_setup(app(), "Alt+M"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(backend().trays.empty());

  core_.context.default_window_icon = shell::Icon{"png bytes", 32, 32};
  backend().refuse_tray = true;
  ::testing::internal::CaptureStderr();
  const Status refused = on_setup(app(), "Alt+M");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no tray here");
}

std::string read_file(const fs::path& path) {
  // Reads the whole file in binary. A missing or unreadable path gives an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file and folder under `root`, with the content of each file.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string line = fs::relative(entry.path(), root).string();
    // Folders appear by relative path only and files by path and content. Sorting makes the
    // listing independent of iteration order.
    if (entry.is_regular_file()) line += " = " + read_file(entry.path());
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class LoadConfig : public Setup {};

TEST_F(LoadConfig, ReadsAValidFileAndOtherwiseGivesTheDefaultsWithoutWriting) {
  Config saved = Config::defaults();
  saved.hotkey = "Ctrl+K";
  saved.mic_device = "USB mikrofon";
  saved.auto_stop = false;
  saved.whisper_model_path = "/m/ggml-base.bin";

  struct LoadCase {
    const char* name;
    std::optional<std::string> content;  // none: no file
    Config expected;
  };
  // Any fault in the file gives the full defaults, not a partial record. That covers a byte-order
  // mark, invalid UTF-8, trailing text, a second value and a wrong field type. White space after a
  // valid record is accepted.
  const std::vector<LoadCase> cases = {
      {"no file", std::nullopt, Config::defaults()},
      {"empty file", "", Config::defaults()},
      {"invalid JSON", "{\"hotkey\":", Config::defaults()},
      {"trailing text", "{\"hotkey\":\"Ctrl+K\"} x", Config::defaults()},
      {"two values", "{} {}", Config::defaults()},
      {"byte-order mark", "\xEF\xBB\xBF{\"hotkey\":\"Ctrl+K\"}", Config::defaults()},
      {"not UTF-8", "{\"hotkey\":\"\xFF\"}", Config::defaults()},
      {"wrong type", "{\"hotkey\":\"Ctrl+K\",\"auto_stop\":\"no\"}", Config::defaults()},
      {"saved file", saved.to_pretty_json(), saved},
      {"whitespace after", saved.to_json() + "\n\t \r\n", saved},
  };
  const fs::path folder = home_ / "Halvoro";
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no settings folder, so files from earlier cases cannot leak in.
    fs::remove_all(folder);
    if (c.content) {
      fs::create_directories(folder);
      std::ofstream(folder / "config.json", std::ios::binary) << *c.content;
    }
    // The snapshot is taken after the case's file is written, so the comparison catches
    // load_config creating, rewriting or removing anything.
    const std::vector<std::string> before = tree(home_);
    EXPECT_EQ(load_config(), c.expected);
    EXPECT_EQ(tree(home_), before);  // nothing created or rewritten
  }

  // A folder in the file's place cannot be read: the defaults.
  fs::remove_all(folder);
  fs::create_directories(folder / "config.json");
  EXPECT_EQ(load_config(), Config::defaults());
}

}  // namespace
}  // namespace halvoro
