// Inside the shell: the running application's record, shared by the platform-free core and
// the platform backend, and the seam between them. Not for code outside src/shell.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/context.hpp"
#include "shell/events.hpp"
#include "shell/shell.hpp"

namespace halvoro::shell {

// What the core needs of the platform. `post` may be called from any thread; everything
// else runs on the event-loop thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool on_main_thread() const = 0;
  virtual void post(std::function<void()> task) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Result<bool> is_window_visible(std::string_view label) = 0;
  virtual Result<std::string> window_title(std::string_view label) = 0;
  // Runs a script in the main frame of the window's page; nothing comes back.
  virtual void run_script(std::string_view label, const std::string& script) = 0;
  virtual Status add_tray(TrayIcon tray) = 0;
  virtual void quit(int status) = 0;
};

struct AppCore {
  AppCore();

  // Given by the builder.
  Context context;
  std::vector<Plugin> plugins;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::function<Status(App&)> setup;
  InvokeHandler invoke_handler;
  std::function<void(App&, std::string_view label)> page_ended_hook;
  std::function<void(Connection lost, std::string_view name)> connection_lost_hook;
  std::string builder_error;  // the first misuse of the builder, returned by run

  App app;
  bool started = false;              // the platform opened the display and built the windows
  std::unique_ptr<Backend> backend;  // set by the platform before `running`
  std::atomic<bool> running{false};  // the event loop takes requests
  EventListeners listeners;          // event-loop thread only

  // The platform reports the windows it has made and lost (event-loop thread); lookups may
  // come from any thread.
  void window_opened(std::string_view label);
  void window_closed(std::string_view label);
  bool has_window(std::string_view label) const;
  // A page (re)loading in the window starts without listeners.
  void page_loading(std::string_view label);
  // The window's page ended with its web process, not at the shell's request.
  void page_ended(std::string_view label);

  // The plugins' setup hooks, then the setup step; the first failure is returned.
  Status start();

  // One invoke from the page of window `label`: `message` is the glue's JSON text
  // {"cmd": name, "args": object}; `context` is page_context of the sender. Remote content
  // reaches no command, the program's included. The reply is always answered when this
  // returns.
  void handle_invoke(std::string_view label, ExecutionContext context, std::string_view message,
                     Reply& reply);

  Status emit(std::optional<std::string_view> label, std::string_view event, const nlohmann::json& payload);
  // Runs `task` on the event-loop thread: now when called there, else posted.
  Status on_main(std::function<void()> task);
  // Shows, hides or focuses a live window; off the event-loop thread the request is posted
  // and its outcome not waited for.
  Status window_action(std::string_view label, Status (Backend::*action)(std::string_view));

 private:
  void deliver(const std::optional<std::string>& label, const std::string& event, const std::string& payload);
  bool run_builtin(std::string_view family, std::string_view command, std::string_view label,
                   const nlohmann::json& args, Reply& reply);

  mutable std::mutex windows_mutex_;
  std::vector<std::string> windows_;
};

// The page URL of a window: "halvoro://localhost/" + its page path.
inline constexpr std::string_view kPageOrigin = "halvoro://localhost";
std::string page_url(const WindowConfig& window);

// The kind of content a window shows at `uri` (the view's current address): local only for
// the window's own embedded page on the page origin (a query or fragment aside), remote for
// anything else, a window the context does not have included.
ExecutionContext page_context(const Context& context, std::string_view label, std::string_view uri);

}  // namespace halvoro::shell
