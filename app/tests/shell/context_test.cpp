// The application context built from app/shell.json, and pages as the scheme serves them.
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include "fixture_pages.hpp"
#include "shell/app_core.hpp"
#include "shell/csp.hpp"

namespace halvoro::shell {
namespace {

// The base policy from the configuration; serve_page extends it for each page.
constexpr std::string_view kPolicy =
    "default-src 'self'; connect-src 'self' https://api.openai.com https://api.elevenlabs.io "
    "https://halvoro.app; "
    "style-src 'self' 'unsafe-inline'";

TEST(Context, TheProgramsIdentityWindowsPolicyAndPackage) {
  auto built = build_context(fixture_pages());
  ASSERT_TRUE(built) << built.error();
  const Context& c = *built;
  EXPECT_EQ(c.product_name, "Halvoro");
  EXPECT_EQ(c.version, "0.1.0");
  EXPECT_EQ(c.identifier, "app.halvoro.desktop");
  EXPECT_EQ(c.csp, kPolicy);
  EXPECT_TRUE(c.global_page_scripts);

  ASSERT_EQ(c.windows.size(), 2u);
  const WindowConfig& main = c.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Halvoro");
  EXPECT_EQ(std::pair(main.width, main.height), std::pair(420, 560));
  // The main window starts hidden while being centred, resizable, decorated and focused.
  EXPECT_TRUE(main.center && main.resizable && main.decorations && main.focus);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar || main.visible);
  const WindowConfig& overlay = c.windows[1];
  EXPECT_EQ(overlay.label, "overlay");
  EXPECT_EQ(overlay.url, "overlay.html");
  // The overlay has no title set at all, as opposed to an empty one.
  EXPECT_FALSE(overlay.title);
  EXPECT_EQ(std::pair(overlay.width, overlay.height), std::pair(220, 72));
  EXPECT_TRUE(overlay.transparent && overlay.always_on_top && overlay.skip_taskbar);
  EXPECT_FALSE(overlay.center || overlay.resizable || overlay.decorations || overlay.focus ||
               overlay.visible);
  for (const WindowConfig& w : c.windows) {
    EXPECT_TRUE(w.maximizable && w.minimizable && w.closable && w.focusable && w.shadow) << w.label;
    EXPECT_FALSE(w.fullscreen || w.maximized || w.visible_on_all_workspaces || w.content_protected)
        << w.label;
  }
  EXPECT_EQ(page_url(main), "halvoro://localhost/index.html");

  EXPECT_EQ(c.package.name, "Halvoro");
  EXPECT_EQ(c.package.version, (SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(c.package.package_name, "halvoro");

  ASSERT_TRUE(c.default_window_icon);
  EXPECT_EQ(std::pair(c.default_window_icon->width, c.default_window_icon->height), std::pair(32u, 32u));
  // The 97 access keys are the same resolved commands the AccessTable tests count.
  EXPECT_EQ(c.access.size(), 97u);
}

TEST(Context, BadConfigurationsAreErrors) {
  const std::string icon;  // no icon: the context has none, which is no error
  struct Case {
    const char* json;
    const char* error;
  };
  // Errors carry the JSON path of the bad field, such as app.windows[0].width. A window page
  // missing from the embedded pages is refused, and a leading zero in a version part is invalid. A
  // null error only requires the build to fail.
  const Case cases[] = {
      {"[]", "application configuration: expected an object"},
      {"{\"version\":\"0.1.0\",\"identifier\":\"x\"}", "application configuration: productName: missing"},
      {R"({"productName":"H","version":"0.1.0","identifier":"x","app":{"windows":[{"label":"main","url":"index.html","width":"wide"}]}})",
       "application configuration: app.windows[0].width: expected a positive whole number"},
      {R"({"productName":"H","version":"0.1.0","identifier":"x","app":{"windows":[{"label":"a","url":"nowhere.html"}]}})",
       "the page nowhere.html of the window a is not embedded"},
      {R"({"productName":"H","version":"0.1.0","identifier":"x","package":{"name":"H","version":"01.0.0"}})",
       "package.version: invalid version 01.0.0"},
      {"{not json", nullptr},
  };
  for (const Case& c : cases) {
    auto built = context_from_config(c.json, fixture_pages(), icon);
    ASSERT_FALSE(built) << c.json;
    if (c.error != nullptr) {
      EXPECT_EQ(built.error(), c.error);
    }
  }
  // An empty icon string yields a context with no default window icon rather than an error.
  auto no_icon =
      context_from_config(R"({"productName":"H","version":"1.0.0","identifier":"x"})", fixture_pages(), "");
  ASSERT_TRUE(no_icon) << no_icon.error();
  EXPECT_FALSE(no_icon->default_window_icon);
}

TEST(SemVer, Parse) {
  EXPECT_EQ(SemVer::parse("0.1.0")->to_string(), "0.1.0");
  const auto full = SemVer::parse("1.20.3-rc.1+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (SemVer{1, 20, 3, "rc.1", "build.7"}));
  EXPECT_EQ(full->to_string(), "1.20.3-rc.1+build.7");
  // A version needs exactly three numeric parts with no leading zeros. A "-" or "+" must be
  // followed by text, and a numeric pre-release part may not have a leading zero.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "1.02.3", "a.b.c", "1.2.3-", "1.2.3-01", "1.2.3+", "-1.2.3"})
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

TEST(Icon, ReadsThePngSize) {
  auto icon = Icon::from_png(build_context(fixture_pages())->default_window_icon->png);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  // Bytes that are not a PNG are refused.
  EXPECT_FALSE(Icon::from_png("GIF89a"));
}

TEST(ServePage, PolicyPerPageAndFreshNonce) {
  auto context = build_context(fixture_pages());
  ASSERT_TRUE(context) << context.error();
  const EmbeddedPages& pages = context->pages;

  auto overlay = serve_page(*context, "/overlay.html");
  ASSERT_TRUE(overlay) << overlay.error();
  EXPECT_EQ(overlay->content_type, "text/html; charset=utf-8");
  // The placeholder must be gone from the served body, replaced by the nonce.
  EXPECT_EQ(overlay->body.find(kStyleNoncePlaceholder), std::string::npos);
  const std::size_t at = overlay->body.find("<style nonce=\"");
  ASSERT_NE(at, std::string::npos);
  // The 14 characters of <style nonce=" are skipped, and the 24-character nonce is read after
  // them.
  const std::string nonce = overlay->body.substr(at + 14, 24);
  std::string hashes;
  for (const std::string& h : pages.hashes_for("/overlay.html")) hashes += " " + h;
  // For the overlay, style-src gains the nonce and script-src lists 'self', then the script files'
  // hashes, then the overlay's inline-script hash.
  EXPECT_EQ(overlay->csp, std::string(kPolicy) + " 'nonce-" + nonce + "'; script-src 'self'" + hashes);

  // The main page admits the script files' hashes only; another load has another nonce.
  auto index = serve_page(*context, "/");
  ASSERT_TRUE(index);
  std::string index_hashes;
  for (const std::string& h : pages.script_hashes) index_hashes += " " + h;
  EXPECT_TRUE(index->csp.ends_with("; script-src 'self'" + index_hashes)) << index->csp;
  // The second load must carry a different nonce from the first.
  EXPECT_EQ(index->csp.find(nonce), std::string::npos);
  // The body is the stored page with the nonce from its own policy placed in it; 7 skips
  // "'nonce-".
  EXPECT_EQ(index->body, place_style_nonce(*pages.read("/index.html"),
                                           index->csp.substr(index->csp.find("'nonce-") + 7, 24)));

  auto script = serve_page(*context, "/lib.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->content_type, "text/javascript; charset=utf-8");
  // Non-HTML content is served with no policy, byte for byte as stored.
  EXPECT_TRUE(script->csp.empty());
  EXPECT_EQ(script->body, *pages.read("/lib.js"));

  auto missing = serve_page(*context, "/secret.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no embedded page /secret.txt");
}

}  // namespace
}  // namespace halvoro::shell
