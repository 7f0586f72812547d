/*
 * Checks the permission catalogue and the access table built from it. The catalogue tests cover
 * the manifests, their allow and deny permissions and their default sets, and how a grant expands
 * through default sets into (manifest, command) pairs. The access table tests cover how check
 * answers for a command key, a window label and an execution context. Expected counts such as 346
 * permissions and 97 resolved commands tie these tests to the current catalogue and grant, so
 * changing either means updating those numbers. The GlobPattern tests pin the matching rules and
 * error texts for window and webview label patterns.
 */
#include "shell/access.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace halvoro::shell {
namespace {

using Ctx = ExecutionContext;

// Splits on whitespace so long lists can be written as one string; empty or blank text gives an
// empty vector.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Linear search by key. An unknown key throws, so a test fails loudly instead of dereferencing the
// end iterator. The returned reference points into the catalogue that permission_catalogue()
// holds.
const Manifest& manifest(const std::string& key) {
  const auto& catalogue = permission_catalogue();
  const auto it =
      std::find_if(catalogue.begin(), catalogue.end(), [&](const Manifest& m) { return m.key == key; });
  if (it == catalogue.end()) throw std::runtime_error("no manifest " + key);
  return *it;
}

// Only "allow-" permissions are counted, each contributing its first allowed command. The
// catalogue test checks that each permission holds exactly one command, so this lists each command
// of the manifest once, in identifier order.
std::vector<std::string> commands_of(const std::string& key) {
  std::vector<std::string> out;
  for (const auto& p : manifest(key).permissions)
    if (p.identifier.rfind("allow-", 0) == 0) out.push_back(p.allow.at(0));
  return out;
}

// A function-local static builds the table on first use and shares it across tests. If the build
// fails, the exception leaves the static uninitialised, so a later call tries again.
const AccessTable& table() {
  static const AccessTable t = [] {
    auto built = AccessTable::build();
    if (!built) throw std::runtime_error(built.error());
    return std::move(*built);
  }();
  return t;
}

// The default set of "core:window", in its stored order.
const std::string kWindowDefault =
    "get_all_windows scale_factor inner_position outer_position inner_size outer_size is_fullscreen "
    "is_minimized is_maximized is_focused is_decorated is_resizable is_maximizable is_minimizable "
    "is_closable is_visible is_enabled title current_monitor primary_monitor monitor_from_point "
    "available_monitors cursor_position theme is_always_on_top activity_name scene_identifier "
    "internal_toggle_maximize";

TEST(PermissionCatalogue, ManifestsAndPermissions) {
  const auto& catalogue = permission_catalogue();
  std::vector<std::string> keys;
  std::size_t permissions = 0;
  for (const auto& m : catalogue) {
    keys.push_back(m.key);
    permissions += m.permissions.size();
    EXPECT_TRUE(
        std::is_sorted(m.permissions.begin(), m.permissions.end(),
                       [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; }))
        << m.key;
    for (const auto& p : m.permissions) {
      // Exactly one command each, named by the identifier with "_" written as "-".
      const bool allow = p.identifier.rfind("allow-", 0) == 0;
      const auto& commands = allow ? p.allow : p.deny;
      ASSERT_EQ(commands.size(), 1u) << p.identifier;
      EXPECT_TRUE((allow ? p.deny : p.allow).empty()) << p.identifier;
      std::string expected = commands[0];
      // For example, the command set_webview_auto_resize must have the identifier
      // allow-set-webview-auto-resize or deny-set-webview-auto-resize.
      std::replace(expected.begin(), expected.end(), '_', '-');
      EXPECT_EQ(p.identifier, (allow ? "allow-" : "deny-") + expected);
    }
  }
  EXPECT_EQ(
      keys,
      words("autostart core core:app core:event core:image core:menu core:path core:resources core:tray "
            "core:webview core:window global-shortcut"));
  // The command counts below add up to 173, and each command has one allow- and one deny-
  // permission, giving 173 × 2 = 346.
  EXPECT_EQ(permissions, 346u);

  const std::map<std::string, std::size_t> command_counts = {
      {"autostart", 3},  {"core", 0},          {"core:app", 16},    {"core:event", 4},
      {"core:image", 5}, {"core:menu", 22},    {"core:path", 8},    {"core:resources", 1},
      {"core:tray", 12}, {"core:webview", 18}, {"core:window", 79}, {"global-shortcut", 5}};
  // "core" has 0 commands of its own; its default set only gathers the core:* default sets.
  for (const auto& [key, count] : command_counts) EXPECT_EQ(commands_of(key).size(), count) << key;

  const auto& webview = manifest("core:webview").permissions;
  EXPECT_TRUE(std::any_of(webview.begin(), webview.end(), [](const Permission& p) {
    return p.identifier == "allow-set-webview-auto-resize" &&
           p.allow == std::vector<std::string>{"set_webview_auto_resize"};
  }));
  const auto app = commands_of("core:app");
  EXPECT_NE(std::find(app.begin(), app.end(), "shell_version"), app.end());
  // An empty default set means granting "global-shortcut:default" would allow nothing.
  EXPECT_TRUE(manifest("global-shortcut").default_set.empty());
  // Members are full references, and their order matters because expansion keeps it.
  EXPECT_EQ(
      manifest("core").default_set,
      words("core:path:default core:event:default core:window:default core:webview:default core:app:default "
            "core:image:default core:resources:default core:menu:default core:tray:default"));
}

// Expands a granted item over the catalogue as the build does, into (manifest, command) pairs.
void expand(const std::string& reference, std::vector<std::pair<std::string, std::string>>& out) {
  // rfind takes the last colon, so "core:window:allow-show" splits into the key "core:window" and
  // the id "allow-show".
  const auto colon = reference.rfind(':');
  const std::string key = reference.substr(0, colon), id = reference.substr(colon + 1);
  const Manifest& m = manifest(key);
  if (id == "default") {
    for (const auto& member : m.default_set)
      expand(member.find(':') == std::string::npos ? key + ":" + member : member, out);
    return;
  }
  const auto p = std::find_if(m.permissions.begin(), m.permissions.end(),
                              [&](const Permission& p) { return p.identifier == id; });
  // In a void helper, ASSERT returns only from this call; the recursion and the caller go on.
  ASSERT_NE(p, m.permissions.end()) << reference;
  // A deny- permission adds nothing here because its allow list is empty.
  for (const auto& c : p->allow) out.emplace_back(key, c);
}

TEST(PermissionCatalogue, GrantExpandsDefaultSetsInStoredOrder) {
  std::vector<std::pair<std::string, std::string>> expanded;
  for (const auto& item :
       words("core:default core:window:allow-show core:window:allow-hide autostart:default"))
    expand(item, expanded);

  // "core:window" appears twice: once through its default set inside core:default, and again for
  // show and hide granted afterwards. This shows that expansion keeps both order and repeats.
  const std::pair<std::string, std::string> expected_runs[] = {
      {"core:path", "resolve_directory resolve normalize join dirname extname basename is_absolute"},
      {"core:event", "listen unlisten emit emit_to"},
      {"core:window", kWindowDefault},
      {"core:webview", "get_all_webviews webview_position webview_size internal_toggle_devtools"},
      {"core:app",
       "version name shell_version identifier bundle_type register_listener remove_listener "
       "supports_multiple_windows"},
      {"core:image", "new from_bytes from_path rgba size"},
      {"core:resources", "close"},
      {"core:menu",
       "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
       "set_as_window_menu text set_text is_enabled set_enabled set_accelerator "
       "set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
      {"core:tray",
       "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible set_temp_dir_path "
       "set_icon_as_template set_icon_with_as_template set_show_menu_on_left_click"},
      {"core:window", "show hide"},
      {"autostart", "enable disable is_enabled"},
  };
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [key, commands] : expected_runs)
    for (const auto& c : words(commands)) expected.emplace_back(key, c);
  EXPECT_EQ(expanded, expected);

  // The table generated at build time holds exactly these commands, once each, in byte order.
  std::set<std::string> keys;
  // The "core:" prefix is dropped when forming keys, so ("core:window", "show") becomes
  // "plugin:window|show" and ("autostart", "enable") becomes "plugin:autostart|enable". The
  // std::set gives byte order with each key once.
  for (const auto& [key, command] : expanded)
    keys.insert("plugin:" + (key.rfind("core:", 0) == 0 ? key.substr(5) : key) + "|" + command);
  std::vector<std::string> resolved;
  for (const auto& c : resolved_commands()) resolved.push_back(c.key);
  EXPECT_EQ(resolved, std::vector<std::string>(keys.begin(), keys.end()));
}

TEST(AccessTable, EveryKeyGrantedToBothWindowsLocally) {
  const auto& resolved = resolved_commands();
  // 97 is the sum of the per-plugin counts below: 8+3+4+5+22+8+1+12+4+30.
  ASSERT_EQ(resolved.size(), 97u);
  ASSERT_EQ(table().size(), 97u);
  std::map<std::string, int> per_plugin;
  for (const auto& command : resolved) {
    ASSERT_EQ(command.grants.size(), 1u) << command.key;
    const Grant& g = command.grants[0];
    EXPECT_EQ(g.windows, (std::vector<std::string>{"main", "overlay"})) << command.key;
    EXPECT_TRUE(g.webviews.empty());
    EXPECT_EQ(g.context, Ctx::local);
    EXPECT_FALSE(g.scope.has_value());
    for (const char* label : {"main", "overlay"}) {
      EXPECT_TRUE(table().check(command.key, label, Ctx::local).ok()) << command.key << " " << label;
      // The grant is local-only, so remote content is refused even on a listed window.
      EXPECT_FALSE(table().check(command.key, label, Ctx::remote).ok()) << command.key << " " << label;
    }
    // Labels outside the grant's window list are refused.
    EXPECT_FALSE(table().check(command.key, "settings", Ctx::local).ok()) << command.key;
    // Offset 7 skips "plugin:", so "plugin:window|show" counts under "window".
    ++per_plugin[command.key.substr(7, command.key.find('|') - 7)];
  }
  // The counts are the granted subsets: core:app grants 8 of 16 commands, core:webview 4 of 18,
  // and core:window 30 of 79 (its 28 defaults plus show and hide).
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"autostart", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 30}}));
}

TEST(AccessTable, AllowsTheEventListenerAndShowHide) {
  for (const char* key :
       {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|show", "plugin:window|hide"})
    for (const char* label : {"main", "overlay"})
      EXPECT_TRUE(table().check(key, label, Ctx::local).ok()) << key;
}

TEST(AccessTable, WindowCommandsOutsideTheDefaultSetShowAndHideAreRefused) {
  std::set<std::string> allowed;
  for (const auto& c : words(kWindowDefault + " show hide")) allowed.insert(c);
  // Every one of the 79 window commands is checked; only the 30 in the set pass.
  for (const auto& c : commands_of("core:window"))
    EXPECT_EQ(table().check("plugin:window|" + c, "main", Ctx::local).ok(), allowed.count(c) == 1) << c;
}

TEST(AccessTable, RefusalTexts) {
  struct Case {
    std::string key, label;
    Ctx context;
    std::string error;
  };
  // Labels match exactly and case-sensitively, and an empty label or an empty command name is
  // refused. The "for remote content" suffix shows up for a key that is granted on that window; an
  // unknown key gets the plain text even under the remote context.
  std::vector<Case> cases = {
      {"plugin:window|close", "main", Ctx::local, "plugin:window|close not allowed on window \"main\""},
      {"plugin:window|start_dragging", "overlay", Ctx::local,
       "plugin:window|start_dragging not allowed on window \"overlay\""},
      {"plugin:event|listen", "main", Ctx::remote,
       "plugin:event|listen not allowed on window \"main\" for remote content"},
      {"plugin:event|listen", "settings", Ctx::local,
       "plugin:event|listen not allowed on window \"settings\""},
      {"plugin:event|listen", "Main", Ctx::local, "plugin:event|listen not allowed on window \"Main\""},
      {"plugin:event|listen", "main2", Ctx::local, "plugin:event|listen not allowed on window \"main2\""},
      {"plugin:event|listen", "", Ctx::local, "plugin:event|listen not allowed on window \"\""},
      {"plugin:event|", "main", Ctx::local, "plugin:event| not allowed on window \"main\""},
      {"plugin:nothing|here", "main", Ctx::remote, "plugin:nothing|here not allowed on window \"main\""},
      {"get_config", "main", Ctx::local, "get_config not allowed on window \"main\""},
  };
  for (const auto& c : commands_of("global-shortcut"))
    cases.push_back({"plugin:global-shortcut|" + c, "main", Ctx::local,
                     "plugin:global-shortcut|" + c + " not allowed on window \"main\""});
  // The 10 listed cases plus 5 global-shortcut commands, none of which is granted.
  ASSERT_EQ(cases.size(), 15u);
  for (const auto& c : cases) {
    const Status s = table().check(c.key, c.label, c.context);
    ASSERT_FALSE(s.ok()) << c.key;
    EXPECT_EQ(s.error(), c.error);
  }
}

TEST(AccessTable, BuildCompilesPatternsAndMergesKeys) {
  // Aggregate order is window patterns, webview patterns, context and scope.
  const Grant local{{"ov*"}, {}, Ctx::local, std::nullopt};
  const Grant remote{{"main"}, {}, Ctx::remote, std::nullopt};
  // The keys arrive unsorted and "plugin:x|b" appears twice. build merges the two grants into one
  // entry, so there are 2 entries and b admits both "ov*" locally and "main" remotely.
  auto built =
      AccessTable::build({{"plugin:x|b", {local}}, {"plugin:x|a", {local}}, {"plugin:x|b", {remote}}});
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->size(), 2u);
  EXPECT_TRUE(built->check("plugin:x|a", "overlay", Ctx::local).ok());
  EXPECT_FALSE(built->check("plugin:x|a", "main", Ctx::local).ok());
  EXPECT_TRUE(built->check("plugin:x|b", "ov", Ctx::local).ok());
  EXPECT_TRUE(built->check("plugin:x|b", "main", Ctx::remote).ok());

  // One bad pattern fails the whole build. The error names the key and which pattern list was at
  // fault.
  auto bad = AccessTable::build(
      {{"plugin:x|a", {local}}, {"plugin:x|b", {Grant{{"main", "[ab"}, {}, Ctx::local, {}}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "window label pattern of plugin:x|b: invalid glob pattern \"[ab\": unclosed [");
  // Webview patterns are compiled too, and a reversed range there also fails the build.
  EXPECT_FALSE(AccessTable::build({{"plugin:x|a", {Grant{{}, {"[z-a]"}, Ctx::local, {}}}}}).ok());
}

TEST(GlobPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "", false},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "overlay", true},
      {"ov*", "ov", true},
      {"*lay", "overlay", true},
      {"*lay", "overlays", false},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXcYb", false},
      {"**x", "yyx", true},
      {"?", "", false},
      {"?ain", "main", true},
      {"?", "\xC3\xA9", true},
      {"??", "\xC3\xA9", false},
      {"[mn]ain", "nain", true},
      {"[mn]ain", "pain", false},
      {"win-[0-9]", "win-7", true},
      {"win-[0-9]", "win-x", false},
      {"[!0-9]", "x", true},
      {"[!0-9]", "5", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[-a]", "-", true},
      {"[*]", "*", true},
      {"[*]", "x", false},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xC3\xBF", false},
      {"[?]", "?", true},
  };
  for (const auto& c : cases) {
    auto glob = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(glob.ok()) << c.pattern << ": " << glob.error();
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
    // text() gives back the pattern exactly as compiled.
    EXPECT_EQ(glob->text(), c.pattern);
  }
}

TEST(GlobPattern, MalformedPatternsFailToCompile) {
  // "[]" counts as unclosed because a "]" right after "[" is a literal member, as the "[]]"
  // matching case shows.
  const std::pair<const char*, const char*> cases[] = {
      {"[", "unclosed ["},  {"main[", "unclosed ["}, {"[ab", "unclosed ["},
      {"[!", "unclosed ["}, {"[]", "unclosed ["},    {"[z-a]", "reversed range in [...]"},
  };
  for (const auto& [pattern, reason] : cases) {
    auto glob = GlobPattern::compile(pattern);
    ASSERT_FALSE(glob.ok()) << pattern;
    EXPECT_EQ(glob.error(), std::string("invalid glob pattern \"") + pattern + "\": " + reason);
  }
}

}  // namespace
}  // namespace halvoro::shell
