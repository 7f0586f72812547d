/*
 * Turns the embedded JSON configuration into a Context and serves the embedded pages under it.
 * context_from_config reads the identity, window, security and package fields through small
 * readers that throw with the field's path. One catch turns any such throw, or a JSON syntax
 * error, into a failed Result. After parsing, every window's page must be in the pages table, the
 * icon is kept only when it reads as a PNG, and the access table must build. serve_page then reads
 * a page from the context's table and, for HTML, fills in a fresh style nonce and the policy that
 * matches it.
 */
#include "shell/context.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <stdexcept>

#include "shell/app_core.hpp"
#include "shell/csp.hpp"
#include "shell/resources.hpp"

namespace halvoro::shell {
namespace {

using nlohmann::json;

// Readers of the configuration's fields; a field of the wrong type throws with its path.
const json* member(const json& object, const char* key) {
  // A JSON null counts as absent, so the readers leave the default in place or report the field as
  // missing.
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// `where` is the dotted prefix of the field, e.g. "app.windows[0].", so a missing label reads
// "app.windows[0].label: missing". An optional field that is absent yields the empty string.
std::string text(const json& object, const char* key, const std::string& where, bool required = true) {
  const json* v = member(object, key);
  if (v == nullptr) {
    if (required) throw std::runtime_error(where + key + ": missing");
    return {};
  }
  if (!v->is_string()) throw std::runtime_error(where + key + ": expected a string");
  return v->get<std::string>();
}

void flag(const json& object, const char* key, const std::string& where, bool& out) {
  if (const json* v = member(object, key)) {
    if (!v->is_boolean()) throw std::runtime_error(where + key + ": expected true or false");
    out = v->get<bool>();
  }
}

void size(const json& object, const char* key, const std::string& where, int& out) {
  if (const json* v = member(object, key)) {
    // Accepts 1 to 100000 only. Testing the range as long long first keeps a huge value from being
    // narrowed to int before the check.
    if (!v->is_number_integer() || v->get<long long>() <= 0 || v->get<long long>() > 100000)
      throw std::runtime_error(where + key + ": expected a positive whole number");
    out = v->get<int>();
  }
}

WindowConfig read_window(const json& w, const std::string& where) {
  if (!w.is_object()) throw std::runtime_error(where + ": expected an object");
  WindowConfig c;
  c.label = text(w, "label", where + ".");
  c.url = text(w, "url", where + ".");
  // Only a present title sets the optional; when it is absent the optional stays empty and the
  // window gets no title.
  if (member(w, "title")) c.title = text(w, "title", where + ".");
  const std::string at = where + ".";
  size(w, "width", at, c.width);
  size(w, "height", at, c.height);
  flag(w, "center", at, c.center);
  flag(w, "resizable", at, c.resizable);
  flag(w, "decorations", at, c.decorations);
  flag(w, "transparent", at, c.transparent);
  flag(w, "alwaysOnTop", at, c.always_on_top);
  flag(w, "skipTaskbar", at, c.skip_taskbar);
  flag(w, "focus", at, c.focus);
  flag(w, "visible", at, c.visible);
  flag(w, "maximizable", at, c.maximizable);
  flag(w, "minimizable", at, c.minimizable);
  flag(w, "closable", at, c.closable);
  flag(w, "fullscreen", at, c.fullscreen);
  flag(w, "maximized", at, c.maximized);
  flag(w, "focusable", at, c.focusable);
  flag(w, "visibleOnAllWorkspaces", at, c.visible_on_all_workspaces);
  flag(w, "contentProtected", at, c.content_protected);
  flag(w, "shadow", at, c.shadow);
  return c;
}

// Reads the four bytes at `at` as an unsigned big-endian number; the caller makes sure `at + 4` is
// within `bytes`.
std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

bool is_numeric_identifier(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks dot-separated identifiers: each part must be non-empty and made of ASCII letters, digits
// and '-', so "rc..1" and "rc." fail on the empty part. With `no_leading_zero`, an all-digit part
// longer than one digit may not start with 0: "01" fails, "0" and "0a" pass.
bool valid_identifiers(std::string_view s, bool no_leading_zero) {
  if (s.empty()) return false;
  while (true) {
    const std::size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (part.empty() ||
        part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
            std::string_view::npos)
      return false;
    if (no_leading_zero && is_numeric_identifier(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

}  // namespace

Result<Icon> Icon::from_png(std::string_view bytes) {
  static constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  // 24 bytes cover the signature, the first chunk's length and type, and the width and height
  // fields at offsets 16 and 20.
  if (bytes.size() < 24 || bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR")
    return fail("the icon is not a PNG image");
  Icon icon;
  icon.width = big_endian_32(bytes, 16);
  icon.height = big_endian_32(bytes, 20);
  // A zero width or height is refused with the same message as a bad signature.
  if (icon.width == 0 || icon.height == 0) return fail("the icon is not a PNG image");
  icon.png = std::string(bytes);
  return icon;
}

// Splits from the right: the build after the first '+', then the pre-release after the first '-'
// of what remains, then exactly three numbers. For "1.2.3-rc.1+b.05" the build is "b.05" (leading
// zeros allowed there), the pre-release "rc.1", and the numbers 1, 2 and 3.
Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail("invalid version " + std::string(text));
    rest = rest.substr(0, plus);
  }
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return fail("invalid version " + std::string(text));
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("invalid version " + std::string(text));
    const std::string_view number = rest.substr(0, dot);
    // No leading zeros ("01" fails, "0" passes); from_chars then rejects a value too large for 64
    // bits.
    if (!is_numeric_identifier(number) || (number.size() > 1 && number[0] == '0'))
      return fail("invalid version " + std::string(text));
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    if (ec != std::errc{} || end != number.data() + number.size())
      return fail("invalid version " + std::string(text));
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

// Linear search that returns the first window with the label, or null when there is none.
const WindowConfig* Context::window(std::string_view label) const {
  for (const WindowConfig& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

Result<Context> context_from_config(std::string_view config_json, EmbeddedPages pages,
                                    std::string_view icon_png) {
  Context c;
  try {
    const json root = json::parse(config_json);
    if (!root.is_object()) return fail("application configuration: expected an object");
    c.product_name = text(root, "productName", "");
    c.version = text(root, "version", "");
    c.identifier = text(root, "identifier", "");
    if (const json* app = member(root, "app")) {
      flag(*app, "withGlobalShell", "app.", c.global_page_scripts);
      if (const json* windows = member(*app, "windows")) {
        if (!windows->is_array()) return fail("app.windows: expected an array");
        for (std::size_t i = 0; i < windows->size(); ++i) {
          WindowConfig w = read_window((*windows)[i], "app.windows[" + std::to_string(i) + "]");
          // Labels must be unique, so that window() finds each configuration by its label.
          if (c.window(w.label) != nullptr) return fail("app.windows: two windows are labelled " + w.label);
          c.windows.push_back(std::move(w));
        }
      }
      if (const json* security = member(*app, "security"))
        c.csp = text(*security, "csp", "app.security.", false);
    }
    if (const json* package = member(root, "package")) {
      c.package.name = text(*package, "name", "package.");
      auto version = SemVer::parse(text(*package, "version", "package."));
      if (!version) return fail("package.version: " + version.error());
      c.package.version = std::move(*version);
      c.package.package_name = text(*package, "packageName", "package.", false);
    }
  } catch (const std::exception& e) {
    // Catches JSON syntax errors and the readers' throws alike, and gives them one prefix.
    return fail("application configuration: " + std::string(e.what()));
  }

  // page_url gives the origin followed by "/" and the url, so stripping the origin leaves the
  // table key, e.g. "/index.html".
  for (const WindowConfig& w : c.windows) {
    if (pages.find(page_url(w).substr(kPageOrigin.size())) == nullptr)
      return fail("the page " + w.url + " of the window " + w.label + " is not embedded");
  }
  c.pages = std::move(pages);
  // An icon that is not a readable PNG is dropped without failing; the context then has no default
  // icon.
  if (auto icon = Icon::from_png(icon_png)) c.default_window_icon = std::move(*icon);
  // A failure to build the table fails the whole context.
  auto access = AccessTable::build();
  if (!access) return fail("page access table: " + access.error());
  c.access = std::move(*access);
  return c;
}

Result<Context> build_context(EmbeddedPages pages) {
  return context_from_config(resources::shell_json, std::move(pages), resources::icon_32_png);
}

Result<ServedPage> serve_page(const Context& context, std::string_view path) {
  // An empty path and "/" both map to the index page; any other path is used as the table key
  // exactly as given.
  const std::string key = path.empty() || path == "/" ? std::string("/index.html") : std::string(path);
  ServedPage page{TRY(context.pages.read(key)), std::string(content_type_for(key)), {}};
  // Only HTML gets a nonce and a policy. Each call draws a new nonce, so no two loads share one,
  // and a lack of random bytes fails the request. The script hashes come from the table entry for
  // the same key.
  if (page.content_type.rfind("text/html", 0) == 0) {
    const std::string nonce = TRY(new_style_nonce());
    page.body = place_style_nonce(page.body, nonce);
    page.csp = page_csp(context.csp, context.pages.hashes_for(key), nonce);
  }
  return page;
}

}  // namespace halvoro::shell
