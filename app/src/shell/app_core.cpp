// The invoke router, the built-in shell commands and event delivery.
#include "shell/app_core.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/json.hpp"

namespace halvoro::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kPluginPrefix = "plugin:";

// The parts are joined with no separator.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

// For example, ("listen", "event") gives "invalid args `event` for command `listen`: command
// listen missing required key event"; run_builtin passes the short command name, not the full key.
std::string missing_key(std::string_view command, std::string_view key) {
  return cat({"invalid args `", key, "` for command `", command, "`: command ", command,
              " missing required key ", key});
}

std::string wrong_type(std::string_view command, std::string_view key, std::string_view found,
                       std::string_view expected) {
  return cat({"invalid args `", key, "` for command `", command, "`: invalid type: ", found, ", expected ",
              expected});
}

// A JSON type as the argument errors name it.
std::string_view found_type(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      // A boolean carries its value, so a false argument reads "boolean `false`".
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::string:
      return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// The args value must be an object; handle_invoke checks this before any command runs. A missing
// key and a wrong type give different texts.
Result<std::string> string_arg(const json& args, std::string_view command, const char* key) {
  const auto it = args.find(key);
  if (it == args.end()) return fail(missing_key(command, key));
  if (!it->is_string()) return fail(wrong_type(command, key, found_type(*it), "a string"));
  return it->get<std::string>();
}

std::string invalid_event(std::string_view event) {
  return cat({"invalid event name `", event,
              "`: only letters, digits, `-`, `/`, `:` and `_` are allowed, and it must not be empty"});
}

// The window a command names with its optional "label" argument, else the caller's.
Result<std::string> target_window(const json& args, std::string_view command, std::string_view caller) {
  // Only a missing key falls back to the caller. A "label" that is present but null is a type
  // error: "invalid type: null, expected a string".
  if (!args.contains("label")) return std::string(caller);
  return string_arg(args, command, "label");
}

}  // namespace

AppCore::AppCore() : app(this) {}

// A page counts as local only when the window is known and the URI is kPageOrigin followed by "/"
// and that window's own page path. Any other URI, including kPageOrigin alone, is remote.
ExecutionContext page_context(const Context& context, std::string_view label, std::string_view uri) {
  const WindowConfig* window = context.window(label);
  if (window == nullptr) return ExecutionContext::remote;
  // Scheme and host exactly, then "/" and the path up to a query or fragment.
  if (uri.size() <= kPageOrigin.size() || uri.substr(0, kPageOrigin.size()) != kPageOrigin ||
      uri[kPageOrigin.size()] != '/')
    return ExecutionContext::remote;
  std::string_view path = uri.substr(kPageOrigin.size());
  // Dropping the query and fragment means kPageOrigin + "/?x=1" still equals the index page "/" of
  // a window whose page is "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  // "/" is the index page, as the scheme handler serves it.
  const std::string own = page_url(*window).substr(kPageOrigin.size());
  const bool same = path == own || (path == "/" && own == "/index.html");
  return same ? ExecutionContext::local : ExecutionContext::remote;
}

void AppCore::window_opened(std::string_view label) {
  std::lock_guard lock(windows_mutex_);
  windows_.emplace_back(label);
}

void AppCore::window_closed(std::string_view label) {
  {
    std::lock_guard lock(windows_mutex_);
    // std::erase removes every copy of the label, so a label opened twice is gone after one close.
    std::erase(windows_, label);
  }
  // The listeners are dropped after the lock is released, so windows_mutex_ is never held while
  // listeners is touched.
  listeners.forget_window(label);
}

bool AppCore::has_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  return std::find(windows_.begin(), windows_.end(), label) != windows_.end();
}

// A new load drops the window's listeners, so ids registered by the previous page's scripts
// receive no more events.
void AppCore::page_loading(std::string_view label) { listeners.forget_window(label); }

void AppCore::page_ended(std::string_view label) {
  page_loading(label);
  if (page_ended_hook) page_ended_hook(app, label);
}

// Plugins are set up in order. The first failure stops start with the plugin's name prefixed, and
// later plugins and setup do not run.
Status AppCore::start() {
  for (Plugin& plugin : plugins) {
    if (!plugin.setup) continue;
    auto status = plugin.setup(app);
    if (!status) return fail("plugin " + plugin.name + ": " + status.error());
  }
  if (setup) return setup(app);
  return {};
}

Status AppCore::on_main(std::function<void()> task) {
  if (!running) return fail("the shell is not running");
  // On the main thread the task runs at once. Otherwise it is only queued, and it is skipped if
  // the shell has stopped by the time it runs.
  if (backend->on_main_thread()) {
    task();
  } else {
    backend->post([this, task = std::move(task)] {
      if (running) task();
    });
  }
  return {};
}

Status AppCore::window_action(std::string_view label, Status (Backend::*action)(std::string_view)) {
  if (!has_window(label)) return fail("window " + std::string(label) + " not found");
  if (!running) return fail("the shell is not running");
  if (backend->on_main_thread()) return (backend.get()->*action)(label);
  // When posted, the action's status is discarded, so success here means the window existed and
  // the action was queued.
  backend->post([this, label = std::string(label), action] {
    if (running) (void)(backend.get()->*action)(label);
  });
  return {};
}

void AppCore::handle_invoke(std::string_view label, ExecutionContext exec, std::string_view message,
                            Reply& reply) {
  // The checks run in a fixed order: parse, message shape, execution context, args shape, then
  // routing. Every path leaves the reply answered.
  auto parsed = parse_json(message);
  if (!parsed) {
    reply.reject("invalid invoke message: " + parsed.error());
    return;
  }
  json& request = *parsed;
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    reply.reject("invalid invoke message");
    return;
  }
  const std::string command = request["cmd"].get<std::string>();
  // Missing or null args become an empty object, so commands without arguments pass the object
  // check.
  json args =
      request.contains("args") && !request["args"].is_null() ? std::move(request["args"]) : json::object();
  // The program's commands as much as the shell's: nothing runs for content that is not the
  // calling window's own page (page_context).
  if (exec != ExecutionContext::local) {
    reply.reject(cat({"Command ", command, " refused: only the program's own pages may invoke commands"}));
    return;
  }
  if (!args.is_object()) {
    reply.reject(cat({"invalid args for command `", command, "`: the arguments must be a JSON object"}));
    return;
  }

  try {
    // rfind at position 0 is a prefix test for "plugin:".
    if (command.rfind(kPluginPrefix, 0) == 0) {
      // A shell command: allowed for this window and this kind of content, or nothing runs.
      const Status allowed = context.access.check(command, label, exec);
      if (!allowed) {
        reply.reject(allowed.error());
        return;
      }
      const std::string_view rest = std::string_view(command).substr(kPluginPrefix.size());
      // "plugin:event|listen" splits into family "event" and name "listen"; without a "|", as in
      // "plugin:app", the name is empty.
      const std::size_t bar = rest.find('|');
      const std::string_view family = rest.substr(0, bar);
      const std::string_view name = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
      // Built-in commands come first; a plugin whose name equals the family sees only the commands
      // run_builtin did not handle.
      bool handled = run_builtin(family, name, label, args, reply);
      if (!handled) {
        const auto plugin =
            std::find_if(plugins.begin(), plugins.end(), [&](const Plugin& p) { return p.name == family; });
        if (plugin != plugins.end() && plugin->handle) handled = plugin->handle(app, name, args, reply);
      }
      // A handler that returns false but has already answered keeps its answer.
      if (!handled && !reply.answered())
        reply.reject(cat({"Command ", command, " is not implemented by this shell"}));
    } else {
      // Non-plugin commands go only to invoke_handler; the access table is not consulted for them.
      const bool handled = invoke_handler && invoke_handler(app, command, args, reply);
      if (!handled && !reply.answered()) reply.reject(cat({"Command ", command, " not found"}));
    }
  } catch (const std::exception& e) {
    reply.reject(e.what());
  } catch (...) {
    reply.reject(cat({"Command ", command, " failed"}));
  }
  // The final fallback guarantees an answer even if a handler returned true without replying.
  if (!reply.answered()) reply.reject(cat({"Command ", command, " gave no answer"}));
}

// Returns false for an unknown command in a known family, so a plugin of that family may still
// take it.
bool AppCore::run_builtin(std::string_view family, std::string_view command, std::string_view label,
                          const json& args, Reply& reply) {
  // Each answers the reply and reports the command as handled.
  const auto rejected = [&](std::string message) {
    reply.reject(std::move(message));
    return true;
  };
  const auto resolved = [&](const json& value) {
    reply.resolve(value);
    return true;
  };

  if (family == "event") {
    if (command == "listen") {
      auto event = string_arg(args, command, "event");
      if (!event) return rejected(event.error());
      if (!is_valid_event_name(*event)) return rejected(invalid_event(*event));
      // The listener id returned by listeners.listen is the resolved value, and it is the id that
      // unlisten later takes.
      return resolved(listeners.listen(label, *event));
    }
    if (command == "unlisten") {
      const auto id = args.find("eventId");
      if (id == args.end()) return rejected(missing_key(command, "eventId"));
      // nlohmann stores non-negative JSON integers as unsigned, so 3 is accepted, while -1 and 3.5
      // are rejected as "integer" and "floating point".
      if (!id->is_number_unsigned())
        return rejected(wrong_type(command, "eventId", found_type(*id), "an unsigned integer"));
      listeners.unlisten(label, id->get<std::uint64_t>());
      return resolved(nullptr);
    }
    if (command == "emit" || command == "emit_to") {
      // For emit the target stays empty, so delivery goes to every window with a listener.
      std::optional<std::string> target;
      if (command == "emit_to") {
        const auto t = args.find("target");
        if (t == args.end()) return rejected(missing_key(command, "target"));
        // The target may be a label string or an object with a string "label".
        if (t->is_string()) {
          target = t->get<std::string>();
        } else if (t->is_object() && t->contains("label") && (*t)["label"].is_string()) {
          target = (*t)["label"].get<std::string>();
        } else {
          return rejected(wrong_type(command, "target", found_type(*t), "a window label"));
        }
      }
      auto event = string_arg(args, command, "event");
      if (!event) return rejected(event.error());
      const auto payload = args.find("payload");
      // A missing payload is sent as null.
      const Status sent = emit(target, *event, payload == args.end() ? json(nullptr) : *payload);
      return sent ? resolved(nullptr) : rejected(sent.error());
    }
    return false;
  }

  if (family == "window") {
    using Action = Status (Backend::*)(std::string_view);
    // is_visible and title have no Backend action and are handled after the shared lookup of the
    // target window.
    const Action action = command == "show"        ? &Backend::show_window
                          : command == "hide"      ? &Backend::hide_window
                          : command == "set_focus" ? &Backend::focus_window
                                                   : nullptr;
    if (action == nullptr && command != "is_visible" && command != "title") return false;
    auto window = target_window(args, command, label);
    if (!window) return rejected(window.error());
    // The window is checked after the label is resolved, so a named window that is not open is
    // refused before the backend is called.
    if (!has_window(*window)) return rejected("window " + *window + " not found");
    if (action != nullptr) {
      const Status done = (backend.get()->*action)(*window);
      return done ? resolved(nullptr) : rejected(done.error());
    }
    if (command == "is_visible") {
      auto visible = backend->is_window_visible(*window);
      return visible ? resolved(*visible) : rejected(visible.error());
    }
    auto title = backend->window_title(*window);
    return title ? resolved(*title) : rejected(title.error());
  }

  if (family == "app") {
    if (command == "name") return resolved(context.package.name);
    if (command == "version") return resolved(context.package.version.to_string());
    if (command == "identifier") return resolved(context.identifier);
    if (command == "shell_version") return resolved(std::string(shell_version()));
    return false;
  }
  return false;
}

Status AppCore::emit(std::optional<std::string_view> label, std::string_view event, const json& payload) {
  // The event name is checked before anything is queued; success means only that delivery was
  // posted.
  if (!is_valid_event_name(event)) return fail(invalid_event(event));
  // ASCII-only JSON is also a safe JavaScript expression.
  std::string text = payload.dump(-1, ' ', true, json::error_handler_t::replace);
  std::optional<std::string> target;
  if (label) target.emplace(*label);
  if (!running) return fail("the shell is not running");
  // The task owns copies of the target, event and text, because the caller's views may not outlive
  // the post.
  backend->post([this, target = std::move(target), event = std::string(event), text = std::move(text)] {
    if (running) deliver(target, event, text);
  });
  return {};
}

void AppCore::deliver(const std::optional<std::string>& label, const std::string& event,
                      const std::string& payload) {
  // The event name is encoded as a JSON string, so quotes in it cannot end the script's string
  // literal.
  const std::string name = json(event).dump(-1, ' ', true);
  for (const EventListeners::Target& target : listeners.targets(event, label)) {
    // For event "ready", payload {"a":1} and listener ids [3,5], the script is
    // window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.dispatch("ready",{"a":1},[3,5]); the
    // && guard skips pages without the internals object.
    const std::string script = "window.__SHELL_INTERNALS__&&window.__SHELL_INTERNALS__.dispatch(" + name +
                               "," + payload + "," + json(target.ids).dump() + ")";
    backend->run_script(target.window, script);
  }
}

}  // namespace halvoro::shell
