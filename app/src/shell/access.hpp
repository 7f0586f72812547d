// Which of the shell's built-in commands ("plugin:<plugin>|<command>") a page may invoke.
// The permission catalogue and the resolved table are constant data generated at build time
// from app/permissions and the grant in app/shell.json; AccessTable compiles the window label
// patterns once at start-up and answers every built-in invoke from a page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvoro::shell {

// Local: the page is one of the program's embedded pages. Remote: any other content.
enum class ExecutionContext { local, remote };

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Manifest {
  std::string key;
  // Member identifiers in stored order; "<manifest>:default" names another manifest's set.
  std::vector<std::string> default_set;
  std::vector<Permission> permissions;  // ordered by identifier
};

// The catalogue, manifests ordered by key.
const std::vector<Manifest>& permission_catalogue();

struct Grant {
  std::vector<std::string> windows;   // glob patterns of window labels
  std::vector<std::string> webviews;  // glob patterns of webview labels
  ExecutionContext context = ExecutionContext::local;
  std::optional<std::string> scope;
};

struct ResolvedCommand {
  std::string key;  // "plugin:<plugin>|<command>"
  std::vector<Grant> grants;
};

// The allowed commands as resolved at build time, keys in ascending byte order.
const std::vector<ResolvedCommand>& resolved_commands();

// A glob over a label: `*` any run of characters, `?` one character, `[...]` one character of
// a set (ranges "a-z", "!" first negates, "]" first is a member). Matching is by code point.
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind : std::uint8_t { literal, any, star, set };
    Kind kind;
    bool negated = false;
    char32_t ch = 0;                // literal
    std::uint32_t first_range = 0;  // set: ranges_[first_range, first_range + range_count)
    std::uint32_t range_count = 0;
  };
  struct Range {
    char32_t lo, hi;
  };

  bool token_matches(const Token& token, char32_t c) const;

  std::string text_;
  std::vector<Token> tokens_;
  std::vector<Range> ranges_;
};

class AccessTable {
 public:
  // The resolved table with its window-label glob patterns compiled (a bad pattern is an error).
  static Result<AccessTable> build();
  static Result<AccessTable> build(const std::vector<ResolvedCommand>& commands);

  // Success when the command key is allowed for that window label in that context;
  // otherwise the shell's refusal text.
  Status check(std::string_view command_key, std::string_view window_label, ExecutionContext context) const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct CompiledGrant {
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    ExecutionContext context;
  };
  struct Entry {
    std::string key;
    std::vector<CompiledGrant> grants;
  };

  std::vector<Entry> entries_;  // ascending by key
};

}  // namespace halvoro::shell
