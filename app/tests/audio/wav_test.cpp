/*
 * Checks encode_wav byte by byte: a 44-byte RIFF/WAVE header for mono 16-bit PCM, then each sample
 * clamped to [-1, 1], multiplied by 32767 and truncated toward zero. Small helpers read
 * little-endian fields and four-byte tags at fixed offsets. A long input is compared sample by
 * sample against one-sample encodes.
 */
#include "audio/wav.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace halvoro::audio {
namespace {

std::uint32_t u32_at(const WavBuffer& wav, std::size_t at) {
  // The top byte is widened before its shift, so the shift by 24 happens in unsigned 32-bit
  // arithmetic rather than in the promoted int.
  return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | static_cast<std::uint32_t>(wav[at + 3]) << 24;
}
std::uint16_t u16_at(const WavBuffer& wav, std::size_t at) {
  return static_cast<std::uint16_t>(wav[at] | wav[at + 1] << 8);
}
std::string tag_at(const WavBuffer& wav, std::size_t at) {
  return std::string(wav.begin() + at, wav.begin() + at + 4);
}

TEST(EncodeWav, HeaderFieldByField) {
  const std::vector<float> samples = {0.0f, 0.5f, -0.5f};
  const auto wav = encode_wav(samples, 16000);
  ASSERT_TRUE(wav.ok()) << wav.error();
  ASSERT_EQ(wav->size(), 44u + 6u);
  EXPECT_EQ(tag_at(*wav, 0), "RIFF");
  // The RIFF size counts everything after its own first eight bytes: 44 − 8 = 36 header bytes,
  // plus 6 data bytes for three samples.
  EXPECT_EQ(u32_at(*wav, 4), 36u + 6u);
  EXPECT_EQ(tag_at(*wav, 8), "WAVE");
  EXPECT_EQ(tag_at(*wav, 12), "fmt ");
  EXPECT_EQ(u32_at(*wav, 16), 16u);
  EXPECT_EQ(u16_at(*wav, 20), 1u);
  EXPECT_EQ(u16_at(*wav, 22), 1u);
  EXPECT_EQ(u32_at(*wav, 24), 16000u);
  // The byte rate is the sample rate times the block align: 16000 × 2 bytes per mono 16-bit frame.
  EXPECT_EQ(u32_at(*wav, 28), 32000u);
  EXPECT_EQ(u16_at(*wav, 32), 2u);
  EXPECT_EQ(u16_at(*wav, 34), 16u);
  EXPECT_EQ(tag_at(*wav, 36), "data");
  EXPECT_EQ(u32_at(*wav, 40), 6u);
}

TEST(EncodeWav, NoSamplesIsTheBareHeader) {
  const auto wav = encode_wav({}, 16000);
  ASSERT_TRUE(wav.ok());
  ASSERT_EQ(wav->size(), 44u);
  EXPECT_EQ(u32_at(*wav, 4), 36u);
  EXPECT_EQ(u32_at(*wav, 40), 0u);
}

TEST(EncodeWav, RateSetsBothRateFields) {
  const auto wav = encode_wav({}, 8000);
  ASSERT_TRUE(wav.ok());
  EXPECT_EQ(u32_at(*wav, 24), 8000u);
  EXPECT_EQ(u32_at(*wav, 28), 16000u);
}

TEST(EncodeWav, SamplesAreClampedScaledAndTruncated) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each expected value is x × 32767 truncated after clamping. For example, 0.5 gives 16383.5 →
  // 16383 and 0.99999 gives 32766.67 → 32766. NaN becomes 0, and ±inf clamp to ±32767.
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {
      {0.0f, 0},         {1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-2.0f, -32767},
      {0.99999f, 32766}, {0.5f, 16383}, {-0.5f, -16383}, {1e-6f, 0},    {-1e-6f, 0},
      {nan, 0},          {inf, 32767},  {-inf, -32767},  {0.25f, 8191},
  };
  std::vector<float> samples;
  for (const auto& c : cases) samples.push_back(c.in);
  const auto wav = encode_wav(samples, 16000);
  ASSERT_TRUE(wav.ok());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The two bytes are read back as signed, so negative samples compare directly.
    EXPECT_EQ(static_cast<std::int16_t>(u16_at(*wav, 44 + 2 * i)), cases[i].out) << "sample " << cases[i].in;
  }
  // Little-endian, low byte first.
  EXPECT_EQ((*wav)[44 + 2], 0xFF);
  // Sample 1 is 1.0, which is stored as 32767 = 0x7FFF.
  EXPECT_EQ((*wav)[44 + 3], 0x7F);
}

// Long recordings take a vectorised path; every sample must come out as a single one does.
TEST(EncodeWav, LongInputMatchesSampleBySample) {
  const float specials[] = {
      std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f, 1.5f, -1.5f, 0.99999f, -0.99999f, -0.0f,
      std::numeric_limits<float>::infinity()};
  std::vector<float> samples;
  for (int i = 0; i < 1003; ++i) {
    // Every seventh sample cycles through the specials. The rest are a sine scaled by 1.2, so some
    // of them go past ±1 and get clamped. 1003 is odd, so any even-width vector loop leaves a
    // tail.
    samples.push_back(i % 7 == 0 ? specials[i / 7 % std::size(specials)] : std::sin(i * 0.37f) * 1.2f);
  }
  const auto wav = encode_wav(samples, 16000);
  ASSERT_TRUE(wav.ok());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto one = encode_wav(std::span<const float>(&samples[i], 1), 16000);
    ASSERT_EQ(u16_at(*wav, 44 + 2 * i), u16_at(*one, 44)) << "sample " << i << " = " << samples[i];
  }
}

}  // namespace
}  // namespace halvoro::audio
