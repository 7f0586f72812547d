// The command surface through dispatch_invoke: names, argument errors, the settings, the
// model commands and the cloud commands, against real files and a loopback server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "command_harness.hpp"
#include "transcribe/transcribe.hpp"

namespace halvoro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::CommandHarness;
using testing::Connection;
using testing::http_reply;
using testing::keyed_config;
using testing::outcome;
using testing::read_file;
using testing::RecordedRequest;

// Drives each command by name through the harness's invoke and through dispatch_invoke, and checks
// the exact reply text. It also checks the side effects the harness can observe: requests reaching
// the loopback server, the settings file on disk, the Config held in the AppState, and the overlay
// actions. Each test builds its own CommandHarness, mostly seeded with keyed_config. Where a
// command goes to the network, the test first sets the server's answer with serve_reply or serve.
// Number formatting in RecordingStatus is checked against fixed cases and against random float bit
// patterns read back with strtof.
std::string invalid(const std::string& key, const std::string& command, const std::string& reason) {
  return "error invalid args `" + key + "` for command `" + command + "`: " + reason;
}
// Builds the reply for an absent key by wrapping a reason that repeats both names in the
// invalid-args format. For example, missing("id", "download_model") ends in "command
// download_model missing required key id".
std::string missing(const std::string& key, const std::string& command) {
  return invalid(key, command, "command " + command + " missing required key " + key);
}

// One row of the argument table: the command name, the argument object passed unchanged, and the
// whole reply text that outcome must give.
struct ArgCase {
  std::string command;
  json args;
  std::string expected;
};

TEST(CommandArguments, AnAbsentOrMistypedArgumentStopsTheCallBeforeItsBody) {
  // Covers absence, null, each other JSON type and a key differing only by case, for every command
  // that takes arguments. The type words inside the reasons (integer 7, sequence, floating point
  // 2.5, boolean true) are compared exactly.
  const std::vector<ArgCase> cases = {
      {"download_model", json::object(), missing("id", "download_model")},
      {"download_model", {{"id", nullptr}}, invalid("id", "download_model", "invalid type: null, expected a string")},
      {"download_model", {{"id", 7}}, invalid("id", "download_model", "invalid type: integer 7, expected a string")},
      {"download_model", {{"ID", "tiny"}}, missing("id", "download_model")},
      {"compose_text", json::object(), missing("raw", "compose_text")},
      {"compose_text", {{"raw", "a"}}, missing("system", "compose_text")},
      // `mode` is required although the body never reads it.
      {"compose_text", {{"raw", "a"}, {"system", "b"}}, missing("mode", "compose_text")},
      {"compose_text", {{"raw", "a"}, {"system", "b"}, {"mode", nullptr}},
       invalid("mode", "compose_text", "invalid type: null, expected a string")},
      // Read in the table's order: the first bad one is reported.
      {"compose_text", {{"mode", 1}, {"system", nullptr}, {"raw", true}},
       invalid("raw", "compose_text", "invalid type: boolean true, expected a string")},
      {"inject_text", json::object(), missing("text", "inject_text")},
      {"inject_text", {{"text", nullptr}}, invalid("text", "inject_text", "invalid type: null, expected a string")},
      {"inject_text", {{"text", json::array({"a"})}},
       invalid("text", "inject_text", "invalid type: sequence, expected a string")},
      {"speak", json::object(), missing("text", "speak")},
      {"speak", {{"text", nullptr}}, invalid("text", "speak", "invalid type: null, expected a string")},
      {"speak", {{"text", 2.5}}, invalid("text", "speak", "invalid type: floating point 2.5, expected a string")},
      {"set_config", json::object(), missing("new", "set_config")},
      {"set_config", {{"new", nullptr}}, invalid("new", "set_config", "invalid type: null, expected struct Config")},
      {"set_config", {{"new", 7}}, invalid("new", "set_config", "invalid type: integer 7, expected struct Config")},
      {"set_config", {{"new", {{"hotkey", nullptr}}}},
       invalid("new", "set_config", "invalid type: null, expected a string")},
  };

  // Seeding keys and a ready 200 reply means any body that did run would succeed and leave a
  // trace, which the checks after the loop rely on.
  CommandHarness h(keyed_config());
  h.serve_reply(http_reply(200, "OK", R"({"text":"x"})"));
  for (const ArgCase& c : cases) {
    // SCOPED_TRACE tags each failure with the command and its serialized arguments, since every
    // case shares one assertion.
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(outcome(h.invoke(c.command, c.args)), c.expected);
  }
  // No body ran: nothing was sent, saved, changed or shown.
  EXPECT_EQ(h.requests(), 0);
  // Any set_config body that ran would have written this file, so its absence shows none did.
  EXPECT_FALSE(fs::exists(h.config_file()));
  EXPECT_EQ(get_config(h.state()), keyed_config());
  EXPECT_TRUE(h.actions().empty());

  // A whole invoke without arguments is the same as an empty object.
  EXPECT_EQ(outcome(h.invoke_message(R"({"cmd":"speak"})")), missing("text", "speak"));
}

// Near misses by case, by separator, by surrounding white space, by a trailing newline, and the
// empty name all fall through to the not-found reply.
TEST(CommandNames, OnlyTheExactNamesAreHandled) {
  CommandHarness h;
  for (const char* name : {"Get_config", "GET_CONFIG", "start_Dictation", "poll_recording ", " speak",
                           "getconfig", "get-config", "list_mics\n", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(h.invoke(name)), "error Command " + std::string(name) + " not found");

    // Called directly, dispatch_invoke returns false for an unknown name and leaves the Reply
    // unanswered, so the not-found text comes from the invoke path around it.
    shell::Reply direct;
    EXPECT_FALSE(dispatch_invoke(h.app(), name, json::object(), direct));
    EXPECT_FALSE(direct.answered());
  }
  // The defaults being intact shows no near-miss name reached a command that changes settings.
  EXPECT_EQ(get_config(h.state()), Config::defaults());
}

TEST(Settings, GetConfigIsTheCompactRecordAndIgnoresArguments) {
  Config initial = keyed_config();
  initial.dictionary = "a => b\n\"c\"";
  CommandHarness h(initial);
  // Extra keys in the arguments are ignored. The dictionary holds a newline and quotes, so
  // escaping in the compact form is part of the comparison.
  EXPECT_EQ(outcome(h.invoke("get_config", {{"new", 1}, {"state", "x"}})), "ok " + initial.to_json());
}

TEST(Settings, SetConfigSavesTheRecordAndTheLaterCallWins) {
  CommandHarness h(keyed_config());
  // Keys left out take their defaults, not the current values.
  EXPECT_EQ(outcome(h.invoke("set_config", {{"new", {{"hotkey", "Ctrl+K"}, {"mic_device", "USB"}}}})), "ok null");
  // first starts from a default-constructed Config, so the API keys from keyed_config are expected
  // to be gone after the partial record is saved.
  Config first;
  first.hotkey = "Ctrl+K";
  first.mic_device = "USB";
  EXPECT_EQ(outcome(h.invoke("get_config")), "ok " + first.to_json());
  // The file on disk holds the pretty form, while get_config replies the compact form of the same
  // record.
  EXPECT_EQ(read_file(h.config_file()), first.to_pretty_json());

  Config second = keyed_config();
  second.mode = "email";
  second.auto_stop = false;
  second.whisper_model_path = "/m/ggml-base.bin";
  // Feeding back a whole to_json record, then reparsing the saved file with from_json_text, checks
  // that every changed field survives a save and a load.
  EXPECT_EQ(outcome(h.invoke("set_config", {{"new", json::parse(second.to_json())}})), "ok null");
  EXPECT_EQ(get_config(h.state()), second);
  EXPECT_EQ(read_file(h.config_file()), second.to_pretty_json());
  auto reread = Config::from_json_text(read_file(h.config_file()));
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(*reread, second);

  // The positional form is a record too.
  EXPECT_EQ(outcome(h.invoke("set_config", {{"new", json::array({"Alt+X", "cloud"})}})), "ok null");
  // Only provider is checked here; the array's second element is read into it.
  EXPECT_EQ(get_config(h.state()).provider, "cloud");
}

// A folder where the settings file belongs makes every save fail, with this error.
void block_saves(const CommandHarness& h) { fs::create_directories(h.config_file()); }
// The expected error: the settings path followed by the fixed suffix the save reports when that
// path is not a regular file.
std::string blocked_save_error(const CommandHarness& h) { return h.config_file().string() + " není obyčejný soubor"; }

TEST(Settings, AFailedSaveRepliesTheErrorAndKeepsTheSettings) {
  const Config before = keyed_config();
  {
    CommandHarness h(before);
    block_saves(h);
    EXPECT_EQ(outcome(h.invoke("set_config", {{"new", {{"hotkey", "Ctrl+K"}}}})), "error " + blocked_save_error(h));
    // The failed save leaves the in-memory record as it was, so get_config still replies the
    // seeded settings.
    EXPECT_EQ(outcome(h.invoke("get_config")), "ok " + before.to_json());
    // The directory that blocked the save is left in place rather than removed.
    EXPECT_TRUE(fs::is_directory(h.config_file()));
  }
  {
    // A link to a pipe: the pipe is not replaced by a file.
    CommandHarness h(before);
    const fs::path pipe = h.config_home() / "pipe";
    // mkfifo with mode 0600 creates a named pipe, and the settings path becomes a symlink to it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directories(h.config_file().parent_path());
    fs::create_symlink(pipe, h.config_file());
    // The error names the pipe, not the link, so the save resolves the link before checking the
    // file type.
    EXPECT_EQ(outcome(h.invoke("set_config", {{"new", {{"hotkey", "Ctrl+K"}}}})),
              "error " + pipe.string() + " není obyčejný soubor");
    EXPECT_EQ(outcome(h.invoke("get_config")), "ok " + before.to_json());
    // symlink_status on the pipe shows it is still a FIFO, not replaced by a regular file.
    EXPECT_EQ(fs::symlink_status(pipe).type(), fs::file_type::fifo);
  }
  // A record whose file the next start could not read is not saved at all.
  CommandHarness h(before);
  // A dictionary of exactly kConfigFileLimit characters is already at the limit, so the JSON with
  // its keys, quotes and other fields must exceed it, and the record is refused.
  const json huge = {{"new", {{"dictionary", std::string(kConfigFileLimit, 'w')}}}};
  EXPECT_EQ(outcome(h.invoke("set_config", huge)), "error soubor nastavení by byl větší než 16 MiB");
  EXPECT_EQ(outcome(h.invoke("get_config")), "ok " + before.to_json());
  // No file exists afterwards, so the size refusal happens before anything is written.
  EXPECT_FALSE(fs::exists(h.config_file()));
}

TEST(Models, ListModelsIsTheCatalogue) {
  CommandHarness h;
  // The reply is the fixed list of model ids, in this order.
  EXPECT_EQ(outcome(h.invoke("list_models")), R"(ok ["tiny","base","small","medium","large-v3"])");
}

// Seeds a cloud provider so the tests can see download_model switch it to local. The server
// answers only the tiny model's path and gives 404 for every other target.
class DownloadModel : public ::testing::Test {
 protected:
  void SetUp() override {
    Config initial = keyed_config();
    initial.provider = "cloud";
    h = std::make_unique<CommandHarness>(initial);
    h->serve([](const RecordedRequest& request, Connection& c) {
      if (request.target == "/ggml-tiny.bin") c.send(http_reply(200, "OK", "model bytes"));
      else c.send(http_reply(404, "Not Found", ""));
    });
  }
  // The model is expected under the settings home, in a models folder, with the same file name as
  // the served URL path.
  std::string model_path() const { return (h->config_home() / "Halvoro" / "models" / "ggml-tiny.bin").string(); }

  // Held by pointer so SetUp can construct the harness from a config built there.
  std::unique_ptr<CommandHarness> h;
};

TEST_F(DownloadModel, RecordsThePathAndTheLocalProviderAndSavesThem) {
  // The reply is the model file's path as a JSON string, and the file holds exactly the served
  // body.
  EXPECT_EQ(outcome(h->invoke("download_model", {{"id", "tiny"}})), "ok " + json(model_path()).dump());
  EXPECT_EQ(read_file(model_path()), "model bytes");
  Config expected = keyed_config();
  expected.whisper_model_path = model_path();
  expected.provider = "local";
  EXPECT_EQ(get_config(h->state()), expected);
  EXPECT_EQ(read_file(h->config_file()), expected.to_pretty_json());
}

TEST_F(DownloadModel, AFailedDownloadChangesNothing) {
  const Config before = get_config(h->state());
  // base is in the catalogue, so it reaches the server and gets 404. Tiny differs only by case and
  // is rejected as unknown without a request, which is why the count below is one.
  EXPECT_EQ(outcome(h->invoke("download_model", {{"id", "base"}})),
            "error stažení modelu selhalo: 404 Not Found");
  EXPECT_EQ(outcome(h->invoke("download_model", {{"id", "Tiny"}})), "error neznámý model: Tiny");
  EXPECT_EQ(h->requests(), 1);
  EXPECT_EQ(get_config(h->state()), before);
  // Neither failure saved the settings file.
  EXPECT_FALSE(fs::exists(h->config_file()));
}

// Unlike set_config, a failed save here still leaves the new model path and local provider in
// memory, while the reply is the save error.
TEST_F(DownloadModel, AFailedSaveRepliesTheErrorYetKeepsTheNewFieldsInMemory) {
  block_saves(*h);
  EXPECT_EQ(outcome(h->invoke("download_model", {{"id", "tiny"}})), "error " + blocked_save_error(*h));
  const Config after = get_config(h->state());
  EXPECT_EQ(after.whisper_model_path, model_path());
  EXPECT_EQ(after.provider, "local");
}

TEST(Compose, RewritesWithTheCurrentKeyAndTheGivenPrompt) {
  CommandHarness h(keyed_config());
  // The reply trims the leading spaces and the trailing newline from the returned message content.
  h.serve_reply(http_reply(200, "OK", R"({"choices":[{"message":{"content":"  Hotový text.\n"}}]})"));
  EXPECT_EQ(outcome(h.invoke("compose_text", {{"raw", "hotovy text"}, {"system", "Oprav."}, {"mode", "?"}})),
            "ok \"Hotový text.\"");
  const auto requests = h.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  const json body = json::parse(requests[0].body);
  // The system prompt goes as the first message and the raw text as the second. The mode argument
  // is not looked for in the body.
  EXPECT_EQ(body["messages"][0]["content"], "Oprav.");
  EXPECT_EQ(body["messages"][1]["content"], "hotovy text");

  // The key is read from the settings of the moment.
  ASSERT_EQ(outcome(h.invoke("set_config", {{"new", json::object()}})), "ok null");
  // The empty record reset the settings to defaults, which hold no key, so the same call now fails
  // with the missing-key error.
  EXPECT_EQ(outcome(h.invoke("compose_text", {{"raw", "a"}, {"system", "b"}, {"mode", "email"}})),
            "error chybí OpenAI klíč");
}

TEST(Speak, RepliesTheServiceBodyInBase64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\x00\xff\xfe\x3e", 4), "AP/+Pg=="}};
  CommandHarness h(keyed_config());
  std::size_t next = 0;
  // Each request is answered with the next case's body, so requests must arrive in the order the
  // loop sends them.
  h.serve([&](const RecordedRequest&, Connection& c) { c.send(http_reply(200, "OK", cases[next++].first)); });
  for (const auto& [body, base64] : cases) {
    SCOPED_TRACE(base64);
    EXPECT_EQ(outcome(h.invoke("speak", {{"text", "Dobrý den"}})), "ok " + json(base64).dump());
  }
  const auto requests = h.server->requests();
  ASSERT_EQ(requests.size(), cases.size());
  // The path ends with the configured voice id, and the text to speak travels in the JSON body.
  EXPECT_EQ(requests[0].target, "/v1/text-to-speech/voice42");
  EXPECT_EQ(json::parse(requests[0].body)["text"], "Dobrý den");
}

TEST(Speak, ServiceErrorsPassThroughUnchanged) {
  CommandHarness h(keyed_config());
  h.serve_reply(http_reply(401, "Unauthorized", "{\"detail\":\"bad key\"}"));
  // synthesize_speech, called directly against the same 401 reply, gives the error text that the
  // command must pass through word for word.
  const auto direct = synthesize_speech("x", keyed_config().elevenlabs_api_key, keyed_config().elevenlabs_voice_id);
  ASSERT_FALSE(direct);
  EXPECT_EQ(outcome(h.invoke("speak", {{"text", "x"}})), "error " + direct.error());
}

TEST(RecordingStatusJson, WritesTheShortestRoundTripNumberInKeyOrder) {
  // The cases fix these rules. Whole values keep a trailing .0. Decimal notation is used from
  // 1.5e-6 up to 16777216.0, and exponent form at 1e-7 and below and at 1e13 and above, with no
  // plus sign or padded exponent. The digits are the fewest that read back as the same float
  // (0.30000001f gives 0.3), and NaN becomes null.
  const std::vector<std::pair<float, std::string>> cases = {
      {0.0f, "0.0"},
      {0.5f, "0.5"},
      {1.0f, "1.0"},
      {0.1f, "0.1"},
      {0.02f, "0.02"},
      {0.30000001f, "0.3"},
      {0.123456789f, "0.12345679"},
      {1e-5f, "0.00001"},
      {1.5e-6f, "0.0000015"},
      {1e-7f, "1e-7"},
      {1.17549435e-38f, "1.1754944e-38"},
      {123.0f, "123.0"},
      {16777216.0f, "16777216.0"},
      {1e13f, "1e13"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [rms, text] : cases) {
    // Fields come out as rms, ended, recording; the second constructor argument is ended, as the
    // last case below shows.
    EXPECT_EQ((RecordingStatus{rms, false, false}.to_json()),
              "{\"rms\":" + text + ",\"ended\":false,\"recording\":false}");
  }
  EXPECT_EQ((RecordingStatus{0.25f, true, true}.to_json()), R"({"rms":0.25,"ended":true,"recording":true})");
  EXPECT_EQ((RecordingStatus{0.0f, true, false}.to_json()), R"({"rms":0.0,"ended":true,"recording":false})");
}

TEST(RecordingStatusJson, EveryLevelReadsBackAsTheSameFloatWithNoDigitToSpare) {
  std::mt19937 random(11);
  std::uniform_int_distribution<std::uint32_t> bits(0, 0x7f7fffff);  // positive finite floats
  for (int i = 0; i < 20000; ++i) {
    const std::uint32_t b = i < 10000 ? bits(random) : 0x3c000000u + bits(random) % 0x03800000u;  // also 0.008..1
    float value;
    std::memcpy(&value, &b, sizeof value);
    const std::string out = RecordingStatus{value, false, false}.to_json();
    // The number starts at offset 7, just past the seven characters of {"rms":, and runs to the
    // first comma.
    const std::string number = out.substr(7, out.find(',') - 7);
    // json::accept makes sure the text is a valid JSON number, not only something strtof can
    // parse.
    ASSERT_TRUE(json::accept(number)) << number;
    // strtof reading back the exact same float shows the text round-trips.
    ASSERT_EQ(std::strtof(number.c_str(), nullptr), value) << number;
    // As many significant digits as the shortest form has, none more.
    char shortest[32];
    // to_chars with a format but no precision gives the shortest form that round-trips, and that
    // sets the digit count to match.
    const auto end = std::to_chars(shortest, shortest + sizeof shortest, value, std::chars_format::scientific).ptr;
    const std::string sci(shortest, end);
    // Counts significant digits. It drops the exponent, keeps only the digits, and trims zeros at
    // both ends. For example, 0.0000015 and 1.5e-06 both count 2, and 16777216.0 and 1.6777216e+07
    // both count 8.
    const auto count_digits = [](std::string_view s) {
      s = s.substr(0, s.find('e'));
      std::string d;
      for (const char c : s) {
        if (c >= '0' && c <= '9') d += c;
      }
      const auto first = d.find_first_not_of('0');
      const auto last = d.find_last_not_of('0');
      return first == std::string::npos ? std::size_t{0} : last - first + 1;
    };
    ASSERT_EQ(count_digits(number), count_digits(sci)) << number << " vs " << sci;
  }
}

}  // namespace
}  // namespace halvoro
