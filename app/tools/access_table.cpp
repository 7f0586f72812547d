// Build-time generator of the page access table.
//
//   halvoro_access_table OUT.cpp SHELL_JSON MANIFEST.json...
//
// Reads the permission catalogue (one file per manifest: its key, its commands and its default
// set), derives the "allow-" and "deny-" permission of every command, resolves the grant of
// SHELL_JSON ("grant") against it and writes both as C++ data for halvoro_core. Every reference
// is checked: a default-set member or granted item that names nothing, a cycle of default sets,
// a duplicate, or an unknown field stops the build with a message.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Every input problem is thrown as this type and reported by main, which then exits with 1.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// There is one permission for each command in each direction. identifier is "allow-" or "deny-"
// followed by the command with underscores turned into hyphens; command keeps its own spelling.
struct Permission {
  std::string identifier;
  std::string command;
  bool allow;
};

// read_manifest sorts permissions by identifier, which the binary search in find relies on.
struct Manifest {
  std::string key;
  std::vector<std::string> commands;
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;  // by identifier

  // If the name is absent, the lower bound lands on a different identifier, so nullptr is
  // returned. For example, with allow-a and deny-a, "allow-b" lands on deny-a.
  const Permission* find(const std::string& identifier) const {
    const auto it =
        std::lower_bound(permissions.begin(), permissions.end(), identifier,
                         [](const Permission& p, const std::string& id) { return p.identifier < id; });
    return it != permissions.end() && it->identifier == identifier ? &*it : nullptr;
  }
};

using Catalogue = std::map<std::string, Manifest>;  // by key, in byte order

// Empty text fails. Otherwise every byte must be a lowercase ASCII letter, a digit or one of
// extra.
bool all_of_chars(const std::string& s, const char* extra) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view(extra).find(c) != std::string_view::npos;
  });
}

// A file that cannot be opened and one that does not parse both become an Error naming the path.
json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path.string());
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    throw Error(path.string() + ": " + e.what());
  }
}

// Rejects a value that is not an object, and any member name outside allowed.
void only_fields(const json& object, const std::set<std::string>& allowed, const std::string& where) {
  if (!object.is_object()) throw Error(where + ": expected an object");
  for (const auto& [name, value] : object.items())
    if (!allowed.count(name)) throw Error(where + ": unknown field \"" + name + "\"");
}

// The field must be present and be a list of texts; an empty list is accepted.
std::vector<std::string> string_list(const json& object, const std::string& field, const std::string& where) {
  if (!object.contains(field) || !object[field].is_array())
    throw Error(where + ": \"" + field + "\" must be a list");
  std::vector<std::string> out;
  for (const auto& item : object[field]) {
    if (!item.is_string()) throw Error(where + ": \"" + field + "\" must hold texts only");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Manifest read_manifest(const std::filesystem::path& path) {
  const std::string where = path.filename().string();
  const json doc = read_json(path);
  only_fields(doc, {"key", "commands", "default"}, where);
  if (!doc.contains("key") || !doc["key"].is_string()) throw Error(where + ": \"key\" must be a text");

  Manifest m;
  m.key = doc["key"].get<std::string>();
  // Keys hold only lowercase letters, digits, ':' and '-'.
  if (!all_of_chars(m.key, ":-")) throw Error(where + ": malformed key \"" + m.key + "\"");
  std::string stem = m.key;
  std::replace(stem.begin(), stem.end(), ':', '-');
  // The file name is the key with colons turned into hyphens: key "core:window" must be in
  // "core-window.json".
  if (path.filename() != stem + ".json")
    throw Error(where + ": the file of \"" + m.key + "\" is " + stem + ".json");

  m.commands = string_list(doc, "commands", where);
  m.default_set = string_list(doc, "default", where);
  for (std::size_t i = 0; i < m.commands.size(); ++i) {
    const auto& c = m.commands[i];
    // Digits and '_' sort below 'a', so a command must begin with a letter.
    if (!all_of_chars(c, "_") || c.front() < 'a') throw Error(where + ": malformed command \"" + c + "\"");
    // Strictly ascending, so a repeated command is rejected here as well.
    if (i > 0 && !(m.commands[i - 1] < c))
      throw Error(where + ": commands not in ascending order at \"" + c + "\"");
  }

  for (const auto& c : m.commands) {
    std::string id = c;
    std::replace(id.begin(), id.end(), '_', '-');
    m.permissions.push_back({"allow-" + id, c, true});
    m.permissions.push_back({"deny-" + id, c, false});
  }
  std::sort(m.permissions.begin(), m.permissions.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  // Sorting puts equal identifiers next to each other, so one pass over neighbours finds any
  // repeat.
  for (std::size_t i = 1; i < m.permissions.size(); ++i)
    if (m.permissions[i - 1].identifier == m.permissions[i].identifier)
      throw Error(where + ": two commands give the permission \"" + m.permissions[i].identifier + "\"");
  return m;
}

// Both pointers point into the catalogue, which generate holds const while they are in use.
struct Resolved {
  const Manifest* manifest;
  const Permission* permission;
};

// Expands "<manifest>:<identifier>" (a default set recursively, a permission as itself) in order.
void expand(const Catalogue& catalogue, const std::string& reference, std::vector<std::string>& open_sets,
            std::vector<Resolved>& out) {
  // The last colon separates the two parts, because keys may contain colons and identifiers
  // cannot: "core:window:allow-close" gives key "core:window" and identifier "allow-close".
  const auto colon = reference.rfind(':');
  if (colon == std::string::npos) throw Error("\"" + reference + "\" names no manifest");
  const std::string key = reference.substr(0, colon);
  const std::string identifier = reference.substr(colon + 1);
  const auto it = catalogue.find(key);
  if (it == catalogue.end()) throw Error("\"" + reference + "\": no manifest \"" + key + "\"");
  const Manifest& m = it->second;

  if (identifier != "default") {
    const Permission* p = m.find(identifier);
    if (!p) throw Error("\"" + reference + "\": \"" + key + "\" has no permission \"" + identifier + "\"");
    out.push_back({&m, p});
    return;
  }
  // open_sets is the stack of default sets being expanded. Meeting one again is a cycle, for
  // example when a:default lists b:default and b:default lists a:default.
  if (std::find(open_sets.begin(), open_sets.end(), key) != open_sets.end())
    throw Error("the default set of \"" + key + "\" contains itself");
  open_sets.push_back(key);
  // Repeats are checked within one set only. A permission reached through two sets is appended
  // twice; the key set in generate merges such repeats.
  std::set<std::string> seen;
  for (const auto& member : m.default_set) {
    if (!seen.insert(member).second)
      throw Error("default set of \"" + key + "\" lists \"" + member + "\" twice");
    // A member without a colon belongs to this manifest: "allow-x" becomes "key:allow-x", and a
    // bare "default" expands to key:default, which is reported as containing itself.
    expand(catalogue, member.find(':') == std::string::npos ? key + ":" + member : member, open_sets, out);
  }
  // Popping lets sibling sets share a subset without that being counted as a cycle.
  open_sets.pop_back();
}

// Backslash and quote are escaped and printable ASCII is kept. Every other byte becomes a
// three-digit octal escape, such as 0xC3 to \303, so a digit that follows cannot join the escape.
// The buffer holds the backslash, three digits and the terminator.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out + "\"";
}

// A span constant `name` over `items`, each already written as C++ (no zero-length arrays).
void emit_span(std::ostream& out, const std::string& type, const std::string& name,
               const std::vector<std::string>& items) {
  // C++ allows no zero-length array, so an empty list becomes a default-constructed span.
  if (items.empty()) {
    out << "constexpr std::span<const " << type << "> " << name << "{};\n";
    return;
  }
  out << "constexpr " << type << " " << name << "_data[] = {\n";
  for (const auto& item : items) out << "    " << item << ",\n";
  out << "};\n";
  out << "constexpr std::span<const " << type << "> " << name << "{" << name << "_data};\n";
}

std::vector<std::string> literals(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(literal(t));
  return out;
}

// Appended after the data tables. It closes the anonymous namespace and halvoro::shell opened in
// the generated text, and it builds the catalogue and command tables once, on first call, from the
// rows. Allow rows put their command in the first list and deny rows in the second, and every
// command key gets the same local grant. Manifest, Grant and ResolvedCommand come from
// shell/access.hpp, whose layout this text has to match.
constexpr const char* kRuntime = R"(
std::vector<std::string> strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

}  // namespace

const std::vector<Manifest>& permission_catalogue() {
  static const std::vector<Manifest> catalogue = [] {
    std::vector<Manifest> out;
    out.reserve(std::size(manifests));
    for (const auto& row : manifests) {
      Manifest& m = out.emplace_back(Manifest{std::string(row.key), strings(row.default_set), {}});
      m.permissions.reserve(row.permissions.size());
      for (const auto& p : row.permissions) {
        std::vector<std::string> command{std::string(p.command)};
        if (p.allow)
          m.permissions.push_back({std::string(p.identifier), std::move(command), {}});
        else
          m.permissions.push_back({std::string(p.identifier), {}, std::move(command)});
      }
    }
    return out;
  }();
  return catalogue;
}

const std::vector<ResolvedCommand>& resolved_commands() {
  static const std::vector<ResolvedCommand> table = [] {
    const Grant grant{strings(grant_windows), strings(grant_webviews), ExecutionContext::local, std::nullopt};
    std::vector<ResolvedCommand> out;
    out.reserve(command_keys.size());
    for (const auto key : command_keys) out.push_back({std::string(key), {grant}});
    return out;
  }();
  return table;
}

}  // namespace halvoro::shell
)";

std::string generate(const Catalogue& catalogue, const json& shell) {
  // "identifier" is only type-checked, and "webviews" is optional, but at least one window or
  // webview pattern is required. A missing "context" reads as empty text and is rejected like any
  // other value.
  if (!shell.is_object() || !shell.contains("grant")) throw Error("shell.json has no \"grant\"");
  const json& grant = shell["grant"];
  only_fields(grant, {"identifier", "windows", "webviews", "context", "permissions"}, "grant");
  if (grant.contains("identifier") && !grant["identifier"].is_string())
    throw Error("grant: \"identifier\" must be a text");
  const auto windows = string_list(grant, "windows", "grant");
  const auto webviews =
      grant.contains("webviews") ? string_list(grant, "webviews", "grant") : std::vector<std::string>{};
  if (windows.empty() && webviews.empty()) throw Error("grant: no window or webview patterns");
  // Remote content would need URL patterns, which this shell does not offer pages.
  if (grant.value("context", std::string()) != "local") throw Error("grant: \"context\" must be \"local\"");
  const auto permissions = string_list(grant, "permissions", "grant");

  // Every default set must resolve, reached by the grant or not.
  for (const auto& [key, m] : catalogue) {
    // Each manifest's default set is expanded even when the grant never names it, so a broken set
    // fails the build anyway.
    std::vector<std::string> open;
    std::vector<Resolved> ignored;
    expand(catalogue, key + ":default", open, ignored);
  }

  std::vector<Resolved> granted;
  for (const auto& reference : permissions) {
    std::vector<std::string> open;
    expand(catalogue, reference, open, granted);
  }
  std::set<std::string> keys;  // one key per command, in byte order
  for (const auto& r : granted) {
    // A denial reached directly or through a default set stops the build.
    if (!r.permission->allow)
      throw Error("grant: \"" + r.manifest->key + ":" + r.permission->identifier +
                  "\" denies; the table has no denials");
    std::string plugin = r.manifest->key;
    // "core:window" with command "close" gives "plugin:window|close"; other keys keep their full
    // text. The std::set removes repeats and sorts.
    if (plugin.rfind("core:", 0) == 0) plugin.erase(0, 5);
    keys.insert("plugin:" + plugin + "|" + r.permission->command);
  }

  std::ostringstream out;
  out << "// Generated by halvoro_access_table from app/permissions and the grant in app/shell.json.\n"
         "#include <iterator>\n#include <span>\n#include <string_view>\n\n#include \"shell/access.hpp\"\n\n"
         "namespace halvoro::shell {\nnamespace {\n\n"
         "struct PermissionRow {\n  std::string_view identifier;\n  std::string_view command;\n"
         "  bool allow;\n};\n"
         "struct ManifestRow {\n  std::string_view key;\n  std::span<const std::string_view> default_set;\n"
         "  std::span<const PermissionRow> permissions;\n};\n\n";
  // Numbers each manifest's constants in catalogue order, so the names stay unique and the rows
  // can refer to them.
  std::size_t index = 0;
  std::vector<std::string> rows;
  for (const auto& [key, m] : catalogue) {
    const std::string n = std::to_string(index++);
    emit_span(out, "std::string_view", "default_set_" + n, literals(m.default_set));
    std::vector<std::string> perms;
    for (const auto& p : m.permissions)
      perms.push_back("{" + literal(p.identifier) + ", " + literal(p.command) + ", " +
                      (p.allow ? "true" : "false") + "}");
    emit_span(out, "PermissionRow", "permissions_" + n, perms);
    rows.push_back("{" + literal(key) + ", default_set_" + n + ", permissions_" + n + "}");
    out << "\n";
  }
  out << "constexpr ManifestRow manifests[] = {\n";
  for (const auto& row : rows) out << "    " << row << ",\n";
  out << "};\n\n";
  emit_span(out, "std::string_view", "grant_windows", literals(windows));
  emit_span(out, "std::string_view", "grant_webviews", literals(webviews));
  emit_span(out, "std::string_view", "command_keys", literals({keys.begin(), keys.end()}));
  // The runtime text comes last, because it uses the arrays written above it.
  out << kRuntime;
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  // At least one manifest is required; too few arguments exit with 2.
  if (argc < 4) {
    std::cerr << "usage: halvoro_access_table OUT.cpp SHELL_JSON MANIFEST.json...\n";
    return 2;
  }
  try {
    Catalogue catalogue;
    // Manifests start at the fourth argument, and a repeated key is an error.
    for (int i = 3; i < argc; ++i) {
      Manifest m = read_manifest(argv[i]);
      const std::string key = m.key;
      if (!catalogue.emplace(key, std::move(m)).second)
        throw Error("two manifests with the key \"" + key + "\"");
    }
    const std::string text = generate(catalogue, read_json(argv[2]));

    // Written whole and renamed, so a failed run never leaves a half file that looks current.
    const std::filesystem::path target = argv[1];
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    // The temporary file sits in the target's own directory, so the rename does not cross file
    // systems.
    const std::filesystem::path temporary = target.string() + ".tmp";
    {
      std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
      file << text;
      // A failed write is caught before the rename, so the target is left as it was.
      if (!file.flush()) throw Error("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, target);
  } catch (const std::exception& e) {
    std::cerr << "halvoro_access_table: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
