/*
 * Checks the sample arithmetic: interleaved F32 and I16 buffers mixed down to mono and appended to
 * a SampleBuffer, linear resampling between rates, the RMS of a window, and the stream-error log
 * that prints each burst of one error once. Expected values are compared exactly, not within a
 * tolerance. The long resample test compares bit patterns against a scalar reference, so any
 * faster path must produce the same floats, NaN included.
 */
#include "audio/samples.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace halvoro::audio {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// channels is how many interleaved values make one frame. input holds either format, and the test
// picks the matching on_input function.
struct MixCase {
  std::string name;
  std::uint16_t channels;
  std::variant<std::vector<float>, std::vector<std::int16_t>> input;
  std::vector<float> expected;
};
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.name; }

class MixDown : public ::testing::TestWithParam<MixCase> {};

TEST_P(MixDown, AppendsOneMeanPerFrame) {
  const MixCase& c = GetParam();
  SampleBuffer buffer;
  buffer.samples = {7.0f};  // what is there stays there
  // Calls on_input_f32 or on_input_i16 according to which alternative input holds.
  if (const auto* f32 = std::get_if<std::vector<float>>(&c.input)) {
    on_input_f32(buffer, c.channels, *f32);
  } else {
    on_input_i16(buffer, c.channels, std::get<std::vector<std::int16_t>>(c.input));
  }
  std::vector<float> expected = {7.0f};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  // Exact: the arithmetic is specified to the bit.
  EXPECT_THAT(buffer.samples, ElementsAreArray(expected));
}

// Worked numbers: StereoF32 gives (0.5 − 0.5) / 2 = 0, (1 + 1) / 2 = 1 and (0.25 + 0.5) / 2 =
// 0.375. I16 values are divided by 32768, so −32768 gives −1 and 16384 gives 0.5.
// StereoI16OddLength's short group [16384] gives 0.5 / 2 = 0.25. Values are not clamped: 1.5 in
// F32 stays 1.5.
INSTANTIATE_TEST_SUITE_P(
    Buffers, MixDown,
    ::testing::Values(
        MixCase{
            "MonoF32PassesThroughUnclamped", 1, std::vector<float>{0.25f, -0.5f, 1.5f}, {0.25f, -0.5f, 1.5f}},
        MixCase{
            "StereoF32", 2, std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f, 0.25f, 0.5f}, {0.0f, 1.0f, 0.375f}},
        // A short last group is summed and divided by the full channel count.
        MixCase{"StereoF32OddLength", 2, std::vector<float>{0.5f, 0.5f, 0.3f}, {0.5f, 0.3f / 2.0f}},
        MixCase{"ThreeChannelsShortGroup",
                3,
                std::vector<float>{0.3f, 0.3f, 0.3f, 0.6f, 0.3f},
                {(0.3f + 0.3f + 0.3f) / 3.0f, (0.6f + 0.3f) / 3.0f}},
        // Summed first to last in 32-bit floats: 1e8 + 1 rounds back to 1e8.
        MixCase{"AccumulationOrder",
                3,
                std::vector<float>{1e8f, 1.0f, -1e8f, -1e8f, 1e8f, 1.0f},
                {0.0f, 1.0f / 3.0f}},
        MixCase{"MonoI16Scaled",
                1,
                std::vector<std::int16_t>{-32768, 16384, 32767, 0},
                {-1.0f, 0.5f, 32767.0f / 32768.0f, 0.0f}},
        MixCase{"StereoI16",
                2,
                std::vector<std::int16_t>{16384, -16384, 32767, 32767},
                {0.0f, (32767.0f / 32768.0f + 32767.0f / 32768.0f) / 2.0f}},
        MixCase{"StereoI16OddLength", 2, std::vector<std::int16_t>{-32768, -32768, 16384}, {-1.0f, 0.25f}},
        MixCase{"EmptyBuffer", 2, std::vector<float>{}, {}}),
    [](const auto& info) { return info.param.name; });

struct ResampleCase {
  std::string name;
  std::vector<float> input;
  std::uint32_t from;
  std::uint32_t to;
  std::vector<float> expected;
};
void PrintTo(const ResampleCase& c, std::ostream* os) { *os << c.name; }

class Resample : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(Resample, GivesTheSpecifiedSamples) {
  const ResampleCase& c = GetParam();
  EXPECT_THAT(resample(c.input, c.from, c.to), ElementsAreArray(c.expected));
}

// In FiveSamplesGiveOne, 5 × 16000 / 48000 = 1.67, truncated to one output at position 0. In
// UpwardHoldsLastSample, 2 × 2 = 4 outputs at positions 0, 0.5, 1 and 1.5; at 1.5 no next sample
// exists, so 0.6 is held. A zero source rate must give an empty result.
INSTANTIATE_TEST_SUITE_P(
    Rates, Resample,
    ::testing::Values(ResampleCase{"Empty", {}, 48000, 16000, {}},
                      ResampleCase{"EqualRatesCopy", {0.1f, -0.7f, 2.0f}, 44100, 44100, {0.1f, -0.7f, 2.0f}},
                      ResampleCase{
                          "FiveSamplesGiveOne", {0.3f, 0.4f, 0.5f, 0.6f, 0.7f}, 48000, 16000, {0.3f}},
                      // a, the midpoint, b, and b held at the end.
                      ResampleCase{"UpwardHoldsLastSample",
                                   {0.2f, 0.6f},
                                   8000,
                                   16000,
                                   {0.2f, (0.6f - 0.2f) * 0.5f + 0.2f, 0.6f, 0.6f}},
                      ResampleCase{"ZeroSourceRate", {0.2f, 0.6f}, 0, 16000, {}}),
    [](const auto& info) { return info.param.name; });

// At a ratio of 1/3, every position 3i is a whole number, so the fraction is 0 and (b − a) × 0 + a
// gives a exactly for finite input.
TEST(ResampleDown, FromFortyEightKilohertzTakesEveryThirdSampleExactly) {
  std::vector<float> input(48000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.01f);
  const std::vector<float> out = resample(input, 48000, 16000);
  ASSERT_EQ(out.size(), 16000u);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], input[3 * i]) << "at " << i;
}

// 11 × 16000 / 44100 = 3.99, truncated to 3 outputs at positions 0, 2.75625 and 5.5125. On a ramp
// where input[k] = k, each output equals its position.
TEST(ResampleDown, OtherRatiosInterpolateBetweenNeighbours) {
  const std::vector<float> input = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f, 10.0f};
  const std::vector<float> out = resample(input, 44100, 16000);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(11 * (16000.0 / 44100.0)));  // 3
  // On a ramp, linear interpolation lands on the position itself.
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], i * 44100.0 / 16000.0, 1e-5);
}

// The arithmetic as specified, one output at a time, for the vectorised paths to match.
std::vector<float> reference_resample(const std::vector<float>& in, std::uint32_t from, std::uint32_t to) {
  const double ratio = static_cast<double>(to) / from;
  std::vector<float> out(static_cast<std::size_t>(in.size() * ratio));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double p = i / ratio;
    const auto k = static_cast<std::size_t>(std::floor(p));
    // Past the end, a is 0. At the last sample, b repeats a, which is how upsampling holds the
    // last value.
    const float a = k < in.size() ? in[k] : 0.0f;
    const float b = k + 1 < in.size() ? in[k + 1] : a;
    // Written as (b − a) × t + a, with t narrowed to float. That exact form decides the bits, and
    // with an infinite neighbour and t = 0 it gives NaN.
    out[i] = (b - a) * static_cast<float>(p - k) + a;
  }
  return out;
}

// Six rates, up and down, over an input with no round length and one infinite sample. Both the
// tails and the NaN case must match the reference.
TEST(ResampleLong, EveryRatioMatchesTheSpecifiedArithmeticBitForBit) {
  std::vector<float> input(20011);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::sin(static_cast<float>(i) * 0.013f) * 0.8f;
  input[5000] = std::numeric_limits<float>::infinity();  // (b - a) * 0 is NaN there, not a
  for (const auto& [from, to] : {std::pair{44100u, 16000u},
                                 {48000u, 16000u},
                                 {8000u, 16000u},
                                 {22050u, 16000u},
                                 {96000u, 16000u},
                                 {11025u, 16000u}}) {
    const auto got = resample(input, from, to);
    const auto want = reference_resample(input, from, to);
    ASSERT_EQ(got.size(), want.size()) << from;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // memcmp rather than ==, because NaN never compares equal to itself, even when the bits
      // agree.
      ASSERT_TRUE(std::memcmp(&got[i], &want[i], sizeof(float)) == 0)
          << from << " -> " << to << " at " << i << ": " << got[i] << " vs " << want[i];
    }
  }
}

// Empty gives 0. Four samples of magnitude 0.5 give √0.25 = 0.5. {0, 0, 0, 2} gives √(4 / 4) = 1.
TEST(Rms, OfAWindow) {
  EXPECT_EQ(rms({}), 0.0f);
  const std::vector<float> a = {0.5f, -0.5f, 0.5f, -0.5f};
  EXPECT_EQ(rms(a), 0.5f);
  const std::vector<float> b = {0.0f, 0.0f, 0.0f, 2.0f};
  EXPECT_EQ(rms(b), 1.0f);
}

TEST(StreamErrors, AFloodOfOneErrorPrintsOneLine) {
  StreamErrorLog log;
  ::testing::internal::CaptureStderr();
  // 10000 repeats of one text print one line. A different text starts its own line at once, even
  // though it comes in the middle of the flood.
  for (int i = 0; i < 10000; ++i) on_stream_error(log, "read error, No such device.");
  on_stream_error(log, "another error");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "audio err: read error, No such device.\naudio err: another error\n");
}

// starts_burst returns true when a line should be printed. Repeats 900 ms apart never leave a
// quiet second, even across 27 s. A gap of exactly 1000 ms after the last one ends the burst.
// Switching text (x to y, then back to x) starts a new burst each time.
TEST(StreamErrors, ABurstEndsAfterAQuietSecond) {
  using std::chrono::milliseconds;
  StreamErrorLog log;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(log.starts_burst("x", t0));
  // Repeats closer than a second apart keep the burst going, however long it lasts.
  for (int i = 1; i <= 30; ++i) EXPECT_FALSE(log.starts_burst("x", t0 + milliseconds(900 * i))) << i;
  EXPECT_TRUE(log.starts_burst("x", t0 + milliseconds(900 * 30 + 1000)));
  EXPECT_TRUE(log.starts_burst("y", t0 + milliseconds(900 * 30 + 1001)));
  EXPECT_TRUE(log.starts_burst("x", t0 + milliseconds(900 * 30 + 1002)));
}

}  // namespace
}  // namespace halvoro::audio
