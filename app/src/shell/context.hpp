// The application context: the fixed description of the application that the shell runs
// with. Identity, windows, policy, plugins and package information come from app/shell.json,
// embedded at build time; the pages table, the icon and the page permissions join them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "shell/access.hpp"
#include "shell/pages.hpp"
#include "shell/shell.hpp"

namespace halvoro::shell {

struct WindowConfig {
  std::string label;
  std::string url;  // page path from the front-end root, e.g. "index.html"
  std::optional<std::string> title;
  int width = 800;
  int height = 600;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // focused when shown for the first time
  bool visible = true;
  // Read from the configuration but not applied: GTK 3 on X11 has no per-window switch for
  // the maximize and minimize buttons, content protection or the window shadow.
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focusable = true;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;  // read, not applied (see above)
  bool shadow = true;              // read, not applied (see above)
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;

  // "MAJOR.MINOR.PATCH[-PRE][+BUILD]" as semver.org writes it.
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the policy text before the per-page script hashes and style nonce
  EmbeddedPages pages;
  std::optional<Icon> default_window_icon;
  PackageInfo package;
  bool global_page_scripts = true;  // every page gets window.__SHELL__
  AccessTable access;  // refuses every shell command until built

  const WindowConfig* window(std::string_view label) const;
};

// The context of this program: the embedded configuration with the given pages table.
Result<Context> build_context(EmbeddedPages pages);
// The same from a configuration text (app/shell.json's form) and an icon's PNG bytes.
Result<Context> context_from_config(std::string_view config_json, EmbeddedPages pages,
                                    std::string_view icon_png);

// A page as the scheme handler serves it: the decompressed bytes with a fresh style nonce in
// place, its content type and, for HTML, its content security policy.
struct ServedPage {
  std::string body;
  std::string content_type;
  std::string csp;  // empty for files other than pages
};
// `path` is the request path; "/" means "/index.html".
Result<ServedPage> serve_page(const Context& context, std::string_view path);

}  // namespace halvoro::shell
