/*
 * Builds and runs the shell. It loads the settings, then wires in the platform services, the
 * shared AppState, the setup step and the page-command dispatcher, and hands control to the event
 * loop. The global shortcut and the tray's "toggle" item both only emit "toggle-dictation" to the
 * pages, leaving them to act on it. The shortcut thread reaches the application only through an
 * atomic pointer, which is set when the shell initialises its plugin.
 */
#include "main/startup.hpp"

#include <atomic>
#include <cstdio>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "platform/init.hpp"
#include "shell/context.hpp"
#include "shell/gtk/gtk_platform.hpp"
#include "shell/pages.hpp"

namespace halvoro {

namespace {

constexpr const char* kToggleEvent = "toggle-dictation";

void emit_toggle(shell::App& app) { (void)app.emit(kToggleEvent, nullptr); }

// The page commands of the launch-at-login plugin: enable, disable, is_enabled.
bool handle_autostart(shell::App& app, std::string_view command, const nlohmann::json&, shell::Reply& reply) {
  const auto& service = app.state<Services>().launch_at_login;
  if (command == "enable" || command == "disable") {
    const Status status = command == "enable" ? service.enable() : service.disable();
    if (status) reply.resolve(nullptr);
    else reply.reject(status.error());
    return true;
  }
  if (command == "is_enabled") {
    const auto enabled = service.is_enabled();
    if (enabled) reply.resolve(*enabled);
    else reply.reject(enabled.error());
    return true;
  }
  // Commands this plugin does not know return false, without answering.
  return false;
}

}  // namespace

Status on_setup(shell::App& app, const std::string& hotkey) {
  auto& services = app.state<Services>();
  // A hotkey that cannot be registered is only reported and setup goes on; launch at login is then
  // enabled on every start, its result ignored.
  if (auto registered = services.shortcuts.register_shortcut(hotkey); !registered) {
    const std::string line = "nelze registrovat zkratku " + hotkey + ": " + registered.error() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);  // whole, a NUL in the hotkey included
    std::fflush(stderr);
  }
  (void)services.launch_at_login.enable();

  std::vector<shell::MenuItem> items;
  for (const auto& [id, text] : {std::pair{"toggle", "Diktovat (Alt+M)"}, std::pair{"settings", "Nastavení"},
                                 std::pair{"quit", "Konec"}}) {
    // A menu item or menu that cannot be created fails the whole setup with its error.
    items.push_back(TRY(shell::MenuItem::create(id, text, true, std::nullopt)));
  }
  auto menu = TRY(shell::Menu::create(std::move(items)));

  if (!app.default_window_icon()) return fail("the program icon cannot be loaded");
  shell::TrayIcon tray;
  tray.icon = app.default_window_icon();
  tray.tooltip = "Halvoro — Alt+M pro diktování";
  tray.menu = std::move(menu);
  tray.on_menu_event = on_tray_menu_event;
  return app.add_tray(std::move(tray));
}

void on_shortcut(shell::App& app, const platform::Shortcut&, platform::ShortcutEvent event) {
  if (event.state == platform::ShortcutState::pressed) emit_toggle(app);
}

void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event) {
  if (event.id == "quit") app.exit(0);
  else if (event.id == "settings") show_main_window(app);
  else if (event.id == "toggle") emit_toggle(app);
}

void on_page_ended(shell::App& app, std::string_view label) {
  // Only the main page's end discards; other pages ending leave a running recording alone.
  if (label == "main") (void)discard_recording(app, app.state<AppState>());
}

void on_connection_lost(shell::Connection lost, std::string_view display) {
  std::string line = "Halvoro končí: ztraceno spojení ";
  if (lost == shell::Connection::display) {
    line += "s displejem";
    // The display name is added only when it is known.
    if (!display.empty()) line += " " + std::string(display);
  } else {
    line += "se sběrnicí sezení";
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void show_main_window(shell::App& app) {
  const auto main_window = app.get_window("main");
  if (!main_window) return;
  (void)main_window->show();
  (void)main_window->set_focus();
}

int run_program() {
  platform::init_platform();

  Config config = load_config();
  // Copied before `config` is moved into the managed AppState below, for the setup lambda.
  const std::string hotkey = config.hotkey;

  // The shortcut service delivers on its own thread, possibly before the loop runs; presses
  // that come before the application exists are dropped.
  auto app_slot = std::make_shared<std::atomic<shell::App*>>(nullptr);
  // The embedded pages must form a context before anything is built; a failure is reported and
  // ends with status 101.
  auto context = shell::build_context(shell::embedded_pages());
  if (!context) {
    std::fprintf(stderr, "Halvoro se nepodařilo spustit: %s\n", context.error().c_str());
    return 101;
  }

  const auto status =
      shell::Builder()
          .plugin({"autostart", nullptr, handle_autostart})
          .plugin({"global-shortcut",
                   [app_slot](shell::App& app) {
                     // Publishes the application to the shortcut handler; until this store,
                     // presses find a null pointer and are dropped.
                     app_slot->store(&app);
                     return Status{};
                   },
                   nullptr})
          .manage<Services>([app_slot](const platform::Shortcut& shortcut, platform::ShortcutEvent event) {
            if (shell::App* app = app_slot->load()) on_shortcut(*app, shortcut, event);
          })
          .manage<AppState>(std::move(config))
          .setup([hotkey](shell::App& app) { return on_setup(app, hotkey); })
          .invoke_handler(dispatch_invoke)
          .on_page_ended(on_page_ended)
          .on_connection_lost(on_connection_lost)
          .run(std::move(*context), shell::gtk_platform);
  if (!status) {
    std::fprintf(stderr, "Halvoro se nepodařilo spustit: %s\n", status.error().c_str());
    return 101;
  }
  return *status;
}

}  // namespace halvoro
