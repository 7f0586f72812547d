/*
 * Encodes bytes as base64. Each three-byte group becomes a 24-bit number, which is written as four
 * 6-bit indices into the alphabet. The output is sized and filled with '=' first, so a final
 * partial group writes only two or three characters.
 */
#include "common/base64.hpp"

namespace halvoro {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Example: 5 bytes give (5 + 2) / 3 × 4 = 8 characters, ending in one '='; no bytes give an
  // empty string.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* to = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group =
        std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *to++ = kAlphabet[group >> 18];
    *to++ = kAlphabet[(group >> 12) & 63];
    *to++ = kAlphabet[(group >> 6) & 63];
    *to++ = kAlphabet[group & 63];
  }
  // One or two bytes left: two or three characters, the rest of the group stays '='.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t group = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
    *to++ = kAlphabet[group >> 18];
    *to++ = kAlphabet[(group >> 12) & 63];
    if (rest == 2) *to++ = kAlphabet[(group >> 6) & 63];
  }
  return out;
}

}  // namespace halvoro
