/*
 * Trims, tests, lowercases and filters UTF-8 text, and formats byte counts. Trimming walks code
 * points from the front with utf8::decode and from the back with white_space_before, and stops at
 * the first code point outside is_white_space's set or at bytes that are not well-formed.
 * Lowercasing and control filtering work byte by byte and decode nothing.
 */
#include "common/text.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace halvoro {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005:
    case 0x2006: case 0x2007: case 0x2008: case 0x2009: case 0x200A:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

// Length of the white-space code point that ends at `end` (exclusive), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Tries lengths 1 to 4 and takes the first at which a well-formed sequence starting `end - len`
  // bytes back ends exactly at `end`: for 61 C2 A0 and end 3, length 1 finds the lone A0
  // ill-formed, and length 2 decodes U+00A0 and gives 2.
  for (std::size_t len = 1; len <= 4 && len <= end; ++len) {
    char32_t c = 0;
    if (utf8::decode(s, end - len, c) == len) return is_white_space(c) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = utf8::decode(text, begin, c);
    // An ill-formed byte counts as not white space, so the trim keeps it and everything after it.
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string remove_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F; neither byte occurs inside another sequence.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out += static_cast<char>(byte);
  }
  return out;
}

std::string size_text(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  // Exact multiples only: 2097152 gives "2 MiB", 1536 is no whole KiB and gives "1536 B", and 0
  // gives "0 B".
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " B";
}

}  // namespace halvoro
