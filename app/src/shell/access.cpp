/*
 * Compiles glob patterns over labels into token lists and matches labels against them one code
 * point at a time. It also builds a table of command keys with their compiled grants, and answers
 * whether a command may run for a given window label and execution context. build compiles every
 * grant's window and webview patterns and stops at the first bad one. It then sorts the entries by
 * key and merges duplicate keys, so check can find a key by binary search. check consults only the
 * window patterns and each grant's context.
 */
#include "shell/access.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "common/utf8.hpp"

namespace halvoro::shell {
namespace {

// Decodes the code point at `pos` and moves past it. A byte that does not start a well-formed
// sequence stands for itself (as U+DC80..U+DCFF, which no valid sequence yields), so odd bytes
// in a pattern still match the same bytes in a label and nothing else.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
  char32_t c = 0;
  if (const std::size_t length = utf8::decode(s, pos, c); length > 0) {
    pos += length;
    return c;
  }
  // Exactly one byte is consumed, so every caller's loop keeps moving; for example a byte 0xFF
  // becomes U+DCFF.
  return 0xDC00 + static_cast<unsigned char>(s[pos++]);
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  GlobPattern glob;
  glob.text_ = std::string(pattern);
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const char32_t c = next_code_point(pattern, pos);
    if (c == U'*') {
      // Consecutive stars collapse into one token, so "a**b" compiles to literal, star, literal
      // and matches has only one star to backtrack to.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Token::Kind::star)
        glob.tokens_.push_back({Token::Kind::star});
    } else if (c == U'?') {
      glob.tokens_.push_back({Token::Kind::any});
    } else if (c == U'[') {
      Token set{Token::Kind::set};
      // All sets share the one ranges_ vector; a set token records where its slice starts and,
      // once closed, how long it is.
      set.first_range = static_cast<std::uint32_t>(glob.ranges_.size());
      // Only a "!" directly after "[" negates; in "[a!]" the "!" is an ordinary member.
      if (pos < pattern.size() && pattern[pos] == '!') {
        set.negated = true;
        ++pos;
      }
      bool closed = false;
      // Lets a "]" right after "[" or "[!" be a member, so "[]a]" matches "]" or "a".
      bool first = true;
      while (pos < pattern.size()) {
        const char32_t lo = next_code_point(pattern, pos);
        if (lo == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t hi = lo;
        // "a-z" is a range; a "-" before the closing "]" is a member.
        if (pos + 1 < pattern.size() && pattern[pos] == '-' && pattern[pos + 1] != ']') {
          ++pos;
          hi = next_code_point(pattern, pos);
          // A range such as "[z-a]" is an error; "[a-a]" is accepted and matches only "a".
          if (hi < lo) return fail("invalid glob pattern " + quoted(pattern) + ": reversed range in [...]");
        }
        glob.ranges_.push_back({lo, hi});
      }
      // An unterminated set such as "[ab" fails the whole pattern rather than being read as
      // literal text.
      if (!closed) return fail("invalid glob pattern " + quoted(pattern) + ": unclosed [");
      set.range_count = static_cast<std::uint32_t>(glob.ranges_.size()) - set.first_range;
      glob.tokens_.push_back(set);
    } else {
      // Everything else, including a "]" outside a set and a backslash, is a literal; there is no
      // escape character.
      Token literal{Token::Kind::literal};
      literal.ch = c;
      glob.tokens_.push_back(literal);
    }
  }
  return glob;
}

bool GlobPattern::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Token::Kind::literal:
      return c == token.ch;
    case Token::Kind::any:
      return true;
    case Token::Kind::set: {
      const auto begin = ranges_.begin() + token.first_range;
      // The test "in != negated" flips membership for "!"; for example "[!a-c]" against "b" gives
      // true != true, which is no match.
      const bool in = std::any_of(begin, begin + token.range_count,
                                  [c](const Range& r) { return r.lo <= c && c <= r.hi; });
      return in != token.negated;
    }
    case Token::Kind::star:
      // matches deals with star tokens itself before it calls here, so a star never counts as
      // matching a code point.
      break;
  }
  return false;
}

// Left to right with one backtrack point: on a mismatch the latest star takes one more code
// point. Linear in practice, never exponential.
bool GlobPattern::matches(std::string_view text) const {
  constexpr std::size_t none = static_cast<std::size_t>(-1);
  std::size_t t = 0, p = 0;
  std::size_t star_p = none, star_t = 0;
  while (t < text.size()) {
    // A star records the token after it and the current text position, and first matches the empty
    // run.
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::star) {
      star_p = ++p;
      star_t = t;
      continue;
    }
    std::size_t next = t;
    const char32_t c = next_code_point(text, next);
    if (p < tokens_.size() && token_matches(tokens_[p], c)) {
      ++p;
      t = next;
      continue;
    }
    // If no star has been seen yet, there is nothing to backtrack to. For "*b" against "ab", "a"
    // fails against "b", the star takes "a", and "b" then matches.
    if (star_p == none) return false;
    p = star_p;
    next_code_point(text, star_t);
    t = star_t;
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::star) ++p;
  return p == tokens_.size();
}

Result<AccessTable> AccessTable::build() { return build(resolved_commands()); }

Result<AccessTable> AccessTable::build(const std::vector<ResolvedCommand>& commands) {
  // A failure names the pattern kind and the command key, for example "window label pattern of
  // <key>: invalid glob pattern ...".
  const auto compile_all = [](const std::vector<std::string>& patterns, std::string_view what,
                              const std::string& key, std::vector<GlobPattern>& out) -> Status {
    for (const auto& pattern : patterns) {
      auto glob = GlobPattern::compile(pattern);
      if (!glob) return fail(std::string(what) + " pattern of " + key + ": " + glob.error());
      out.push_back(std::move(*glob));
    }
    return {};
  };

  AccessTable table;
  table.entries_.reserve(commands.size());
  for (const auto& command : commands) {
    Entry entry{command.key, {}};
    for (const auto& grant : command.grants) {
      // Webview patterns are compiled too, so a bad one fails build even though check reads only
      // the window patterns.
      CompiledGrant compiled{{}, {}, grant.context};
      TRY(compile_all(grant.windows, "window label", command.key, compiled.windows));
      TRY(compile_all(grant.webviews, "webview label", command.key, compiled.webviews));
      entry.grants.push_back(std::move(compiled));
    }
    table.entries_.push_back(std::move(entry));
  }

  // Lookups are binary searches; a key given twice keeps one entry with all its grants.
  auto& entries = table.entries_;
  // The sort is stable, so after the merge the grants of a key given twice keep their input order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<Entry> merged;
  merged.reserve(entries.size());
  for (auto& entry : entries) {
    if (!merged.empty() && merged.back().key == entry.key) {
      auto& grants = merged.back().grants;
      std::move(entry.grants.begin(), entry.grants.end(), std::back_inserter(grants));
    } else {
      merged.push_back(std::move(entry));
    }
  }
  entries = std::move(merged);
  return table;
}

Status AccessTable::check(std::string_view command_key, std::string_view window_label,
                          ExecutionContext context) const {
  const std::string refusal = std::string(command_key) + " not allowed on window " + quoted(window_label);
  // The binary search relies on entries_ being ascending by key, which build establishes.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), command_key,
                                   [](const Entry& e, std::string_view key) { return e.key < key; });
  if (it == entries_.end() || it->key != command_key) return fail(refusal);

  bool window_matched = false;
  // The first grant whose window patterns match and whose context equals the caller's allows the
  // command.
  for (const auto& grant : it->grants) {
    const bool matches = std::any_of(grant.windows.begin(), grant.windows.end(),
                                     [&](const GlobPattern& g) { return g.matches(window_label); });
    if (!matches) continue;
    if (grant.context == context) return {};
    window_matched = true;
  }
  // For example, if the only grant is windows ["main"] with the local context, then a remote call
  // from "main" is refused with the added " for remote content". A local call that is matched only
  // by remote grants gets the plain refusal.
  if (window_matched && context == ExecutionContext::remote) return fail(refusal + " for remote content");
  return fail(refusal);
}

}  // namespace halvoro::shell
