// The invoke router, the built-in commands and event delivery, over a backend that records
// what the platform was asked to do.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <map>

#include "fixture_pages.hpp"
#include "common/utf8.hpp"
#include "shell/app_core.hpp"

namespace halvoro::shell {
namespace {

using nlohmann::json;

// Every call counts as coming from the main thread. Posted tasks wait in a queue until drain, and
// window actions are recorded as "verb label" without touching any toolkit.
class FakeBackend final : public Backend {
 public:
  bool on_main_thread() const override { return true; }
  void post(std::function<void()> task) override { posted.push_back(std::move(task)); }
  Status show_window(std::string_view label) override { return act("show", label); }
  Status hide_window(std::string_view label) override { return act("hide", label); }
  Status focus_window(std::string_view label) override { return act("focus", label); }
  // Reading the map adds a hidden entry for an unknown label, so a window never shown reads as not
  // visible.
  Result<bool> is_window_visible(std::string_view label) override { return visible[std::string(label)]; }
  Result<std::string> window_title(std::string_view label) override {
    return "title of " + std::string(label);
  }
  void run_script(std::string_view label, const std::string& script) override {
    scripts.emplace_back(label, script);
  }
  Status add_tray(TrayIcon) override { return {}; }
  void quit(int status) override { quit_status = status; }

  // Each task is taken off the queue before it runs, so tasks that it posts are also run within
  // the same drain.
  void drain() {
    while (!posted.empty()) {
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }

  std::deque<std::function<void()>> posted;
  std::vector<std::string> actions;
  std::map<std::string, bool> visible;
  std::vector<std::pair<std::string, std::string>> scripts;
  int quit_status = -1;

 private:
  // Records the action, then updates the visibility that is_visible reports.
  Status act(const char* what, std::string_view label) {
    actions.push_back(std::string(what) + " " + std::string(label));
    if (std::string(what) == "show") visible[std::string(label)] = true;
    if (std::string(what) == "hide") visible[std::string(label)] = false;
    return {};
  }
};

class Router : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = build_context(fixture_pages());
    ASSERT_TRUE(context) << context.error();
    core.context = std::move(*context);
    auto owned = std::make_unique<FakeBackend>();
    backend = owned.get();
    core.backend = std::move(owned);
    // The core learns of both windows, as the platform would tell it when they open. Setting
    // running is what lets emit work.
    core.window_opened("main");
    core.window_opened("overlay");
    core.running = true;
    // Every command that reaches the program's handler is recorded in handled. That is how tests
    // prove a command was stopped before it.
    core.invoke_handler = [this](App&, std::string_view command, const json& args, Reply& reply) {
      handled.emplace_back(command);
      if (command == "get_config") {
        reply.resolve_json(R"({"hotkey":"Alt+M","auto_stop":true})");
        return true;
      }
      if (command == "echo") {
        reply.resolve(args);
        return true;
      }
      // Returns true without answering, so the router's own "gave no answer" rejection can be
      // checked.
      if (command == "silent") return true;
      // A service's bytes as they came: a cut "ž" in an error, a stray byte in a value.
      if (command == "raw_error") {
        reply.reject("error decoding response body: last read: '\"p\xC5'");
        return true;
      }
      if (command == "raw_answer") {
        reply.resolve_json("{\"text\":\"a\xFF\xFE" "b\"}");
        return true;
      }
      if (command == "throws") throw std::runtime_error("boom");
      // Unknown here, so the router answers that the command was not found.
      return false;
    };
    core.plugins.push_back(
        {"autostart", nullptr, [this](App&, std::string_view command, const json&, Reply& reply) {
           plugin_calls.emplace_back(command);
           if (command != "is_enabled") return false;
           reply.resolve(true);
           return true;
         }});
    core.plugins.push_back(
        {"global-shortcut", nullptr, [this](App&, std::string_view command, const json&, Reply& reply) {
           plugin_calls.emplace_back(command);
           reply.resolve(nullptr);
           return true;
         }});
  }

  // One invoke as the glue sends it; the reply's outcome.
  Reply invoke(const std::string& cmd, json args = json::object(), std::string_view label = "main",
               ExecutionContext exec = ExecutionContext::local) {
    Reply reply;
    // The message is built the way the page glue sends it, as {"cmd", "args"} serialised to text.
    // Every invoke must end up answered, whatever its outcome.
    core.handle_invoke(label, exec, json{{"cmd", cmd}, {"args", std::move(args)}}.dump(), reply);
    EXPECT_TRUE(reply.answered());
    return reply;
  }

  static std::string error_of(const Reply& reply) {
    // A resolved reply is wrapped so that it cannot equal an expected error text, and a mismatch
    // shows what came back.
    return reply.ok() ? "(resolved " + reply.text() + ")" : reply.text();
  }

  AppCore core;
  FakeBackend* backend = nullptr;
  std::vector<std::string> handled;
  std::vector<std::string> plugin_calls;
};

TEST_F(Router, ProgramCommandsGoToTheInvokeHandler) {
  const Reply config = invoke("get_config");
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.text(), R"({"hotkey":"Alt+M","auto_stop":true})");  // key order kept

  const Reply echo = invoke("echo", {{"text", "Příliš žluťoučký kůň"}});
  EXPECT_EQ(json::parse(echo.text()), (json{{"text", "Příliš žluťoučký kůň"}}));

  // Missing or null arguments arrive as an empty object.
  Reply no_args;
  // A message with no "args" key at all.
  core.handle_invoke("main", ExecutionContext::local, R"({"cmd":"echo"})", no_args);
  EXPECT_EQ(no_args.text(), "{}");
}

TEST_F(Router, UnknownNamesAreNotFound) {
  // Names are matched exactly: a different case, a trailing space or an empty name are all not
  // found.
  for (const char* name : {"nope", "Get_config", "GET_CONFIG", "get_config ", ""}) {
    const Reply reply = invoke(name);
    EXPECT_FALSE(reply.ok());
    EXPECT_EQ(reply.text(), "Command " + std::string(name) + " not found");
  }
  // With no handler, every program command is not found.
  core.invoke_handler = nullptr;
  EXPECT_EQ(error_of(invoke("get_config")), "Command get_config not found");
}

TEST_F(Router, BrokenHandlersAndMessagesStillGetOneAnswer) {
  // A handler that claims a command but never answers still gets one rejection, and an exception's
  // message becomes the rejection text.
  EXPECT_EQ(error_of(invoke("silent")), "Command silent gave no answer");
  EXPECT_EQ(error_of(invoke("throws")), "boom");
  EXPECT_EQ(error_of(invoke("echo", json::array({1}))),
            "invalid args for command `echo`: the arguments must be a JSON object");
  // An empty message, a cut-off object, an array, a missing "cmd" and a number as "cmd" are all
  // rejected with the same prefix.
  for (const char* message : {"", "{", "[]", R"({"args":{}})", R"({"cmd":7})"}) {
    Reply reply;
    core.handle_invoke("main", ExecutionContext::local, message, reply);
    ASSERT_TRUE(reply.answered()) << message;
    EXPECT_FALSE(reply.ok()) << message;
    EXPECT_EQ(reply.text().rfind("invalid invoke message", 0), 0u) << message;
  }
  // A message nested past the JSON depth limit is one that cannot be read, whatever it holds.
  for (const std::string& message :
       {R"({"cmd":"echo","args":{"a":)" + std::string(126, '[') + std::string(126, ']') + "}}",
        std::string(8 << 20, '[')}) {
    Reply reply;
    core.handle_invoke("main", ExecutionContext::local, message, reply);
    EXPECT_EQ(error_of(reply), "invalid invoke message: recursion limit exceeded") << message.substr(0, 40);
  }
  // Neither the arguments that are no object nor the broken messages reached the handler.
  EXPECT_EQ(handled, (std::vector<std::string>{"silent", "throws"}));
}

TEST_F(Router, TextsCrossTheBridgeAsUtf8) {
  // A rejection stays a rejection, its text readable; an answer stays the value.
  const Reply error = invoke("raw_error");
  EXPECT_FALSE(error.ok());
  // The cut-off byte 0xC5 becomes one U+FFFD (EF BF BD), and the rest of the text is kept.
  EXPECT_EQ(error.text(), "error decoding response body: last read: '\"p\xEF\xBF\xBD'");
  const Reply answer = invoke("raw_answer");
  ASSERT_TRUE(answer.ok()) << answer.text();
  // The stray bytes 0xFF and 0xFE each become one U+FFFD inside the value.
  EXPECT_EQ(json::parse(answer.text()), (json{{"text", "a\uFFFD\uFFFDb"}}));
  // The invoke message's own reader errors quote what they read.
  Reply broken;
  core.handle_invoke("main", ExecutionContext::local, "{\"cmd\":\"x\xFF\"}", broken);
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.text().rfind("invalid invoke message", 0), 0u);
  // The reader error quotes a name that holds the byte 0xFF, and its text is still valid UTF-8.
  EXPECT_TRUE(utf8::is_valid(broken.text())) << broken.text();
}

TEST_F(Router, OnlyTheWindowsOwnPageReachesAnyCommand) {
  // The program's commands are refused for remote content as the shell's are, before the
  // handler sees them.
  for (const char* name : {"get_config", "echo", "nope", "plugin:event|listen", "plugin:app|name"}) {
    // Remote content is refused for any name, whether known, unknown or built in.
    const Reply reply = invoke(name, {{"event", "toggle-dictation"}}, "main", ExecutionContext::remote);
    EXPECT_EQ(error_of(reply),
              "Command " + std::string(name) + " refused: only the program's own pages may invoke commands");
  }
  EXPECT_TRUE(handled.empty());
  // The refused listen added no listener.
  EXPECT_EQ(core.listeners.size(), 0u);

  struct Case {
    const char* label;
    const char* uri;
    ExecutionContext expected;
  };
  const Case cases[] = {
      {"main", "halvoro://localhost/index.html", ExecutionContext::local},
      {"main", "halvoro://localhost/", ExecutionContext::local},
      {"main", "halvoro://localhost/index.html#top", ExecutionContext::local},
      {"overlay", "halvoro://localhost/overlay.html?x=1", ExecutionContext::local},
      // Another page than the window's own, or no page at all.
      {"main", "halvoro://localhost/overlay.html", ExecutionContext::remote},
      {"overlay", "halvoro://localhost/", ExecutionContext::remote},
      {"main", "halvoro://localhost/lib.js", ExecutionContext::remote},
      {"main", "halvoro://localhost", ExecutionContext::remote},
      // Foreign origins, look-alikes included.
      {"main", "http://localhost/index.html", ExecutionContext::remote},
      {"main", "halvoro://localhost.evil/index.html", ExecutionContext::remote},
      {"main", "halvoro://localhost@evil/index.html", ExecutionContext::remote},
      {"main", "halvoro://localhost:8080/index.html", ExecutionContext::remote},
      {"main", "HALVORO://localhost/index.html", ExecutionContext::remote},
      {"main", "about:blank", ExecutionContext::remote},
      {"main", "", ExecutionContext::remote},
      // A window the context does not have.
      {"settings", "halvoro://localhost/index.html", ExecutionContext::remote},
  };
  for (const Case& c : cases)
    EXPECT_EQ(page_context(core.context, c.label, c.uri), c.expected) << c.label << " " << c.uri;
}

TEST_F(Router, ShellCommandsAreCheckedBeforeAnythingRuns) {
  // Not granted: refused, and neither the plugin nor the program's handler runs.
  for (const char* name :
       {"plugin:global-shortcut|register", "plugin:window|close", "plugin:window|start_dragging",
        "plugin:nothing|at_all", "plugin:", "plugin:event"}) {
    // Names that are not granted, or are malformed, are refused with a non-empty error.
    const Reply reply = invoke(name, {{"shortcut", "Alt+M"}});
    EXPECT_FALSE(reply.ok()) << name;
    EXPECT_FALSE(reply.text().empty()) << name;
  }
  EXPECT_TRUE(plugin_calls.empty());
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(backend->actions.empty());

  // Granted, but from remote content or from a window the table does not name.
  EXPECT_FALSE(invoke("plugin:window|show", json::object(), "main", ExecutionContext::remote).ok());
  EXPECT_FALSE(invoke("plugin:window|show", json::object(), "settings").ok());
  EXPECT_TRUE(backend->actions.empty());

  // Granted: runs.
  EXPECT_TRUE(invoke("plugin:window|show").ok());
  // The "label" argument picks the target window, here the overlay, whatever page sent the
  // command.
  EXPECT_TRUE(invoke("plugin:window|hide", {{"label", "overlay"}}, "main").ok());
  EXPECT_EQ(backend->actions, (std::vector<std::string>{"show main", "hide overlay"}));
  // True because the show above set main's entry in the fake's map. Answers are JSON text.
  EXPECT_EQ(invoke("plugin:window|is_visible").text(), "true");
  EXPECT_EQ(invoke("plugin:window|title", json::object(), "overlay").text(), "\"title of overlay\"");
  // An unknown label yields an error and no backend action.
  EXPECT_EQ(error_of(invoke("plugin:window|show", {{"label", "gone"}})), "window gone not found");

  const Reply enabled = invoke("plugin:autostart|is_enabled");
  EXPECT_EQ(enabled.text(), "true");
  EXPECT_EQ(plugin_calls, std::vector<std::string>{"is_enabled"});
}

TEST_F(Router, AppCommandsAndUnimplementedOnes) {
  EXPECT_EQ(invoke("plugin:app|name").text(), "\"Halvoro\"");
  EXPECT_EQ(invoke("plugin:app|version").text(), "\"0.1.0\"");
  EXPECT_EQ(invoke("plugin:app|identifier").text(), "\"app.halvoro.desktop\"");
  // Whatever shell_version() returns, as a JSON string.
  EXPECT_EQ(invoke("plugin:app|shell_version").text(), "\"" + std::string(shell_version()) + "\"");
  // Allowed but not built: a clear error, never a silent success.
  for (const char* name :
       {"plugin:path|join", "plugin:app|bundle_type", "plugin:tray|new", "plugin:autostart|enable"}) {
    // These names are allowed but have no built-in handler, so each is rejected by name.
    EXPECT_EQ(error_of(invoke(name)), "Command " + std::string(name) + " is not implemented by this shell");
  }
}

TEST_F(Router, ArgumentErrorsOfBuiltInCommands) {
  // Errors name the argument and the command's short name, without the plugin: prefix.
  EXPECT_EQ(error_of(invoke("plugin:event|listen")),
            "invalid args `event` for command `listen`: command listen missing required key event");
  EXPECT_EQ(error_of(invoke("plugin:event|listen", {{"event", 5}})),
            "invalid args `event` for command `listen`: invalid type: integer, expected a string");
  EXPECT_EQ(
      error_of(invoke("plugin:event|unlisten", {{"event", "x"}, {"eventId", "1"}})),
      "invalid args `eventId` for command `unlisten`: invalid type: string, expected an unsigned integer");
  EXPECT_EQ(error_of(invoke("plugin:event|listen", {{"event", "bad name"}})),
            "invalid event name `bad name`: only letters, digits, `-`, `/`, `:` and `_` are allowed, and it "
            "must not "
            "be empty");
  EXPECT_EQ(error_of(invoke("plugin:window|show", {{"label", nullptr}})),
            "invalid args `label` for command `show`: invalid type: null, expected a string");
}

TEST_F(Router, EventsReachTheListeningPagesUntilUnlisten) {
  // listen answers with the listener id as JSON text, here a bare number.
  const std::uint64_t main_id =
      std::stoull(invoke("plugin:event|listen", {{"event", "toggle-dictation"}}).text());
  const std::uint64_t overlay_id =
      std::stoull(invoke("plugin:event|listen", {{"event", "toggle-dictation"}}, "overlay").text());
  invoke("plugin:event|listen", {{"event", "other"}}, "overlay");
  EXPECT_NE(main_id, overlay_id);
  // Two listeners for "toggle-dictation" and one for "other".
  EXPECT_EQ(core.listeners.size(), 3u);

  ASSERT_TRUE(core.app.emit("toggle-dictation", nullptr));
  EXPECT_TRUE(backend->scripts.empty());  // delivered on the event loop, not in the call
  backend->drain();
  ASSERT_EQ(backend->scripts.size(), 2u);
  EXPECT_EQ(backend->scripts[0].first, "main");
  // Each window gets one script with the event name, the payload and the ids of its own listeners
  // for that event.
  EXPECT_EQ(backend->scripts[0].second,
            "window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.dispatch(\"toggle-dictation\",null,[" +
                std::to_string(main_id) + "])");
  EXPECT_EQ(backend->scripts[1].first, "overlay");

  // Payloads are written as ASCII JSON, a safe script expression.
  backend->scripts.clear();
  ASSERT_TRUE(core.app.emit_to("overlay", "other", json{{"text", "ž</script>\u2028"}}));
  backend->drain();
  ASSERT_EQ(backend->scripts.size(), 1u);
  EXPECT_NE(backend->scripts[0].second.find(R"({"text":"\u017e</script>\u2028"})"), std::string::npos);

  // A page removes only its own listeners.
  backend->scripts.clear();
  // The overlay's attempt to remove main's listener has no effect. Main then removes its own.
  invoke("plugin:event|unlisten", {{"event", "toggle-dictation"}, {"eventId", main_id}}, "overlay");
  invoke("plugin:event|unlisten", {{"event", "toggle-dictation"}, {"eventId", main_id}}, "main");
  ASSERT_TRUE(core.app.emit("toggle-dictation", nullptr));
  backend->drain();
  ASSERT_EQ(backend->scripts.size(), 1u);
  EXPECT_EQ(backend->scripts[0].first, "overlay");

  // A page that loads again, or a closed window, starts without listeners.
  core.page_loading("overlay");
  EXPECT_EQ(core.listeners.size(), 0u);
  backend->scripts.clear();
  ASSERT_TRUE(core.app.emit("toggle-dictation", nullptr));
  backend->drain();
  EXPECT_TRUE(backend->scripts.empty());

  // Pages emit through the shell as well.
  invoke("plugin:event|listen", {{"event", "from-page"}}, "main");
  // Main now listens for "from-page", and the overlay's broadcast reaches it.
  EXPECT_TRUE(invoke("plugin:event|emit", {{"event", "from-page"}, {"payload", 1}}, "overlay").ok());
  EXPECT_TRUE(
      invoke("plugin:event|emit_to", {{"target", {{"label", "overlay"}}}, {"event", "from-page"}}, "main")
          .ok());
  backend->drain();
  ASSERT_EQ(backend->scripts.size(), 1u);  // the emit_to went to the overlay, which does not listen
  EXPECT_NE(backend->scripts[0].second.find("\"from-page\",1,["), std::string::npos);

  // An event name with a space is refused.
  EXPECT_FALSE(core.app.emit("no spaces", nullptr));
  core.running = false;
  // Once running is false, every emit fails with this error.
  EXPECT_EQ(core.app.emit("toggle-dictation", nullptr).error(), "the shell is not running");
}

TEST_F(Router, WindowsAreFoundWhileTheyLive) {
  auto main = core.app.get_window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(main->show());
  EXPECT_TRUE(main->set_focus());
  EXPECT_EQ(backend->actions, (std::vector<std::string>{"show main", "focus main"}));
  // Once the core hears that main closed, the old handle reports the window as gone.
  core.window_closed("main");
  EXPECT_FALSE(core.app.get_window("main"));
  EXPECT_EQ(main->show().error(), "window main not found");
  EXPECT_TRUE(core.app.get_window("overlay"));
  core.app.exit(3);
  // exit hands its status to the backend's quit.
  EXPECT_EQ(backend->quit_status, 3);
}

// A platform that must not be reached: misuse is reported before the loop would start.
Result<int> never_run(AppCore&) {
  // Reaching this fails the test. The returned 0 only satisfies the signature.
  ADD_FAILURE() << "the platform was started";
  return 0;
}

TEST(Builder, MisuseIsReportedByRun) {
  // A second manage of the same type is an error that run reports.
  auto twice = Builder().manage<int>(1).manage<int>(2).run(*build_context(fixture_pages()), never_run);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "state of type int is managed twice");
  // Two plugins with the same name: run returns the error before the platform starts.
  auto taken = Builder()
                   .plugin({"autostart", nullptr, nullptr})
                   .plugin({"autostart", nullptr, nullptr})
                   .run(*build_context(fixture_pages()), never_run);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "the plugin name \"autostart\" is empty or taken");
}

TEST(Reply, AnswersOnce) {
  Reply reply;
  // The first answer wins, and the later resolve is ignored.
  reply.reject("first");
  reply.resolve(1);
  EXPECT_FALSE(reply.ok());
  EXPECT_EQ(reply.text(), "first");

  Reply bad;
  // resolve_json checks its text, and text that is not JSON turns the reply into this rejection.
  bad.resolve_json("{not json");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.text(), "the command's answer is not valid JSON");

  Reply text;
  text.resolve(std::string("a\xff"));  // not UTF-8: replaced, still answered
  EXPECT_TRUE(text.ok());
  // The invalid byte 0xFF is replaced by U+FFFD inside the JSON string answer.
  EXPECT_EQ(text.text(), "\"a\xEF\xBF\xBD\"");
}

TEST(Menu, ItemsAndAccelerators) {
  auto item = MenuItem::create("toggle", "Diktovat (Alt+M)", true, std::nullopt);
  ASSERT_TRUE(item);
  // An empty id is refused, and a menu that holds the same item twice is refused too.
  EXPECT_FALSE(MenuItem::create("", "x", true, std::nullopt));
  EXPECT_FALSE(Menu::create({*item, *item}));
  // The accelerator is read by the shortcut's grammar (its cases: common/accelerator_test).
  EXPECT_TRUE(Menu::create({*item, *MenuItem::create("quit", "Konec", true, "CmdOrCtrl+Q")}));
  auto bad = MenuItem::create("quit", "Konec", true, "Ctrl+");
  ASSERT_FALSE(bad);
  // An accelerator cut off after "+" fails with its own text in the error.
  EXPECT_EQ(bad.error(), "invalid accelerator Ctrl+");
}

}  // namespace
}  // namespace halvoro::shell
