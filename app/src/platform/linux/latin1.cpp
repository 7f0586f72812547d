/*
 * Converts between UTF-8 and Latin-1: code points up to 0xFF become single bytes, and each Latin-1
 * byte is encoded as the code point of the same value.
 */
#include "platform/linux/latin1.hpp"

#include "common/utf8.hpp"

namespace halvoro::platform {

std::string utf8_to_latin1(std::string_view utf8_text) {
  std::string out;
  out.reserve(utf8_text.size());
  for (std::size_t i = 0; i < utf8_text.size();) {
    char32_t code = 0;
    const std::size_t length = utf8::decode(utf8_text, i, code);
    // A malformed sequence yields one '?' and advances a single byte, so decoding resumes at the
    // next byte.
    if (length == 0) {
      out += '?';
      ++i;
      continue;
    }
    out += code <= 0xFF ? static_cast<char>(code) : '?';
    i += length;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char c : latin1) utf8::append(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace halvoro::platform
