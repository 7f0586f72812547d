// Launch at login: an entry that starts the program when the user logs in.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace halvoro::platform {

class LaunchAtLogin {
 public:
  // The program's own executable, started without arguments, under the name "Halvoro".
  LaunchAtLogin();
  // Another executable under another name (tests).
  LaunchAtLogin(std::string name, std::filesystem::path executable);

  // Writes the entry, replacing one that is there.
  Status enable() const;
  // Removes the entry; no entry is not an error.
  Status disable() const;
  Result<bool> is_enabled() const;

  // Where the entry lives: $XDG_CONFIG_HOME/autostart/halvoro.desktop (or under
  // $HOME/.config when XDG_CONFIG_HOME is not an absolute path); read at each call.
  static Result<std::filesystem::path> entry_path();
  // The entry's text for the executable.
  static Result<std::string> entry_text(const std::string& name, const std::filesystem::path& executable);

 private:
  std::string name_;
  std::filesystem::path executable_;  // empty: this process's executable, looked up when enabling
};

}  // namespace halvoro::platform
