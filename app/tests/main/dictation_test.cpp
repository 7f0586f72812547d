// The recording commands on the test microphone (real RtAudio over ALSA), with the
// transcription served from loopback and the overlay on the stand-in backend.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "command_harness.hpp"
#include "support/wait.hpp"
#include "testmic.hpp"

namespace halvoro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CommandHarness;
using testing::Connection;
using testing::http_reply;
using testing::keyed_config;
using testing::outcome;
using testing::RecordedRequest;
using testing::wait_until;
using testmic::raw_bytes;
using testmic::TestMic;

// Runs start_dictation, poll_recording and stop_dictation against a TestMic that plays a 440 Hz
// tone followed by silence, with the loopback server answering every transcription with the same
// padded text. Each Dictation test owns its microphone and a harness seeded with keyed_config.
// SetUp installs the server handler, and set_config pushes a whole Config through the command so
// that microphone choices take effect. Progress is watched by polling: rms rises while the tone
// plays, and ended turns true once the capture stops by itself. capture_of tells, by the address
// of the sample buffer, whether a start made a new recording. AutoStop shortens the tone so the
// recording ends by itself within the wait.
constexpr unsigned kRate = 48000;

// A 440 Hz tone at half scale; the microphone plays silence after it.
std::vector<std::int16_t> tone(double seconds) {
  // The sample count is rate times seconds, truncated, so the default 0.4 s gives 19200 samples.
  std::vector<std::int16_t> out(static_cast<std::size_t>(kRate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::int16_t>(std::lround(16383.0 * std::sin(2 * std::numbers::pi * 440.0 * i / kRate)));
  return out;
}

// On a failed reply it records the failure and returns a null json, so callers that index the
// result see null instead of a parse exception.
json poll(CommandHarness& h) {
  const shell::Reply reply = h.invoke("poll_recording");
  EXPECT_TRUE(reply.ok()) << reply.text();
  return reply.ok() ? json::parse(reply.text()) : json();
}

// The sample buffer of the stored recording, which tells one capture from another.
const void* capture_of(AppState& state) {
  // The pointer is only compared for identity and never dereferenced. nullptr means no recording
  // is stored.
  return state.current_recording.with(
      [](std::optional<audio::Recording>& current) -> const void* { return current ? current->samples.get() : nullptr; });
}

class Dictation : public ::testing::Test {
 protected:
  // The tone is fed as raw S16_LE mono bytes at kRate. Derived fixtures pass a shorter length.
  explicit Dictation(double speech_seconds = 0.4) : mic_(raw_bytes(tone(speech_seconds)), "S16_LE", kRate, 1) {}

  void SetUp() override {
    h_.serve([](const RecordedRequest&, Connection& c) {
      // The padded text with its newline lets the tests see stop_dictation trim the transcript.
      c.send(http_reply(200, "OK", R"({"text":"  Ahoj světe \n"})"));
    });
  }

  void set_config(const Config& config) {
    ASSERT_EQ(outcome(h_.invoke("set_config", {{"new", json::parse(config.to_json())}})), "ok null");
  }

  // Declared before h_, so the microphone exists before the harness is built and is torn down
  // after it.
  TestMic mic_;
  CommandHarness h_{keyed_config()};
};

TEST_F(Dictation, WithoutARecordingPollIsAllOffAndStopOnlyHidesTheOverlay) {
  // With nothing recorded, stop still hides the overlay before replying the error, as the single
  // action shows.
  EXPECT_EQ(outcome(h_.invoke("poll_recording")), R"(ok {"rms":0.0,"ended":false,"recording":false})");
  EXPECT_EQ(outcome(h_.invoke("stop_dictation")), "error nic se nenahrává");
  EXPECT_EQ(h_.actions(), std::vector<std::string>{"hide overlay"});
  EXPECT_EQ(h_.requests(), 0);
}

TEST_F(Dictation, StartPollStopGivesTheTranscriptOfTheRecording) {
  EXPECT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  EXPECT_EQ(h_.actions(), std::vector<std::string>{"show overlay"});
  const void* capture = capture_of(h_.state());
  ASSERT_NE(capture, nullptr);

  json status;
  // Polls until the level passes 0.2, which shows the tone is being captured, or until 10 s have
  // passed.
  ASSERT_TRUE(wait_until([&] {
    status = poll(h_);
    return status["rms"].get<double>() > 0.2;
  }, 10s)) << status;
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["ended"], false);

  // A second start while recording: no second capture, the overlay not shown again.
  EXPECT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  EXPECT_EQ(capture_of(h_.state()), capture);
  EXPECT_EQ(h_.actions(), std::vector<std::string>{"show overlay"});

  EXPECT_EQ(outcome(h_.invoke("stop_dictation")), "ok \"Ahoj světe\"");
  EXPECT_EQ(h_.actions(), (std::vector<std::string>{"show overlay", "hide overlay"}));
  const auto requests = h_.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  // The form carries the recording as a 16 kHz WAV file.
  const std::string& body = requests[0].body;
  // The body is a multipart form, so the WAV is found by its RIFF tag. In the RIFF WAVE header,
  // WAVE sits 8 bytes after that tag and the sample-rate field 24 bytes after it.
  const std::size_t riff = body.find("RIFF");
  ASSERT_NE(riff, std::string::npos);
  EXPECT_EQ(body.compare(riff + 8, 4, "WAVE"), 0);
  EXPECT_NE(body.find("filename=\"audio.wav\""), std::string::npos);
  const std::string rate = body.substr(riff + 24, 4);
  EXPECT_EQ(rate, std::string("\x80\x3e\x00\x00", 4));

  // Stop clears the stored recording: poll is all off again and a second stop errors.
  EXPECT_EQ(outcome(h_.invoke("poll_recording")), R"(ok {"rms":0.0,"ended":false,"recording":false})");
  EXPECT_EQ(outcome(h_.invoke("stop_dictation")), "error nic se nenahrává");
}

TEST_F(Dictation, AFailedTranscriptionStillEndsTheRecording) {
  h_.serve_reply(http_reply(500, "Internal Server Error", "{}"));
  ASSERT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  // The error carries the server's status and reason, and the recording is cleared even though
  // transcription failed.
  EXPECT_EQ(outcome(h_.invoke("stop_dictation")), "error OpenAI transcribe 500 Internal Server Error");
  EXPECT_EQ(poll(h_)["recording"], false);
}

TEST_F(Dictation, ABlankMicrophoneMeansTheDefaultAndANameIsTakenAsItStands) {
  struct MicCase {
    std::string mic_device;
    std::string expected_start;
  };
  // A value made only of white space, ASCII or Unicode, selects the default device. Any other
  // value, even default with one extra space, is matched exactly and fails when no device has that
  // name.
  const std::vector<MicCase> cases = {
      {"   ", "ok null"},
      {"\t\n", "ok null"},
      {"\u00a0\u2003\u3000", "ok null"},  // Unicode white space only
      {"default", "ok null"},
      {" default", "error mikrofon nenalezen:  default"},
      {"default ", "error mikrofon nenalezen: default "},
  };
  for (const MicCase& c : cases) {
    SCOPED_TRACE("mic_device \"" + c.mic_device + "\"");
    Config config = keyed_config();
    config.mic_device = c.mic_device;
    set_config(config);
    // Actions pile up across the loop, so counting them before each start isolates this case's
    // effect.
    const std::size_t shown_before = h_.actions().size();
    EXPECT_EQ(outcome(h_.invoke("start_dictation")), c.expected_start);
    if (c.expected_start == "ok null") {
      EXPECT_EQ(h_.actions().size(), shown_before + 1);
      EXPECT_EQ(outcome(h_.invoke("stop_dictation")), "ok \"Ahoj světe\"");
    } else {
      // Nothing stored, the overlay not shown.
      EXPECT_EQ(h_.actions().size(), shown_before);
      EXPECT_EQ(poll(h_)["recording"], false);
    }
  }
}

TEST_F(Dictation, DiscardStopsTheRecordingWithNothingSent) {
  ASSERT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  // discard_recording returns true when it removed a recording and false when there was none. It
  // hides the overlay and sends nothing to the server.
  EXPECT_TRUE(discard_recording(h_.app(), h_.state()));
  EXPECT_EQ(capture_of(h_.state()), nullptr);
  EXPECT_EQ(h_.actions(), (std::vector<std::string>{"show overlay", "hide overlay"}));
  EXPECT_EQ(h_.requests(), 0);
  EXPECT_FALSE(discard_recording(h_.app(), h_.state()));

  // The reloaded page's next press records anew and transcribes that.
  EXPECT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  EXPECT_EQ(poll(h_)["recording"], true);
  EXPECT_EQ(outcome(h_.invoke("stop_dictation")), "ok \"Ahoj světe\"");
  EXPECT_EQ(h_.requests(), 1);
}

class AutoStop : public Dictation {
 protected:
  // A 0.3 s tone leaves the rest of the capture silent, so the recording ends by itself.
  AutoStop() : Dictation(0.3) {}
};

TEST_F(AutoStop, TheEndedRecordingStaysUntilStopAndAStartDoesNothing) {
  ASSERT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  const void* capture = capture_of(h_.state());
  json status;
  ASSERT_TRUE(wait_until([&] { return (status = poll(h_))["ended"] == true; }, 15s)) << "never ended by itself";
  EXPECT_EQ(status["recording"], true);

  // The stream is gone: the level stays where it was.
  std::this_thread::sleep_for(200ms);
  const std::string first = h_.invoke("poll_recording").text();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h_.invoke("poll_recording").text(), first);
  EXPECT_EQ(json::parse(first)["recording"], true);

  // A start while an ended recording is still stored replies ok but keeps the same capture and
  // shows no overlay.
  EXPECT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  EXPECT_EQ(capture_of(h_.state()), capture);
  EXPECT_EQ(h_.actions(), std::vector<std::string>{"show overlay"});

  EXPECT_EQ(outcome(h_.invoke("stop_dictation")), "ok \"Ahoj světe\"");
  EXPECT_EQ(poll(h_)["recording"], false);
}

TEST_F(AutoStop, ARecordingThatEndedByItselfIsDiscardedAndTheNextStartRecordsAnew) {
  ASSERT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  ASSERT_TRUE(wait_until([&] { return poll(h_)["ended"] == true; }, 15s)) << "never ended by itself";
  // Discarding the ended recording clears it, so the next start is free to capture again.
  EXPECT_TRUE(discard_recording(h_.app(), h_.state()));
  EXPECT_EQ(poll(h_)["recording"], false);

  // Kept, the ended recording would make this start a no-op and the next stop paste it.
  EXPECT_EQ(outcome(h_.invoke("start_dictation")), "ok null");
  const json status = poll(h_);
  EXPECT_EQ(status["recording"], true);
  EXPECT_EQ(status["ended"], false);
  // Nothing was transcribed: neither the discard nor the new start sent a request.
  EXPECT_EQ(h_.requests(), 0);
}

TEST(Microphones, TheTestMicrophoneIsListed) {
  TestMic mic(raw_bytes(tone(0.1)), "S16_LE", kRate, 1);
  CommandHarness h;
  // With the TestMic present, its device is the only one listed, under the name default.
  EXPECT_EQ(outcome(h.invoke("list_mics")), R"(ok ["default"])");
}

TEST(Microphones, WithoutCaptureDevicesTheListIsEmptyAndStartFails) {
  CommandHarness h;
  const testing::TempDir alsa;
  const auto config = alsa.path() / "asound.conf";
  // An ALSA configuration holding only a comment defines no devices. The Pulse and JACK variables
  // point those back ends at servers that do not exist, so they supply none either.
  std::ofstream(config) << "# no devices\n";
  h.env.set("ALSA_CONFIG_PATH", config.string());
  h.env.set("PULSE_SERVER", "unix:/nonexistent/halvoro-no-mic");
  h.env.set("JACK_NO_START_SERVER", "1");
  h.env.set("JACK_DEFAULT_SERVER", "halvoro-no-mic");

  ::testing::internal::CaptureStderr();  // ALSA's own complaints about the empty configuration
  EXPECT_EQ(outcome(h.invoke("list_mics")), "ok []");
  const shell::Reply start = h.invoke("start_dictation");
  ::testing::internal::GetCapturedStderr();
  // The start error's wording is not compared, only that some text is present. No overlay is shown
  // and poll stays all off.
  EXPECT_FALSE(start.ok());
  EXPECT_FALSE(start.text().empty());
  EXPECT_TRUE(h.actions().empty());
  EXPECT_EQ(outcome(h.invoke("poll_recording")), R"(ok {"rms":0.0,"ended":false,"recording":false})");
}

}  // namespace
}  // namespace halvoro
