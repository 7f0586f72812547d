/*
 * Checks base64_encode against the RFC 4648 test vectors, and against an in-file reference encoder
 * on seeded random data.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace halvoro {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The reference encoder of RFC 4648, one group at a time.
std::string reference_base64(const std::vector<std::uint8_t>& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    // Missing bytes of the last group are zero-filled, so the single byte "f" (0x66) makes the
    // group 0x660000.
    for (std::size_t j = 0; j < 3; ++j) group = group << 8 | (j < n ? bytes[i + j] : 0u);
    // With n real bytes, only n + 1 characters carry bits and the rest are '='. The shift 18 − 6j
    // takes the j-th 6-bit field from the top, so "f" gives "Zg==".
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? alphabet[(group >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

TEST(Base64, EncodesTheTestVectorsOfTheRfc) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\xfe\x3e", 4), "AP/+Pg=="},  // '+' and '/' of the standard alphabet
  };
  for (const auto& [bytes, encoded] : cases) EXPECT_EQ(base64_encode(bytes_of(bytes)), encoded) << encoded;
}

TEST(Base64, MatchesTheReferenceWithoutLineBreaks) {
  std::mt19937 random(7);
  // 1000, 1001 and 1002 leave 1, 2 and 0 bytes in the last group. The last size is 3 MiB plus one
  // byte, which leaves a one-byte tail.
  for (const std::size_t size :
       {std::size_t{1000}, std::size_t{1001}, std::size_t{1002}, (std::size_t{3} << 20) + 1}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    const std::string encoded = base64_encode(bytes);
    // Four characters per started group and nothing more, so no line breaks were added.
    ASSERT_EQ(encoded.size(), (size + 2) / 3 * 4);
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a failure does not print both megabyte-long
    // strings.
    EXPECT_TRUE(encoded == reference_base64(bytes));
  }
}

}  // namespace
}  // namespace halvoro
