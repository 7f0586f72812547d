/*
 * Implements the shell's public handles over one shared AppCore. Builder fills the core with
 * plugins, state and hooks, then hands it to a platform's event loop. App and Window are thin
 * views that hold a raw pointer to that core. Reply records the single answer to an invoke. Calls
 * that need the event-loop thread check for it first, and the rest forward to the core.
 */
#include "shell/shell.hpp"

#include <cxxabi.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/accelerator.hpp"
#include "common/fatal.hpp"
#include "common/utf8.hpp"
#include "shell/app_core.hpp"

namespace halvoro::shell {
namespace {

// Falls back to the raw name when demangling fails; freeing the null result of a failed demangle
// is harmless.
std::string type_name(const char* mangled) {
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : mangled;
  std::free(readable);
  return name;
}

std::string not_found(std::string_view label) { return "window " + std::string(label) + " not found"; }

}  // namespace

std::string_view shell_version() { return "0.1.0"; }

// Leading slashes are dropped so the origin and the path meet at one slash: "//app/index.html"
// becomes the origin plus "/app/index.html".
std::string page_url(const WindowConfig& window) {
  std::string_view path = window.url;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(path);
}

// Reply

void Reply::resolve(const nlohmann::json& value) {
  // A second answer is dropped here, before the value is even serialized.
  if (answered_) return;
  // Text that is not UTF-8 is replaced rather than refused: the answer still arrives.
  resolve_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::resolve_json(std::string json_text) {
  if (answered_) return;
  answered_ = true;
  // Bytes above ASCII stand only inside strings of JSON text, so replacing the ill-formed
  // ones keeps the structure and the page gets the value rather than a refusal.
  if (!utf8::is_valid(json_text)) json_text = utf8::replace_invalid(json_text);
  // Text that is still not JSON turns the reply into a rejection: it is answered but not ok, with
  // an explanatory message.
  if (!nlohmann::json::accept(json_text)) {
    text_ = "the command's answer is not valid JSON";
    return;
  }
  ok_ = true;
  text_ = std::move(json_text);
}

void Reply::reject(std::string message) {
  if (answered_) return;
  answered_ = true;
  // The bridge carries only UTF-8: an error text that is not would reach the page as a
  // resolved undefined instead of a rejection.
  text_ = utf8::is_valid(message) ? std::move(message) : utf8::replace_invalid(message);
}

// Menu

Result<MenuItem> MenuItem::create(std::string id, std::string text, bool enabled,
                                  std::optional<std::string> accelerator) {
  if (id.empty()) return fail("a menu item needs an id");
  if (accelerator) {
    if (!parse_accelerator(*accelerator)) return fail("invalid accelerator " + *accelerator);
  }
  return MenuItem{std::move(id), std::move(text), enabled, std::move(accelerator)};
}

Result<Menu> Menu::create(std::vector<MenuItem> items) {
  // Every pair is compared, so the first repeated id in order is the one reported.
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (items[k].id == items[i].id) return fail("two menu items have the id " + items[i].id);
    }
  }
  return Menu{std::move(items)};
}

// Window

Status Window::show() const { return core_->window_action(label_, &Backend::show_window); }

Status Window::hide() const { return core_->window_action(label_, &Backend::hide_window); }

Status Window::set_focus() const { return core_->window_action(label_, &Backend::focus_window); }

// The thread check comes before the lookup, so off the loop thread a missing window is reported as
// a thread error.
Result<bool> Window::is_visible() const {
  if (!core_->running || !core_->backend->on_main_thread())
    return fail("is_visible needs the event-loop thread");
  if (!core_->has_window(label_)) return fail(not_found(label_));
  return core_->backend->is_window_visible(label_);
}

Result<std::string> Window::title() const {
  if (!core_->running || !core_->backend->on_main_thread()) return fail("title needs the event-loop thread");
  if (!core_->has_window(label_)) return fail(not_found(label_));
  return core_->backend->window_title(label_);
}

// App

void* App::state_ptr(std::type_index type) const {
  const auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second.get();
}

// Ends the program with the readable type name; App::state reaches this only when no value of that
// type was managed.
void App::missing_state(const char* type) { fatal("shell: no managed state of type " + type_name(type)); }

const Context& App::context() const { return core_->context; }

const std::optional<Icon>& App::default_window_icon() const { return core_->context.default_window_icon; }

Status App::emit(std::string_view event, const nlohmann::json& payload) {
  // No label addresses every window.
  return core_->emit(std::nullopt, event, payload);
}

Status App::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) {
  return core_->emit(label, event, payload);
}

std::optional<Window> App::get_window(std::string_view label) const {
  // The handle is built only for a window that exists now, and it stores only the label and the
  // core pointer.
  if (!core_->has_window(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

Status App::add_tray(TrayIcon tray) {
  if (!core_->running || !core_->backend->on_main_thread())
    return fail("the tray is built on the event-loop thread");
  return core_->backend->add_tray(std::move(tray));
}

void App::exit(int status) {
  (void)core_->on_main([core = core_, status] { core->backend->quit(status); });
}

void App::run_on_main_thread(std::function<void(App&)> task) {
  (void)core_->on_main([core = core_, task = std::move(task)] { task(core->app); });
}

// Builder

Builder::Builder() : core_(std::make_unique<AppCore>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::plugin(Plugin plugin) {
  const bool taken = std::any_of(core_->plugins.begin(), core_->plugins.end(),
                                 [&](const Plugin& p) { return p.name == plugin.name; });
  // Only the first builder error is kept, and the plugin is added anyway; run refuses to start
  // while an error is recorded.
  if ((plugin.name.empty() || taken) && core_->builder_error.empty())
    core_->builder_error = "the plugin name \"" + plugin.name + "\" is empty or taken";
  core_->plugins.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::add_state(std::type_index type, std::shared_ptr<void> value) {
  // emplace keeps the first value for a type, so a second value is dropped and only reported.
  if (!core_->states.emplace(type, std::move(value)).second && core_->builder_error.empty())
    core_->builder_error = "state of type " + type_name(type.name()) + " is managed twice";
  return *this;
}

Builder& Builder::setup(std::function<Status(App&)> step) {
  // A later call replaces the step; only one is kept.
  core_->setup = std::move(step);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
  return *this;
}

Builder& Builder::on_page_ended(std::function<void(App&, std::string_view label)> hook) {
  core_->page_ended_hook = std::move(hook);
  return *this;
}

Builder& Builder::on_connection_lost(std::function<void(Connection lost, std::string_view name)> hook) {
  core_->connection_lost_hook = std::move(hook);
  return *this;
}

Result<int> Builder::run(Context context, Platform platform) {
  // core_ is null in a moved-from builder and after a run whose loop started.
  if (!core_) return fail("the shell was already run");
  if (!core_->builder_error.empty()) return fail(core_->builder_error);
  core_->context = std::move(context);
  auto status = platform(*core_);
  // Once the loop has run, the services and state given to the builder may hold threads and
  // work in progress; they are left alone as the process ends.
  if (core_->started) (void)core_.release();
  return status;
}

}  // namespace halvoro::shell
