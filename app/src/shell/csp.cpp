/*
 * Builds the content security policy of the embedded pages and the pieces it is made of.
 * inline_scripts walks the HTML with a light tag scanner to collect the texts of inline scripts,
 * and script_hash turns each text into a hash source. page_csp parses the configured policy into
 * directives and adds those hashes, together with a per-load nonce from new_style_nonce.
 * place_style_nonce writes the same nonce into the page, so the policy and the page agree only
 * when both are given one nonce.
 */
#include "shell/csp.hpp"

#include <openssl/sha.h>

#ifdef __linux__
#include <sys/random.h>

#include <cerrno>
#else
#include <openssl/rand.h>
#endif

#include <algorithm>
#include <array>

#include "common/base64.hpp"
#include "common/text.hpp"

namespace halvoro::shell {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Position of `needle` (lower case ASCII) in `text` from `from`, ignoring ASCII case.
std::size_t find_nocase(std::string_view text, std::string_view needle, std::size_t from) {
  if (needle.size() > text.size()) return std::string_view::npos;
  // A `from` past the end yields npos through this loop bound.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// Reads the attributes of a start tag from `pos` (just after the tag name) to its '>';
// returns the position after '>' and whether one attribute is named `src`.
std::size_t scan_start_tag(std::string_view html, std::size_t pos, bool& has_src) {
  // Skips whitespace and '/' between attributes. A '>' inside a quoted value does not end the tag:
  // <script data-x="a>b"> ends at its second '>'.
  has_src = false;
  while (pos < html.size()) {
    while (pos < html.size() && (is_space(html[pos]) || html[pos] == '/')) ++pos;
    if (pos >= html.size()) break;
    if (html[pos] == '>') return pos + 1;
    const std::size_t name_start = pos;
    // An attribute name runs to whitespace, '=', '>' or '/' and is compared in lower case, so SRC
    // counts as src.
    while (pos < html.size() && !is_space(html[pos]) && html[pos] != '=' && html[pos] != '>' &&
           html[pos] != '/')
      ++pos;
    const std::string name = ascii_lower(html.substr(name_start, pos - name_start));
    if (name == "src") has_src = true;
    while (pos < html.size() && is_space(html[pos])) ++pos;
    if (pos < html.size() && html[pos] == '=') {
      ++pos;
      while (pos < html.size() && is_space(html[pos])) ++pos;
      if (pos < html.size() && (html[pos] == '"' || html[pos] == '\'')) {
        const char quote = html[pos];
        const std::size_t close = html.find(quote, pos + 1);
        // An unclosed quote uses up the rest of the document, as does a tag that has no '>'.
        pos = close == std::string_view::npos ? html.size() : close + 1;
      } else {
        while (pos < html.size() && !is_space(html[pos]) && html[pos] != '>') ++pos;
      }
    }
  }
  return html.size();
}

struct Directive {
  std::string name;
  std::string value;  // the sources, as written
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> out;
  // Splits on ';', trims each part and drops empty ones, so "a x;; b y;" yields two directives.
  // Names are lower-cased and values kept as written; a repeated directive name stays as a
  // separate entry.
  while (!policy.empty()) {
    const std::size_t semi = policy.find(';');
    const std::string_view part = trim(policy.substr(0, semi));
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    if (part.empty()) continue;
    std::size_t name_end = 0;
    while (name_end < part.size() && !is_space(part[name_end])) ++name_end;
    std::string name = ascii_lower(part.substr(0, name_end));
    out.push_back({std::move(name), std::string(trim(part.substr(name_end)))});
  }
  return out;
}

bool has_source(std::string_view sources, std::string_view source) {
  while (!sources.empty()) {
    std::size_t end = 0;
    while (end < sources.size() && !is_space(sources[end])) ++end;
    // Sources compare as exact, case-sensitive tokens.
    if (sources.substr(0, end) == source) return true;
    sources.remove_prefix(end);
    sources = trim(sources);
  }
  return false;
}

void add_sources(std::vector<Directive>& policy, std::string_view name,
                 const std::vector<std::string>& sources) {
  // Adds to the first directive of that name, or appends a new one at the end; sources already
  // present are not added twice.
  auto it = std::find_if(policy.begin(), policy.end(), [&](const Directive& d) { return d.name == name; });
  if (it == policy.end()) {
    policy.push_back({std::string(name), ""});
    it = policy.end() - 1;
  }
  for (const std::string& source : sources) {
    if (has_source(it->value, source)) continue;
    if (!it->value.empty()) it->value += ' ';
    it->value += source;
  }
}

}  // namespace

std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before an LF is dropped; a lone CR stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string with_crlf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An LF already preceded by a CR is left as it is, so a second pass changes nothing. The
    // reserve allows for one added CR per 16 bytes.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

std::string script_hash(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  // Hashes the bytes exactly as given, so the text must match the script element's content byte
  // for byte, line ends included.
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return "'sha256-" + base64_encode(digest) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = find_nocase(html, "<script", pos)) != std::string_view::npos) {
    const std::size_t after_name = pos + 7;
    // The character after "<script" must end the tag name; otherwise the match is some other tag
    // and the search goes on after it.
    if (after_name < html.size() && !is_space(html[after_name]) && html[after_name] != '>' &&
        html[after_name] != '/') {
      pos = after_name;  // another tag, e.g. <scripts>
      continue;
    }
    bool has_src = false;
    const std::size_t body = scan_start_tag(html, after_name, has_src);
    std::size_t close = find_nocase(html, "</script", body);
    if (close == std::string_view::npos) close = html.size();
    // The body runs to the next "</script" in any letter case, or to the end of the document; a
    // script with a src attribute is skipped.
    if (!has_src) out.emplace_back(html.substr(body, close - body));
    // The next search starts at the closing tag, which "<script" cannot match.
    pos = close;
  }
  return out;
}

namespace {

// The kernel's generator where there is one: OpenSSL's would set up its providers and
// generator state in the resting program for 16 bytes per page load.
bool random_bytes(unsigned char* out, std::size_t size) {
#ifdef __linux__
  // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR and
  // carries on from where it stopped; any other error, or a zero return, fails.
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
#else
  return RAND_bytes(out, static_cast<int>(size)) == 1;
#endif
}

}  // namespace

Result<std::string> new_style_nonce() {
  std::array<unsigned char, 16> bytes{};
  // Without randomness a nonce is worthless: better no page than a guessable policy.
  if (!random_bytes(bytes.data(), bytes.size())) return fail("no random bytes for a style nonce");
  return base64_encode(bytes);
}

std::string place_style_nonce(std::string_view html, std::string_view nonce) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = html.find(kStyleNoncePlaceholder, pos);
    // When no placeholder remains, `at` is npos and the substr takes the rest of the page.
    out.append(html.substr(pos, at - pos));
    if (at == std::string_view::npos) break;
    out.append(nonce);
    pos = at + kStyleNoncePlaceholder.size();
  }
  return out;
}

std::string page_csp(std::string_view policy, const std::vector<std::string>& script_hashes,
                     std::string_view style_nonce) {
  // Example: "default-src 'none'" with hash H and nonce N becomes "default-src 'none'; script-src
  // 'self' H; style-src 'self' 'nonce-N'".
  std::vector<Directive> directives = parse_policy(policy);
  std::vector<std::string> scripts{"'self'"};
  scripts.insert(scripts.end(), script_hashes.begin(), script_hashes.end());
  add_sources(directives, "script-src", scripts);
  add_sources(directives, "style-src", {"'self'", "'nonce-" + std::string(style_nonce) + "'"});
  std::string out;
  for (const Directive& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    if (!d.value.empty()) out += ' ' + d.value;
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // A case-sensitive suffix match: "A.HTML" gets no HTML type, and any path left unmatched is
  // served as application/octet-stream.
  for (const Type& t : kTypes) {
    if (path.size() >= t.extension.size() && path.substr(path.size() - t.extension.size()) == t.extension)
      return t.type;
  }
  return "application/octet-stream";
}

}  // namespace halvoro::shell
