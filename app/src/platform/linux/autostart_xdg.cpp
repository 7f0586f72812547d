// Launch at login as an XDG autostart desktop entry.
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "platform/autostart.hpp"

namespace halvoro::platform {
namespace {

namespace fs = std::filesystem;

// A value of type string: the escapes of the desktop-entry format; '%' doubled because in
// Exec it starts a field code.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One argument of Exec, quoted so that no character of it can start another argument or
// be taken by a shell.
std::string quote_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

bool has_control_character(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7F) return true;
  }
  return false;
}

}  // namespace

LaunchAtLogin::LaunchAtLogin() : name_("Halvoro") {}

LaunchAtLogin::LaunchAtLogin(std::string name, fs::path executable)
    : name_(std::move(name)), executable_(std::move(executable)) {}

Result<fs::path> LaunchAtLogin::entry_path() {
  // Unlike the settings, the entry has no place below the current directory: a login
  // would never look there.
  const std::optional<fs::path> base = files::config_home();
  if (!base) return fail("launch at login: neither XDG_CONFIG_HOME nor HOME is set");
  return *base / "autostart" / "halvoro.desktop";
}

Result<std::string> LaunchAtLogin::entry_text(const std::string& name, const fs::path& executable) {
  const std::string path = executable.string();
  if (!utf8::is_valid(path) || has_control_character(path) || !utf8::is_valid(name) ||
      has_control_character(name))
    return fail("launch at login: the path " + path + " cannot be written in a desktop entry");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         escape_value(name) +
         "\n"
         "Exec=" +
         escape_value(quote_argument(path)) +
         "\n"
         "Terminal=false\n";
}

Status LaunchAtLogin::enable() const {
  std::error_code error;
  fs::path executable = executable_;
  if (executable.empty()) {
    executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail("launch at login: cannot find the program's executable: " + error.message());
  }
  const std::string text = TRY(entry_text(name_, executable));
  const fs::path path = TRY(entry_path());

  fs::create_directories(path.parent_path(), error);
  if (error)
    return fail("launch at login: cannot create " + path.parent_path().string() + ": " + error.message());
  // Written beside the entry and renamed over it, so the entry is never seen half written.
  if (Status written = files::replace_file(path, text, 0666); !written)
    return fail("launch at login: cannot write " + path.string() + ": " + written.error());
  return {};
}

Status LaunchAtLogin::disable() const {
  const fs::path path = TRY(entry_path());
  std::error_code error;
  fs::remove(path, error);
  if (error) return fail("launch at login: cannot remove " + path.string() + ": " + error.message());
  return {};
}

Result<bool> LaunchAtLogin::is_enabled() const {
  const fs::path path = TRY(entry_path());
  std::error_code error;
  bool exists = fs::exists(path, error);
  if (error) return fail("launch at login: cannot look at " + path.string() + ": " + error.message());
  return exists;
}

}  // namespace halvoro::platform
