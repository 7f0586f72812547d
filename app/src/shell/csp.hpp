// Content security policy of the embedded pages: the script hashes the policy admits, the
// per-load style nonce, and the policy text a page is served under. Used at build time by
// the pages generator too, so the hashes are computed by one piece of code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace halvoro::shell {

// The text a page's style element carries as its nonce attribute; replaced per load.
inline constexpr std::string_view kStyleNoncePlaceholder = "__SHELL_STYLE_NONCE__";

// Every CR LF turned into LF.
std::string normalize_line_ends(std::string_view text);
// Every line end (LF or CR LF) written as CR LF.
std::string with_crlf_line_ends(std::string_view text);

// "'sha256-<Base64 of the SHA-256 digest of text>'", a CSP hash source.
std::string script_hash(std::string_view text);

// The exact texts of the inline script elements (those without a src attribute) of a page,
// in document order.
std::vector<std::string> inline_scripts(std::string_view html);

// A fresh random nonce (Base64 of 16 random bytes).
Result<std::string> new_style_nonce();

// The page with every style-nonce placeholder replaced by the nonce.
std::string place_style_nonce(std::string_view html, std::string_view nonce);

// The policy a page is served under: `policy` with "script-src 'self'" and the hashes, and
// with the nonce added to style-src (each directive is created when the policy lacks it).
std::string page_csp(std::string_view policy, const std::vector<std::string>& script_hashes,
                     std::string_view style_nonce);

// The content type a path is served with, from its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace halvoro::shell
