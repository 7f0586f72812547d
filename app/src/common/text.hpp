// Small text helpers shared by the modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvoro {

// Removes leading and trailing characters with the Unicode White_Space property from
// UTF-8 text (not only ASCII blanks: a service may pad with U+00A0 or U+3000).
std::string trim_unicode_whitespace(std::string_view text);

// True when the text is empty or consists of Unicode White_Space only.
bool is_blank(std::string_view text);

// ASCII letters in lower case, every other byte as it is (unlike std::tolower, whatever the
// locale: a UTF-8 byte is never changed).
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);

// The text without the C0 control characters (U+0000..U+001F) other than tab, line feed
// and carriage return, without DEL (U+007F) and without the C1 controls (U+0080..U+009F):
// what is pasted for the user must not end at a NUL or drive a terminal. Bytes that are not
// well-formed UTF-8 are kept as they are.
std::string remove_control_characters(std::string_view text);

// A byte count as the program's messages give a size: whole MiB or KiB when it is one
// ("16 MiB", "64 KiB"), else bytes ("1000 B").
std::string size_text(std::size_t bytes);

}  // namespace halvoro
