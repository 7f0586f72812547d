// Start-up: the settings loaded once, the shell configured with the platform services, the
// shared state, the setup step and the command dispatcher; and the handlers that turn the
// global shortcut and the tray menu into actions.
#pragma once

#include <string>
#include <string_view>

#include "settings/config.hpp"
#include "platform/autostart.hpp"
#include "platform/hotkey.hpp"
#include "shell/shell.hpp"

namespace halvoro {

// The platform services the shell is configured with, kept as managed state.
struct Services {
  explicit Services(platform::GlobalShortcuts::Handler handler) : shortcuts(std::move(handler)) {}

  platform::LaunchAtLogin launch_at_login;
  platform::GlobalShortcuts shortcuts;
};

// Registers `hotkey`, enables launch at login and puts the tray icon with its menu up.
Status on_setup(shell::App& app, const std::string& hotkey);
// A press emits "toggle-dictation" to every page; a release does nothing.
void on_shortcut(shell::App& app, const platform::Shortcut& shortcut, platform::ShortcutEvent event);
void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event);
// The main page runs the dictation: when it ends with its web process, its recording is
// discarded, so the reloaded page and the next press start clean.
void on_page_ended(shell::App& app, std::string_view label);
// Says on standard error, in one line, which connection was lost; the shell then ends the
// program with status 1.
void on_connection_lost(shell::Connection lost, std::string_view display);
void show_main_window(shell::App& app);

// The whole program: returns its exit status (0 after "quit" or SIGTERM, SIGINT or SIGHUP,
// 1 when the display or the session bus is lost, 101 when it cannot start).
int run_program();

}  // namespace halvoro
