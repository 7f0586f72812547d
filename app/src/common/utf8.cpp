/*
 * Validates, decodes, repairs and encodes UTF-8. sequence_length is the single test of
 * well-formedness; decode, is_valid and replace_invalid all step through text by its answer, and
 * append writes the reverse encoding.
 */
#include "common/utf8.hpp"

namespace halvoro::utf8 {

std::size_t sequence_length(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return 1;
  std::size_t length;
  // Only the second byte's range depends on the lead; later bytes need just the 10xxxxxx pattern.
  // E0 80 80 fails at 80 < A0, and the surrogate ED A0 80 fails at A0 > 9F.
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // no overlong forms
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is ill-formed; with `pos` inside the text the
  // subtraction cannot wrap.
  if (length > text.size() - pos) return 0;
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  if (b1 < low || b1 > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::size_t decode(std::string_view text, std::size_t pos, char32_t& code_point) {
  const std::size_t length = sequence_length(text, pos);
  if (length == 0) return 0;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // Keeps the lead byte's payload bits, then shifts in six bits per continuation byte: C3 A9 gives
  // 0x03, then (0x03 << 6) | 0x29 = U+00E9.
  char32_t c = b0 & kLeadBits[length];
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  code_point = c;
  return length;
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string replace_invalid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    if (length == 0) {
      out += kReplacement;
      // Advances one byte only, so the next byte is tried as a lead: a truncated E2 82 becomes two
      // U+FFFD.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

void append(std::string& out, char32_t c) {
  // The branch picks the shortest form by range: U+00E9 gives C0|0x03 = C3, then 80|0x29 = A9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace halvoro::utf8
