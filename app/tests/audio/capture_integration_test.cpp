// Real RtAudio over ALSA, with the test microphone as the only device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>
#include <thread>

#include "audio/recording.hpp"
#include "support/wait.hpp"
#include "support/wav_samples.hpp"
#include "testmic.hpp"

namespace halvoro::audio {
namespace {

using namespace std::chrono_literals;
using testmic::raw_bytes;
using halvoro::testing::wait_until;
using halvoro::testing::wav_samples;
using testmic::TestMic;

std::size_t sample_count(const Recording& recording) {
  std::lock_guard lock(recording.samples->lock);
  return recording.samples->samples.size();
}

std::uint32_t u32_at(const WavBuffer& wav, std::size_t at) {
  return wav[at] | wav[at + 1] << 8 | wav[at + 2] << 16 | static_cast<std::uint32_t>(wav[at + 3]) << 24;
}

// A 440 Hz tone at half scale, in 16-bit steps so both sample types carry the same values.
std::vector<std::int16_t> tone(unsigned rate, double seconds) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(
        std::lround(0.5 * 32767.0 * std::sin(2 * std::numbers::pi * 440.0 * i / rate)));
  }
  return out;
}

// Records the test microphone until it has played `mono` and a tenth of a second of the
// silence after it, and checks the WAV file: every sample from the first on (no period of
// zeros in front, no buffer twice), within one 16-bit step, then silence.
void expect_recorded(const std::vector<std::int16_t>& mono, unsigned rate) {
  auto recording = Recording::start(std::nullopt, false);
  ASSERT_TRUE(recording.ok()) << recording.error();
  ASSERT_TRUE(wait_until([&] { return sample_count(*recording) >= mono.size() + rate / 10; }, 20s));
  const auto wav = Recording::stop(std::move(*recording));
  ASSERT_TRUE(wav.ok()) << wav.error();
  ASSERT_EQ(u32_at(*wav, 24), 16000u);

  const auto pcm = wav_samples(*wav);
  const std::size_t step = rate / 16000;
  const std::size_t fed = mono.size() / step;
  ASSERT_GT(pcm.size(), fed + 100);
  for (std::size_t i = 0; i < fed; ++i) ASSERT_NEAR(pcm[i], mono[i * step], 1) << "at " << i;
  for (std::size_t i = fed + 1; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 0) << "silence at " << i;
}

struct FeedCase {
  std::string name;
  std::string format;
  unsigned rate;
  unsigned channels;
};
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class DefaultDevice : public ::testing::TestWithParam<FeedCase> {};

TEST_P(DefaultDevice, RecordsTheFedFile) {
  const FeedCase& c = GetParam();
  const std::vector<std::int16_t> mono = tone(c.rate, 0.4);
  std::vector<std::uint8_t> raw;
  if (c.format == "S16_LE") {
    std::vector<std::int16_t> frames;
    for (const auto s : mono) frames.insert(frames.end(), c.channels, s);
    raw = raw_bytes(frames);
  } else {
    std::vector<float> frames;
    for (const auto s : mono) frames.insert(frames.end(), c.channels, static_cast<float>(s) / 32768.0f);
    raw = raw_bytes(frames);
  }
  TestMic mic(raw, c.format, c.rate, c.channels);

  expect_recorded(mono, c.rate);
}

INSTANTIATE_TEST_SUITE_P(Feeds, DefaultDevice,
                         ::testing::Values(FeedCase{"MonoI16At48k", "S16_LE", 48000, 1},
                                           FeedCase{"StereoF32At48k", "FLOAT_LE", 48000, 2},
                                           FeedCase{"MonoI16At16k", "S16_LE", 16000, 1}),
                         [](const auto& info) { return info.param.name; });

TEST(AutoStopOnTestMic, SpeechThenSilenceEndsTheRecordingByItself) {
  constexpr unsigned kRate = 48000;
  const std::vector<std::int16_t> speech = tone(kRate, 0.3);
  TestMic mic(raw_bytes(speech), "S16_LE", kRate, 1);

  const auto started = std::chrono::steady_clock::now();
  auto recording = Recording::start(std::nullopt, true);
  ASSERT_TRUE(recording.ok()) << recording.error();
  ASSERT_TRUE(wait_until([&] { return recording->ended->load(); }, 20s)) << "auto-stop never ended it";
  const auto elapsed = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(20ms);  // the stream is released right after `ended`
  const std::size_t count = sample_count(*recording);

  // The silence timer starts at the first check whose window holds no more speech, after
  // the speech has played in real time.
  EXPECT_GE(elapsed, 300ms + kSilenceTime);
  // In device time: the window, the first check's period and the silence time, plus one
  // loop period (1.38 s), with room for a busy machine.
  const double silence = static_cast<double>(count - speech.size()) / kRate;
  std::printf("silence recorded before the auto-stop: %.3f s\n", silence);
  EXPECT_LE(silence, 1.2 + 0.05 + 4000.0 / kRate + 0.05 + 0.5);

  const auto wav = Recording::stop(std::move(*recording));
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->size(), 44 + 2 * static_cast<std::size_t>(static_cast<double>(count) * (16000.0 / kRate)));
}

// A microphone pulled out mid-recording: RtAudio then fails every read at once and hands the
// previous buffer to the callback again each time.
TEST(LostMicrophone, OneLineOnStandardErrorAndNoStaleSamples) {
  constexpr unsigned kRate = 48000;
  constexpr unsigned kLostAfter = 9600;  // twenty 10 ms periods
  TestMic mic(raw_bytes(tone(kRate, 0.5)), "S16_LE", kRate, 1, {.lose_after = kLostAfter});

  ::testing::internal::CaptureStderr();
  auto recording = Recording::start(std::nullopt, false);
  ASSERT_TRUE(recording.ok()) << recording.error();
  ASSERT_TRUE(wait_until([&] { return sample_count(*recording) >= kLostAfter; }, 20s));
  std::this_thread::sleep_for(1500ms);  // more than one burst gap of errors
  EXPECT_EQ(sample_count(*recording), kLostAfter);
  const auto wav = Recording::stop(std::move(*recording));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(wav.ok()) << wav.error();
  EXPECT_EQ(wav->size(), 44u + 2 * kLostAfter / 3);
  EXPECT_EQ(err, "audio err: RtApiAlsa::callbackEvent: audio read error, No such device.\n");
}

TEST(Overrun, IsReportedAsSuchAndNoBufferIsRecordedTwice) {
  constexpr unsigned kRate = 48000;
  const std::vector<std::int16_t> mono = tone(kRate, 0.4);
  TestMic mic(raw_bytes(mono), "S16_LE", kRate, 1, {.xrun_after = 9600});
  ::testing::internal::CaptureStderr();
  expect_recorded(mono, kRate);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "audio err: RtAudio: přetečení vstupu (overrun), část zvuku se ztratila\n");
}

class RefusedMicrophone : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(RefusedMicrophone, NamesItsFormat) {
  const auto& [alsa_format, name] = GetParam();
  TestMic mic(std::vector<std::uint8_t>(4800, 0), alsa_format, 48000, 1);
  auto recording = Recording::start(std::nullopt, false);
  ASSERT_FALSE(recording.ok());
  EXPECT_EQ(recording.error(), "nepodporovaný formát vstupu: " + name);
}

INSTANTIATE_TEST_SUITE_P(Formats, RefusedMicrophone,
                         ::testing::Values(std::pair{std::string("S32_LE"), std::string("I32")},
                                           std::pair{std::string("U8"), std::string("U8")},
                                           std::pair{std::string("S24_3LE"), std::string("I24")}),
                         [](const auto& info) { return info.param.second; });

TEST(MicrophoneList, TheTestMicrophoneIsListedAndFoundByName) {
  TestMic mic(raw_bytes(tone(48000, 0.1)), "S16_LE", 48000, 1);
  auto devices = default_host_input_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE(has_input_configs(*devices->front()));
  EXPECT_EQ(input_device_name(std::move(devices->front())), "default");

  auto by_name = Recording::start("default", false);
  ASSERT_TRUE(by_name.ok()) << by_name.error();
  ASSERT_TRUE(Recording::stop(std::move(*by_name)).ok());

  auto wrong_case = Recording::start("Default", false);
  ASSERT_FALSE(wrong_case.ok());
  EXPECT_EQ(wrong_case.error(), "mikrofon nenalezen: Default");
}

}  // namespace
}  // namespace halvoro::audio
