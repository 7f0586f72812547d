// UTF-8 under one rule, for every module: well-formed means the shortest form of a code
// point up to U+10FFFF that is not a surrogate (RFC 3629). Nothing else is decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvoro::utf8 {

// Length (1 to 4) of the well-formed sequence that starts at `pos`, or 0 when the bytes
// there are not one. `pos` must be inside `text`.
std::size_t sequence_length(std::string_view text, std::size_t pos);

// Decodes the sequence at `pos` into `code_point`; returns its length, or 0 (and leaves
// `code_point` alone) when it is not well-formed.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& code_point);

bool is_valid(std::string_view text);

// The text with each byte that is not part of a well-formed sequence replaced by U+FFFD;
// valid text comes back unchanged.
std::string replace_invalid(std::string_view text);

// Appends the encoding of a code point (one that is not a surrogate, up to U+10FFFF).
void append(std::string& out, char32_t code_point);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace halvoro::utf8
