/*
 * Drives Recording::start and Recording::stop against a scripted host to check several things:
 * which device is chosen by name, how unsupported sample formats are refused, what happens when
 * the host or the capture thread fails, the WAV that comes out, and how stream errors are
 * reported. Each case builds a ScriptedHostSpec and may edit it. It hands the host a ScriptLog
 * that the test also keeps, so it can see which device streams were built and that none is still
 * live after stop or a failed start. AutoStop is checked twice: as a rule fed (time, level) pairs,
 * and as the monitoring loop on a live scripted stream that ends the recording by itself.
 */
#include "audio/recording.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "scripted_host.hpp"
#include "support/wait.hpp"
#include "support/wav_samples.hpp"

namespace halvoro::audio {
namespace {

using namespace std::chrono_literals;
using testing::Chunk;
using testing::device;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ScriptedHostSpec;
using testing::ScriptLog;
using halvoro::testing::wait_until;
using halvoro::testing::wav_samples;

// The lock is needed because the scripted stream's feeder thread appends to samples while the test
// polls the count.
std::size_t sample_count(const Recording& recording) {
  std::lock_guard lock(recording.samples->lock);
  return recording.samples->samples.size();
}

// Devices in the library's order: one whose name cannot be read, two with one name, one
// without configurations; the default is the first "USB Mic".
ScriptedHostSpec studio() {
  ScriptedHostSpec setup_desc;
  setup_desc.devices.push_back(device("a", "Built-in Microphone"));
  setup_desc.devices.push_back(device("e", std::nullopt));
  setup_desc.devices.push_back(device("b", "USB Mic"));
  setup_desc.devices.push_back(device("c", "USB Mic"));
  // Clearing supported leaves "Line In" with no configurations, but its default_config stays the
  // one device() set.
  auto bare = device("d", "Line In");
  bare.supported.clear();
  setup_desc.devices.push_back(bare);
  // Index 2 is "b". Cases that edit devices[2] are editing the default device, so this order must
  // not change.
  setup_desc.default_index = 2;
  return setup_desc;
}

// One device-choice scenario. edit may change the studio spec, and mic is the name asked for (none
// means the default). When opened is none, error is the exact text start must return.
struct ChoiceCase {
  std::string name;
  std::function<void(ScriptedHostSpec&)> edit;
  std::optional<std::string> mic;
  std::optional<std::string> opened;  // label of the device used, or none
  std::string error;
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class DeviceChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(DeviceChoice, UsesTheRightDeviceOrSaysWhyNot) {
  const ChoiceCase& c = GetParam();
  ScriptedHostSpec setup_desc = studio();
  // edit is nullptr in most cases, so it is only called when set.
  if (c.edit) c.edit(setup_desc);
  auto log = std::make_shared<ScriptLog>();
  auto recording = Recording::start(c.mic, false, testing::scripted_host(setup_desc, log));
  // A device was expected, so the recording must stop cleanly, and exactly one stream, of that
  // label, must have been built.
  if (c.opened) {
    ASSERT_TRUE(recording.ok()) << recording.error();
    EXPECT_TRUE(Recording::stop(std::move(*recording)).ok());
    EXPECT_THAT(log->opened, ElementsAre(*c.opened));
  } else {
    // No device was expected, so start must fail before build_input_stream is ever reached and
    // opened stays empty.
    ASSERT_FALSE(recording.ok());
    EXPECT_EQ(recording.error(), c.error);
    EXPECT_THAT(log->opened, IsEmpty());
  }
  // Holds in both branches: ScriptedStream counts itself up on construction and down on
  // destruction, so 0 means every built stream was destroyed.
  EXPECT_EQ(log->live_streams, 0);
}

// The error keeps the name exactly as asked, so " USB Mic" prints two spaces after the colon. In
// DefaultIsNotCheckedForConfigurations, index 4 ("d") has an empty supported list but still opens,
// because it is taken as the default and its default_config remains {1, 16000, F32}.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceChoice,
    ::testing::Values(
        ChoiceCase{"NoneMeansTheDefault", nullptr, std::nullopt, "b", ""},
        ChoiceCase{"ExactName", nullptr, "Built-in Microphone", "a", ""},
        ChoiceCase{"FirstOfTwoWithOneName", nullptr, "USB Mic", "b", ""},
        ChoiceCase{"LetterCaseCounts", nullptr, "usb mic", std::nullopt, "mikrofon nenalezen: usb mic"},
        ChoiceCase{"TrailingBlankCounts", nullptr, "USB Mic ", std::nullopt, "mikrofon nenalezen: USB Mic "},
        ChoiceCase{"LeadingBlankCounts", nullptr, " USB Mic", std::nullopt, "mikrofon nenalezen:  USB Mic"},
        ChoiceCase{"DeviceWithoutConfigurationsIsNotFound", nullptr, "Line In", std::nullopt,
                   "mikrofon nenalezen: Line In"},
        ChoiceCase{"DefaultIsNotCheckedForConfigurations", [](auto& s) { s.default_index = 4; }, std::nullopt,
                   "d", ""},
        ChoiceCase{"NoDefaultDevice", [](auto& s) { s.default_index.reset(); }, std::nullopt, std::nullopt,
                   "žádný výchozí mikrofon"},
        ChoiceCase{"ListingFails", [](auto& s) { s.list_error = "listing broke"; }, "USB Mic", std::nullopt,
                   "listing broke"},
        ChoiceCase{"DefaultConfigurationFails",
                   [](auto& s) { s.devices[2].default_config_error = "config broke"; }, std::nullopt,
                   std::nullopt, "config broke"},
        ChoiceCase{"BuildFails", [](auto& s) { s.devices[2].build_error = "build broke"; }, std::nullopt,
                   std::nullopt, "build broke"}),
    [](const auto& info) { return info.param.name; });

// play_error fails only after build_input_stream, so "b" is in opened. live_streams must still
// return to 0, which requires the unplayed stream to be destroyed before start returns.
TEST(DeviceChoiceFailure, AStreamThatDoesNotPlayIsReleased) {
  ScriptedHostSpec setup_desc = studio();
  setup_desc.devices[2].play_error = "play broke";
  auto log = std::make_shared<ScriptLog>();
  auto recording = Recording::start(std::nullopt, false, testing::scripted_host(setup_desc, log));
  ASSERT_FALSE(recording.ok());
  EXPECT_EQ(recording.error(), "play broke");
  EXPECT_THAT(log->opened, ElementsAre("b"));
  EXPECT_EQ(log->live_streams, 0);
}

// Formats that start must refuse by name. I16 and F32, the formats the stream tests feed, are not
// among them.
class UnsupportedFormat : public ::testing::TestWithParam<std::pair<SampleFormat, std::string>> {};

TEST_P(UnsupportedFormat, IsRefusedByName) {
  const auto& [format, name] = GetParam();
  ScriptedHostSpec setup_desc;
  // Two channels at 48000 Hz in the format under test. The refusal must come before any stream is
  // built.
  setup_desc.devices.push_back(device("x", "Mic", {2, 48000, format}));
  setup_desc.default_index = 0;
  auto log = std::make_shared<ScriptLog>();
  auto recording = Recording::start(std::nullopt, false, testing::scripted_host(setup_desc, log));
  ASSERT_FALSE(recording.ok());
  EXPECT_EQ(recording.error(), "nepodporovaný formát vstupu: " + name);
  EXPECT_THAT(log->opened, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Formats, UnsupportedFormat,
                         ::testing::Values(std::pair{SampleFormat::I8, std::string("I8")},
                                           std::pair{SampleFormat::I24, std::string("I24")},
                                           std::pair{SampleFormat::I32, std::string("I32")},
                                           std::pair{SampleFormat::I64, std::string("I64")},
                                           std::pair{SampleFormat::U8, std::string("U8")},
                                           std::pair{SampleFormat::U16, std::string("U16")},
                                           std::pair{SampleFormat::U24, std::string("U24")},
                                           std::pair{SampleFormat::U32, std::string("U32")},
                                           std::pair{SampleFormat::U64, std::string("U64")},
                                           std::pair{SampleFormat::F64, std::string("F64")}),
                         [](const auto& info) { return info.param.second; });

// default_input_config throws here, inside the capture thread. start must report that the thread
// ended without a result rather than let the exception reach the test.
TEST(RecordingThread, EndingWithoutReportingIsAnError) {
  ScriptedHostSpec setup_desc;
  auto broken = device("x", "Mic");
  broken.throw_in_default_config = true;
  setup_desc.devices.push_back(broken);
  setup_desc.default_index = 0;
  auto recording =
      Recording::start(std::nullopt, false, testing::scripted_host(setup_desc, std::make_shared<ScriptLog>()));
  ASSERT_FALSE(recording.ok());
  EXPECT_EQ(recording.error(), "audio vlákno skončilo neočekávaně");
}

TEST(RecordingThread, HostThatCannotOpenGivesItsText) {
  // A HostFactory that fails outright. Its text must reach the caller unchanged.
  HostFactory no_host = []() -> Result<std::unique_ptr<Host>> { return fail("no audio here"); };
  auto recording = Recording::start(std::nullopt, false, no_host);
  ASSERT_FALSE(recording.ok());
  EXPECT_EQ(recording.error(), "no audio here");
}

TEST(RecordingStop, WithoutThreadIsAnError) {
  // Built by hand with nullopt as the thread, so stop has nothing to join and must refuse.
  Recording recording{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<SampleBuffer>(), std::nullopt};
  const auto wav = Recording::stop(std::move(recording));
  ASSERT_FALSE(wav.ok());
  EXPECT_EQ(wav.error(), "nahrávání neběží");
}

TEST(RecordingStop, AThreadThatThrewIsAJoinFailure) {
  // The spawned function throws instead of returning a Result. stop must turn that into a join
  // failure rather than rethrow it.
  Recording recording{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<SampleBuffer>(), CaptureThread::spawn([]() -> Result<WavBuffer> {
                        throw std::runtime_error("escaped");
                      })};
  const auto wav = Recording::stop(std::move(recording));
  ASSERT_FALSE(wav.ok());
  EXPECT_EQ(wav.error(), "audio join selhal");
}

TEST(RecordingWav, StereoI16AtTheStreamsActualRateBecomesSixteenKilohertzMono) {
  ScriptedHostSpec setup_desc;
  // Asked for 44100 Hz, the device runs at 48000 Hz: the WAV must come from 48000.
  auto mic = device("x", "Mic", {2, 44100, SampleFormat::I16});
  // The stream reports 48000 while 44100 was asked for. Resampling from 44100 would give 48000 ×
  // 16000 / 44100 = 17414 samples instead of 16000.
  mic.actual_rate = 48000;
  std::vector<std::int16_t> frames;
  // 4800 frames per chunk and 10 chunks make 48000 frames. Each frame averages to one mono sample:
  // 0.5 when i % 3 == 0, otherwise 0.
  for (int i = 0; i < 4800; ++i) {
    frames.push_back(16384);
    frames.push_back(i % 3 == 0 ? 16384 : -16384);  // every third frame is 0.5, the others 0
  }
  for (int i = 0; i < 10; ++i) mic.feed.push_back(Chunk{frames});
  setup_desc.devices.push_back(mic);
  setup_desc.default_index = 0;

  auto recording =
      Recording::start(std::nullopt, false, testing::scripted_host(setup_desc, std::make_shared<ScriptLog>()));
  ASSERT_TRUE(recording.ok()) << recording.error();
  // 48000 is all ten chunks, one mono sample per stereo frame.
  ASSERT_TRUE(wait_until([&] { return sample_count(*recording) == 48000; }, 5s));
  const auto wav = Recording::stop(std::move(*recording));
  ASSERT_TRUE(wav.ok()) << wav.error();
  const auto pcm = wav_samples(*wav);
  ASSERT_EQ(pcm.size(), 16000u);
  // 48000 to 16000 takes input 3i for output i, always a frame with i % 3 == 0, whose mean is
  // (16384 + 16384) / 2 / 32768 = 0.5. That 0.5 is expected as 16383 in the file.
  for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], 16383) << i;
}

// The device's feed is empty, so no sample ever arrives: stopping at once gives the bare 44-byte
// header even with auto-stop on.
TEST(RecordingWav, StopRightAfterStartGivesAValidFile) {
  ScriptedHostSpec setup_desc;
  setup_desc.devices.push_back(device("x", "Mic"));
  setup_desc.default_index = 0;
  auto recording =
      Recording::start(std::nullopt, true, testing::scripted_host(setup_desc, std::make_shared<ScriptLog>()));
  ASSERT_TRUE(recording.ok()) << recording.error();
  const auto wav = Recording::stop(std::move(*recording));
  ASSERT_TRUE(wav.ok()) << wav.error();
  ASSERT_EQ(wav->size(), 44u);
}

// 500 identical failures arrive back to back, with no delay between them, so they form one burst
// and one line. The final chunk must still arrive, which shows the errors did not end the
// recording.
TEST(RecordingStreamErrors, ArePrintedOncePerBurstAndTheRecordingGoesOn) {
  ScriptedHostSpec setup_desc;
  auto mic = device("x", "Mic");
  for (int i = 0; i < 500; ++i) mic.feed.push_back(Chunk::failure("device lost"));
  // The default config is mono, so these two floats become two samples, the count waited for
  // below.
  mic.feed.push_back(Chunk{std::vector<float>{0.5f, 0.5f}});
  setup_desc.devices.push_back(mic);
  setup_desc.default_index = 0;
  ::testing::internal::CaptureStderr();
  auto recording =
      Recording::start(std::nullopt, false, testing::scripted_host(setup_desc, std::make_shared<ScriptLog>()));
  ASSERT_TRUE(recording.ok()) << recording.error();
  ASSERT_TRUE(wait_until([&] { return sample_count(*recording) == 2; }, 5s));
  ASSERT_TRUE(Recording::stop(std::move(*recording)).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "audio err: device lost\n");
}

// Covers an empty buffer, which must give 0 rather than a division by zero, and the two sides of
// the 16000-sample window. The 4000 leading 1.0 values would raise the level if they were counted.
TEST(RecordingLevel, EmptyShortAndLongBuffers) {
  Recording recording{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<bool>>(false),
                      std::make_shared<SampleBuffer>(), std::nullopt};
  EXPECT_EQ(recording.level(), 0.0f);
  recording.samples->samples = {0.5f, -0.5f, 0.5f};
  EXPECT_EQ(recording.level(), 0.5f);  // fewer than 16000: all of them
  recording.samples->samples.assign(4000, 1.0f);
  recording.samples->samples.insert(recording.samples->samples.end(), 16000, 0.25f);
  EXPECT_EQ(recording.level(), 0.25f);  // only the last 16000
}

// One level check every 50 ms, as the monitoring loop makes them: (time, level).
struct AutoStopCase {
  std::string name;
  std::vector<std::pair<int, float>> checks;
  int ends_at;  // time of the check that ends the recording; -1: none does
};
void PrintTo(const AutoStopCase& c, std::ostream* os) { *os << c.name; }

class AutoStopRule : public ::testing::TestWithParam<AutoStopCase> {};

// Feeds the checks in order and records the time of the first one that returns true. Later checks
// are never made, as in the live loop, where the recording has ended by then.
TEST_P(AutoStopRule, EndsAtTheFirstCheckWithSilenceOfOnePointTwoSeconds) {
  const AutoStopCase& c = GetParam();
  // Times are offsets from a zero time point, so only the gaps between checks matter to the rule.
  const auto t0 = std::chrono::steady_clock::time_point{};
  AutoStop rule;
  int ended = -1;
  for (const auto& [ms, level] : c.checks) {
    if (rule.check(level, t0 + std::chrono::milliseconds(ms))) {
      ended = ms;
      break;
    }
  }
  EXPECT_EQ(ended, c.ends_at);
}

// Checks every 50 ms from `from` to `to` inclusive, all at `level`.
std::vector<std::pair<int, float>> run(int from, int to, float level) {
  std::vector<std::pair<int, float>> out;
  for (int t = from; t <= to; t += 50) out.emplace_back(t, level);
  return out;
}

// Concatenates the runs in order. Their times must already ascend, as a real loop's would.
std::vector<std::pair<int, float>> join(std::initializer_list<std::vector<std::pair<int, float>>> parts) {
  std::vector<std::pair<int, float>> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, AutoStopRule,
    ::testing::Values(
        // The timer starts at the first silent check (100) and is 1.2 s old at 1300.
        AutoStopCase{"SpeechThenSilence", join({run(0, 50, 0.05f), run(100, 5000, 0.0f)}), 1300},
        AutoStopCase{"SpeechThresholdIsInclusive", join({run(0, 0, 0.02f), run(50, 5000, 0.005f)}), 1250},
        // 0.015 at 600 stops the timer; silence from 650 starts it again from zero.
        AutoStopCase{"LevelBetweenThresholdsRestartsTheTimer",
                     join({run(0, 0, 0.1f), run(50, 550, 0.0f), run(600, 600, 0.015f), run(650, 5000, 0.0f)}),
                     1850},
        AutoStopCase{"SilenceThresholdIsExclusive",
                     join({run(0, 0, 0.1f), run(50, 500, 0.0f), run(550, 550, 0.01f), run(600, 5000, 0.0f)}),
                     1800},
        AutoStopCase{
            "NewSpeechStopsTheTimer",
            join({run(0, 0, 0.1f), run(50, 1000, 0.0f), run(1050, 1050, 0.5f), run(1100, 5000, 0.0f)}), 2300},
        AutoStopCase{"SilenceFromTheStartNeverEnds", run(0, 60000, 0.0f), -1},
        AutoStopCase{"QuietSoundBelowSpeechNeverEnds", join({run(0, 3000, 0.015f), run(3050, 60000, 0.0f)}),
                     -1}),
    [](const auto& info) { return info.param.name; });

// The monitoring loop on a live (scripted) stream: speech, then silence that goes on.
ScriptedHostSpec speech_then_silence() {
  // A mono 16 kHz F32 device. It first sends 4000 samples at 0.1, a quarter second of speech. Then
  // it sends 160 silent samples every 10 ms, which is real time at 16 kHz, until the stream is
  // released.
  ScriptedHostSpec setup_desc;
  auto mic = device("x", "Mic", {1, 16000, SampleFormat::F32});
  mic.feed.push_back(Chunk{std::vector<float>(4000, 0.1f)});
  mic.feed.push_back(Chunk{std::vector<float>(160, 0.0f)});
  mic.repeat_last = true;
  setup_desc.devices.push_back(mic);
  setup_desc.default_index = 0;
  return setup_desc;
}

// Nothing calls stop before ended is set, so the monitoring loop must have ended the recording on
// its own, no sooner than kSilenceTime after start.
TEST(AutoStopLoop, SpeechThenSilenceEndsTheRecordingByItself) {
  const auto started = std::chrono::steady_clock::now();
  auto recording = Recording::start(
      std::nullopt, true, testing::scripted_host(speech_then_silence(), std::make_shared<ScriptLog>()));
  ASSERT_TRUE(recording.ok()) << recording.error();
  ASSERT_TRUE(wait_until([&] { return recording->ended->load(); }, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kSilenceTime);
  // The stream is released: the level no longer changes.
  const std::size_t count = sample_count(*recording);
  const float level = recording->level();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sample_count(*recording), count);
  EXPECT_EQ(recording->level(), level);
  const auto wav = Recording::stop(std::move(*recording));
  ASSERT_TRUE(wav.ok()) << wav.error();
  // At 16000 Hz no resampling happens, so each buffered sample becomes one 2-byte sample after the
  // 44-byte header.
  EXPECT_EQ(wav->size(), 44u + 2 * count);
}

// The same speech then silence, with auto-stop off. Past kSilenceTime plus margin, ended must
// still be false.
TEST(AutoStopLoop, OffMeansOnlyStopEndsTheRecording) {
  auto recording = Recording::start(
      std::nullopt, false, testing::scripted_host(speech_then_silence(), std::make_shared<ScriptLog>()));
  ASSERT_TRUE(recording.ok()) << recording.error();
  std::this_thread::sleep_for(kSilenceTime + 400ms);
  // Enough silence for the speech to have left the level window.
  ASSERT_TRUE(wait_until([&] { return sample_count(*recording) >= 4000 + kLevelWindow; }, 10s));
  EXPECT_FALSE(recording->ended->load());
  // The level window now holds only the 0.0 chunks, so the level is exactly zero.
  EXPECT_EQ(recording->level(), 0.0f);
  ASSERT_TRUE(Recording::stop(std::move(*recording)).ok());
}

}  // namespace
}  // namespace halvoro::audio
