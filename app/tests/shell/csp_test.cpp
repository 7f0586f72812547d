// Script hashes, the embedded pages tables and the policy a page is served under.
#include "shell/csp.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "fixture_pages.hpp"
#include "shell/pages.hpp"

namespace halvoro::shell {
namespace {

// Reads a source file as raw bytes, so CR LF stays intact, from HALVORO_SOURCE_DIR or from the
// current directory when that variable is unset.
std::string source_file(const std::string& relative) {
  const char* root = std::getenv("HALVORO_SOURCE_DIR");
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/" + relative, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> keys(const EmbeddedPages& pages) {
  std::vector<std::string> out;
  for (const EmbeddedPage& page : pages.entries) out.emplace_back(page.key);
  return out;
}

TEST(ScriptHash, KnownDigestsAndLineEnds) {
  // Each hash is SHA-256 in Base64, written as a quoted CSP source.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // A script file hashes the same whatever line ends it was stored with.
  EXPECT_EQ(normalize_line_ends("a\r\nb\nc\r\n\r"), "a\nb\nc\n\r");
  EXPECT_EQ(with_crlf_line_ends("a\nb\r\nc\n"), "a\r\nb\r\nc\r\n");
  EXPECT_EQ(normalize_line_ends(with_crlf_line_ends("x\ny\r\n")), "x\ny\n");
}

TEST(InlineScripts, ExactTextOfScriptsWithoutSrc) {
  struct Case {
    const char* html;
    std::vector<std::string> scripts;
  };
  // Text between the tags is returned unchanged, and tag names match in any case. A quoted ">"
  // inside an attribute does not end the tag, and "<scripts>" is not a script. An element with a
  // src attribute yields nothing even if it has content, and an unterminated script runs to the
  // end of the input.
  const Case cases[] = {
      {"<p>no script</p>", {}},
      {"<script src=\"/app.js\"></script>", {}},
      {"<script>\n  a();\n</script>", {"\n  a();\n"}},
      {"<SCRIPT type=\"module\">b()</Script >", {"b()"}},
      {"<script data-x='>'>c()</script><script src=x.js></script><script>d()</script>", {"c()", "d()"}},
      {"<scripts>no</scripts><script defer>e()</script>", {"e()"}},
      {"<script src = '/a.js' >ignored</script>", {}},
      {"<script>unterminated", {"unterminated"}},
  };
  for (const Case& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}

TEST(StyleNonce, FreshPerLoadAndPlacedEverywhere) {
  auto first = new_style_nonce();
  auto second = new_style_nonce();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->size(), 24u);  // Base64 of 16 bytes
  EXPECT_EQ(
      place_style_nonce(
          "<style nonce=\"__SHELL_STYLE_NONCE__\"></style><style nonce=\"__SHELL_STYLE_NONCE__\">", "N0"),
      "<style nonce=\"N0\"></style><style nonce=\"N0\">");
  // A page without the placeholder comes back unchanged.
  EXPECT_EQ(place_style_nonce("<style>plain</style>", "N0"), "<style>plain</style>");
}

TEST(PageCsp, AddsScriptHashesAndStyleNonce) {
  const std::string policy =
      "default-src 'self'; connect-src 'self' https://api.openai.com; style-src 'self' 'unsafe-inline'";
  // An existing style-src gets the nonce, and script-src is appended with 'self' and the hashes in
  // the given order.
  EXPECT_EQ(page_csp(policy, {"'sha256-A='", "'sha256-B='"}, "NONCE"),
            "default-src 'self'; connect-src 'self' https://api.openai.com; "
            "style-src 'self' 'unsafe-inline' 'nonce-NONCE'; script-src 'self' 'sha256-A=' 'sha256-B='");
  // Directives the policy already has are extended, not repeated; sources are not doubled.
  EXPECT_EQ(page_csp("script-src 'self' 'sha256-A='; img-src data:;", {"'sha256-A='", "'sha256-C='"}, "N"),
            "script-src 'self' 'sha256-A=' 'sha256-C='; img-src data:; style-src 'self' 'nonce-N'");
  // With an empty policy both directives are created, script-src first.
  EXPECT_EQ(page_csp("", {}, "N"), "script-src 'self'; style-src 'self' 'nonce-N'");
}

TEST(ContentType, ByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/vendor/hlcore.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/icon.png"), "image/png");
  // Any unknown extension falls back to application/octet-stream.
  EXPECT_EQ(content_type_for("/README"), "application/octet-stream");
}

TEST(EmbeddedPages, FixtureTableKeysOrderBytesAndHashes) {
  const EmbeddedPages& pages = fixture_pages();
  // The test pins the table's own entry order, which is not alphabetical.
  EXPECT_EQ(keys(pages),
            (std::vector<std::string>{"/index.html", "/lib.js", "/overlay.html", "/main.js", "/overlay.js"}));
  const std::string dir = "app/tests/shell/fixtures";
  for (const EmbeddedPage& page : pages.entries) {
    auto bytes = pages.read(page.key);
    ASSERT_TRUE(bytes) << bytes.error();
    const std::string original = source_file(dir + std::string(page.key));
    const bool script = page.key.ends_with(".js");
    // Script files are stored with CR LF line ends, pages exactly as written.
    EXPECT_EQ(*bytes, script ? with_crlf_line_ends(original) : original) << page.key;
  }
  // Every page: the script files in ascending key order, over their LF text.
  EXPECT_EQ(pages.script_hashes,
            (std::vector<std::string>{script_hash(normalize_line_ends(source_file(dir + "/lib.js"))),
                                      script_hash(normalize_line_ends(source_file(dir + "/main.js"))),
                                      script_hash(normalize_line_ends(source_file(dir + "/overlay.js")))}));
  // The overlay: its inline script's exact text; the main page has no inline script.
  const auto overlay_inline = inline_scripts(source_file(dir + "/overlay.html"));
  ASSERT_EQ(overlay_inline.size(), 1u);
  std::vector<std::string> overlay = pages.script_hashes;
  overlay.push_back(script_hash(overlay_inline[0]));
  EXPECT_EQ(pages.hashes_for("/overlay.html"), overlay);
  EXPECT_EQ(pages.hashes_for("/index.html"), pages.script_hashes);

  EXPECT_FALSE(pages.read("/missing.html"));
  // Decompression fails when the expected size does not match exactly or when the input is not
  // Brotli data.
  EXPECT_FALSE(brotli_decompress(pages.entries[0].brotli, pages.entries[0].size + 1));
  EXPECT_FALSE(brotli_decompress("not brotli", 10));
}

TEST(EmbeddedPages, ProductTable) {
  const EmbeddedPages& pages = embedded_pages();
  EXPECT_EQ(keys(pages),
            (std::vector<std::string>{"/index.html", "/vendor/hlcore.js", "/overlay.html", "/app.js"}));
  EXPECT_EQ(pages.script_hashes, (std::vector<std::string>{
                                     script_hash(normalize_line_ends(source_file("src/app.js"))),
                                     script_hash(normalize_line_ends(source_file("src/vendor/hlcore.js")))}));
  const auto overlay_inline = inline_scripts(source_file("src/overlay.html"));
  ASSERT_EQ(overlay_inline.size(), 1u);
  // Only the overlay has page-specific hashes, because the index page has no inline script.
  ASSERT_EQ(pages.page_hashes.size(), 1u);
  EXPECT_EQ(pages.page_hashes[0].key, "/overlay.html");
  EXPECT_EQ(pages.page_hashes[0].hashes, std::vector<std::string>{script_hash(overlay_inline[0])});
  EXPECT_TRUE(inline_scripts(source_file("src/index.html")).empty());
  for (const char* key : {"/index.html", "/overlay.html"}) {
    auto page = pages.read(key);
    ASSERT_TRUE(page);
    // Both HTML pages must carry the placeholder so that each load can place a fresh nonce.
    EXPECT_NE(page->find(kStyleNoncePlaceholder), std::string::npos)
        << key << " has no style nonce placeholder";
  }
}

}  // namespace
}  // namespace halvoro::shell
