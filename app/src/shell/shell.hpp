// The web-view application shell: native windows hosting the embedded pages, the invoke
// bridge from page scripts to named native commands, events to the pages, managed state,
// the tray icon with its menu, and exit.
//
//   int main() {
//     auto context = shell::build_context(shell::embedded_pages());
//     ...
//     auto status = shell::Builder()
//                       .plugin(autostart_plugin)
//                       .manage<AppState>(std::move(config))
//                       .setup([](shell::App& app) { return on_setup(app); })
//                       .invoke_handler(dispatch_invoke)
//                       .run(std::move(*context), shell::gtk_platform);
//     if (!status) { /* fatal: status.error() */ }
//     return *status;
//   }
//
// Threads: the event loop runs on the thread that calls `run`. Invokes, the setup step,
// plugin hooks, page ends and tray menu events are delivered there, one at a time. `App::emit`,
// `App::emit_to`, `App::exit`, `App::get_window`, `App::run_on_main_thread` and
// `Window::show`/`hide`/`set_focus` may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace halvoro::shell {

struct Context;
class App;
struct AppCore;

// The one answer to an invoke: the page's promise resolves with a JSON value or rejects with
// an error text. The first answer counts; later ones are ignored. Both are kept as UTF-8, as
// the bridge needs: bytes that are not well-formed UTF-8 become U+FFFD.
class Reply {
 public:
  void resolve(const nlohmann::json& value);
  // A value already written as JSON text (keeps the writer's key order and number form).
  void resolve_json(std::string json_text);
  void reject(std::string message);
  bool answered() const { return answered_; }

  bool ok() const { return ok_; }
  // The JSON text of the value, or the error text.
  const std::string& text() const { return text_; }

 private:
  bool answered_ = false;
  bool ok_ = false;
  std::string text_;
};

// Handles one invoke: the command name, the JSON object of its arguments and the reply.
// Returns whether it knows the name; when it does, it has answered before it returns.
using InvokeHandler =
    std::function<bool(App& app, std::string_view command, const nlohmann::json& args, Reply& reply)>;

// A service the program registers with the shell. Its page commands are the invokes named
// `plugin:<name>|<command>`, which reach `handle` (with the bare command) only after the
// access table has allowed them for the calling window.
struct Plugin {
  std::string name;
  std::function<Status(App&)> setup;  // optional; runs once the windows exist, before the setup step
  InvokeHandler handle;               // optional; without it every command of the plugin is unknown
};

// A program icon: PNG bytes and the image size read from them.
struct Icon {
  std::string png;
  unsigned width = 0;
  unsigned height = 0;

  static Result<Icon> from_png(std::string_view bytes);
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // e.g. "Ctrl+Q", shown beside the text

  // Fails on an empty id or an accelerator that does not read as one.
  static Result<MenuItem> create(std::string id, std::string text, bool enabled,
                                 std::optional<std::string> accelerator);
};

struct Menu {
  std::vector<MenuItem> items;

  // Fails when two items share an id (their menu events could not be told apart).
  static Result<Menu> create(std::vector<MenuItem> items);
};

struct MenuEvent {
  std::string id;  // the chosen item's id
};

// A connection the running application cannot go on without.
enum class Connection { display, session_bus };

struct TrayIcon {
  // The indicator's id (letters, digits, "-", "_"); the menu is exported over D-Bus
  // (com.canonical.dbusmenu) at /org/ayatana/NotificationItem/<id with "-" as "_">/Menu.
  std::string id = "halvoro";
  std::optional<Icon> icon;
  std::string tooltip;
  Menu menu;
  std::function<void(App&, const MenuEvent&)> on_menu_event;  // on the event-loop thread
};

// A window of the context, found by label. The handle stays safe to use after the window is
// gone: its calls then fail with "window {} not found".
class Window {
 public:
  const std::string& label() const { return label_; }
  // From any thread; off the event-loop thread the request is posted to it.
  Status show() const;
  Status hide() const;
  Status set_focus() const;
  // On the event-loop thread only.
  Result<bool> is_visible() const;
  Result<std::string> title() const;

 private:
  friend class App;
  Window(AppCore* core, std::string label) : core_(core), label_(std::move(label)) {}
  AppCore* core_;
  std::string label_;
};

// The running application, handed to the setup step, plugins, handlers and the invoke handler.
class App {
 public:
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The managed state of type T; a type the builder was not given is a programming error
  // that ends the program.
  template <typename T>
  T& state() const {
    T* value = try_state<T>();
    if (value == nullptr) missing_state(typeid(T).name());
    return *value;
  }
  template <typename T>
  T* try_state() const {
    return static_cast<T*>(state_ptr(std::type_index(typeid(T))));
  }

  const Context& context() const;
  const std::optional<Icon>& default_window_icon() const;

  // To the listeners of every page, or of the window `label`. The payload is written at the
  // call; delivery happens on the event-loop thread.
  Status emit(std::string_view event, const nlohmann::json& payload);
  Status emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

  // The live window of that label; a window the user closed is gone.
  std::optional<Window> get_window(std::string_view label) const;

  // Puts a tray icon with its menu into the notification area (event-loop thread).
  Status add_tray(TrayIcon tray);

  // Ends the event loop; `Builder::run` then returns the status.
  void exit(int status);

  void run_on_main_thread(std::function<void(App&)> task);

 private:
  friend struct AppCore;
  explicit App(AppCore* core) : core_(core) {}
  void* state_ptr(std::type_index type) const;
  [[noreturn]] static void missing_state(const char* type);
  AppCore* core_;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(Builder&&) noexcept;
  Builder& operator=(Builder&&) noexcept;

  Builder& plugin(Plugin plugin);
  // Managed state, built in place from the arguments; one value per type.
  template <typename T, typename... Args>
  Builder& manage(Args&&... args) {
    return add_state(std::type_index(typeid(T)), std::make_shared<T>(std::forward<Args>(args)...));
  }
  // Runs once the windows exist; a failure ends `run` with that error.
  Builder& setup(std::function<Status(App&)> step);
  Builder& invoke_handler(InvokeHandler handler);
  // Told, on the event-loop thread, that the page of window `label` ended because its web
  // process did (not when the shell itself ended it). The page is loaded again, soon or after
  // a delay that grows while the process keeps ending; it starts as a fresh load.
  Builder& on_page_ended(std::function<void(App&, std::string_view label)> hook);
  // Told that the connection to the display server or to the session bus is lost, with the
  // display's name (empty for the bus); the run then ends with status 1. A lost session bus
  // is told on the event-loop thread, and the loop ends as at `App::exit(1)`. A lost display
  // is told once, on whichever thread met the loss first, and the process ends right after
  // the hook returns: no display call can be made any more, so nothing is torn down.
  Builder& on_connection_lost(std::function<void(Connection lost, std::string_view name)> hook);

  // Opens the display, creates the context's windows (hidden unless they say otherwise),
  // runs the plugins' setup hooks and the setup step, then the event loop until
  // `App::exit`. Returns that exit status, or why the shell could not be built or run.
  // What the builder was given is kept alive, never destroyed, once the loop has run: the
  // process is ending, and state such as a running recording is not to be torn down.
  // `platform` is the event loop of a toolkit backend (shell/gtk's `gtk_platform`): it opens
  // the display, builds the context's windows, starts the core and runs until quit.
  using Platform = Result<int> (*)(AppCore& core);
  Result<int> run(Context context, Platform platform);

 private:
  Builder& add_state(std::type_index type, std::shared_ptr<void> value);
  std::unique_ptr<AppCore> core_;
};

// The version of this shell layer, answered by the page command `plugin:app|shell_version`.
std::string_view shell_version();

}  // namespace halvoro::shell
