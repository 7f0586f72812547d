/*
 * Tests Config from JSON text, from parsed nlohmann values, from the positional array form and
 * from command arguments, and its compact and pretty writers. read_cases is one table run against
 * from_json_text; where value_form_agrees holds, the same outcome is demanded from from_json_value
 * on json::parse of the same text. The ConfigFile fixture points XDG_CONFIG_HOME at a fresh
 * temporary folder and puts the environment back afterwards. It covers config_path, save_config
 * and load_config, including size limits, links and special files. load_config runs under
 * in_child, so a read that blocks ends as a failed test and not a hung one.
 */
#include "settings/config.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvoro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::string_literals;

// Starts from the defaults and applies only the given change, so each expected Config names just
// the fields a case alters.
Config with(const std::function<void(Config&)>& change) {
  Config c = Config::defaults();
  change(c);
  return c;
}

// Gives levels opening brackets followed by as many closing ones, e.g. nested(3) is "[[[]]]".
// Wrapped in {"x":...}, the object adds one level, so nested(126) is 127 levels in all.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

struct ReadCase {
  const char* name;
  std::string text;
  // The expected Config when reading succeeds; an empty optional means the reading must fail.
  std::optional<Config> want;     // none: the reading fails
  // An empty string means only "some non-empty error" is checked, for messages that come from the
  // JSON parser and are not pinned down here.
  const char* error = "";         // the exact error text, when it is ours
  // False for texts that json::parse would reject or would read differently, such as duplicate
  // keys kept only once. For those, the value-form comparison is skipped.
  bool value_form_agrees = true;  // the same outcome from the parsed value
};

std::vector<ReadCase> read_cases() {
  const Config d = Config::defaults();
  // Cases are grouped as follows: objects read by field name, with unknown keys skipped; wrong
  // value types; top-level values that are neither object nor array; the positional array form;
  // and last, texts whose outcome only the text reader can show. In the array form, elements map
  // to the fields in declaration order, and missing trailing elements keep their defaults. The
  // too-long array with a bad first element shows that element types are checked before the
  // length.
  return {
      {"empty object", "{}", d},
      {"empty array", "[]", d},
      {"whitespace around", " \t\r\n{}\n\r\t ", d},
      {"auto_stop left out", R"({"hotkey":"Ctrl+K"})", with([](Config& c) { c.hotkey = "Ctrl+K"; })},
      {"all fields",
       R"({"hotkey":"a","provider":"b","mode":"c","lang":"d","whisper_model_path":"e",)"
       R"("openai_api_key":"f","elevenlabs_api_key":"g","elevenlabs_voice_id":"h","toggle_mode":true,)"
       R"("dictionary":"i","macros":"j","mic_device":"k","auto_stop":false})",
       Config{"a", "b", "c", "d", "e", "f", "g", "h", true, "i", "j", "k", false}},
      {"model path null", R"({"whisper_model_path":null})", d},
      {"model path text", R"({"whisper_model_path":"/m/ggml-base.bin"})",
       with([](Config& c) { c.whisper_model_path = "/m/ggml-base.bin"; })},
      {"any text is kept", R"({"mode":"nonsense","hotkey":"","mic_device":"  "})", with([](Config& c) {
         // No field's content is validated: an unknown mode, an empty hotkey and a whitespace-only
         // device are all kept as given.
         c.mode = "nonsense";
         c.hotkey = "";
         c.mic_device = "  ";
       })},
      {"escapes decoded", R"({"dictionary":"a\nb\"c\\d\/e\u00e9\ud83d\ude00"})",
       with([](Config& c) { c.dictionary = "a\nb\"c\\d/e\xC3\xA9\xF0\x9F\x98\x80"; })},
      {"escaped key names its field", R"({"hot\u006bey":"X"})", with([](Config& c) { c.hotkey = "X"; })},
      {"key in other letter case is ignored", R"({"Hotkey":"X","AUTO_STOP":1})", d},
      {"ignored nested value between known keys",
       R"({"hotkey":"H","extra":{"a":[[1,2,{"b":null}],[]],"a":"dup"},"auto_stop":false,"n":-1.5e3})",
       with([](Config& c) {
         // The skipped "extra" value may hold any nesting and even a duplicate key of its own.
         // Only a repeat of a known field is an error.
         c.hotkey = "H";
         c.auto_stop = false;
       })},
      {"ignored key given twice", R"({"x":1,"x":2})", d},

      {"null text", R"({"hotkey":null})", {}, "invalid type: null, expected a string"},
      {"integer text", R"({"lang":5})", {}, "invalid type: integer 5, expected a string"},
      {"negative integer", R"({"lang":-7})", {}, "invalid type: integer -7, expected a string"},
      {"float text", R"({"lang":1.5})", {}, "invalid type: floating point 1.5, expected a string"},
      {"boolean text", R"({"macros":true})", {}, "invalid type: boolean true, expected a string"},
      {"map text", R"({"macros":{"a":1}})", {}, "invalid type: map, expected a string"},
      {"sequence text", R"({"macros":[]})", {}, "invalid type: sequence, expected a string"},
      {"string switch", R"({"auto_stop":"yes"})", {}, R"(invalid type: string "yes", expected a boolean)"},
      {"null switch", R"({"toggle_mode":null})", {}, "invalid type: null, expected a boolean"},
      {"integer switch", R"({"toggle_mode":0})", {}, "invalid type: integer 0, expected a boolean"},
      {"number model path", R"({"whisper_model_path":3})", {}, "invalid type: integer 3, expected a string"},
      {"string found, escaped in the message",
       R"({"auto_stop":"a\"b\n"})",
       {},
       R"(invalid type: string "a\"b\n", expected a boolean)"},
      {"bad field after good ones",
       R"({"hotkey":"X","mode":"m","auto_stop":"no"})",
       {},
       R"(invalid type: string "no", expected a boolean)"},

      {"top-level string", R"("x")", {}, R"(invalid type: string "x", expected struct Config)"},
      {"top-level integer", "5", {}, "invalid type: integer 5, expected struct Config"},
      {"top-level null", "null", {}, "invalid type: null, expected struct Config"},
      {"top-level boolean", "false", {}, "invalid type: boolean false, expected struct Config"},

      {"array of three", R"(["Ctrl+1","openai","email"])", with([](Config& c) {
         // The three elements fill the first three fields in declaration order; every other field
         // stays at its default.
         c.hotkey = "Ctrl+1";
         c.provider = "openai";
         c.mode = "email";
       })},
      {"full array", R"(["a","b","c","d",null,"f","g","h",true,"i","j","k",false])",
       Config{"a", "b", "c", "d", std::nullopt, "f", "g", "h", true, "i", "j", "k", false}},
      {"array too long",
       R"(["a","b","c","d",null,"f","g","h",true,"i","j","k",false,1])",
       {},
       "invalid length 14, expected fewer elements in array"},
      {"array element of wrong type", R"(["a",2])", {}, "invalid type: integer 2, expected a string"},
      {"array switch of wrong type",
       R"(["a","b","c","d",null,"f","g","h","yes"])",
       {},
       R"(invalid type: string "yes", expected a boolean)"},
      {"array element nested", R"([[]])", {}, "invalid type: sequence, expected a string"},
      {"array too long with a bad first element",
       R"([1,"b","c","d",null,"f","g","h",true,"i","j","k",false,1])",
       {},
       "invalid type: integer 1, expected a string"},

      // Only the text shows these; a parsed value has lost them or never parses.
      {"duplicate field", R"({"hotkey":"A","hotkey":"B"})", {}, "duplicate field `hotkey`", false},
      {"duplicate switch after other keys",
       R"({"auto_stop":true,"mode":"x","auto_stop":true})",
       {},
       "duplicate field `auto_stop`",
       false},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}, "", false},
      {"text after the value", "{} x", {}, "", false},
      {"second value", "{}{}", {}, "", false},
      {"NUL after the value",
       "{\"hotkey\":\"X\"}\0junk"s,
       {},
       "parse error at line 1, column 15: syntax error while parsing value - invalid literal; "
       "last read: '<U+0000>'; expected end of input",
       false},
      {"NUL after whitespace on a later line",
       "{}\n  \0"s,
       {},
       "parse error at line 2, column 3: syntax error while parsing value - invalid literal; "
       "last read: '<U+0000>'; expected end of input",
       false},
      {"NUL inside a string", "{\"hotkey\":\"X\0\"}"s, {}, "", false},
      {"NUL before the value", "\0{}"s, {}, "", false},
      {"form feed is not whitespace", "\f{}", {}, "", false},
      {"no-break space is not whitespace", "{}\xC2\xA0", {}, "", false},
      {"empty text", "", {}, "", false},
      {"unterminated object", R"({"hotkey":"A")", {}, "", false},
      {"trailing comma", R"({"hotkey":"A",})", {}, "", false},
      {"single quotes", "{'hotkey':'A'}", {}, "", false},
      {"invalid UTF-8 in a field", "{\"hotkey\":\"\xC3\x28\"}", {}, "", false},
      {"invalid UTF-8 in an ignored value", "{\"x\":[\"\xFF\"]}", {}, "", false},
      {"encoded surrogate in UTF-8", "{\"x\":\"\xED\xA0\x80\"}", {}, "", false},
      {"lone surrogate escape", R"({"x":"\ud800"})", {}, "", false},
      {"number overflow", R"({"x":1e999})", {}, "", false},
      {"nesting 127 levels", R"({"x":)" + nested(126) + "}", d, "", false},
      {"nesting 128 levels", R"({"x":)" + nested(127) + "}", {}, "", false},
      {"nesting far past the limit", R"({"x":)" + nested(100000) + "}", {}, "", false},
      {"array nesting 128 levels",
       "[\"a\",\"b\",\"c\",\"d\",null,\"f\",\"g\",\"h\",true,\"i\",\"j\",\"k\",true," + nested(127) + "]",
       {},
       "",
       false},
  };
}

TEST(ConfigReader, TextAndValueForms) {
  for (const auto& c : read_cases()) {
    SCOPED_TRACE(c.name);
    // The text reader is always run. Its result is the reference for the value form below.
    const auto got = Config::from_json_text(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_FALSE(got.error().empty());
      // A non-empty expected error must match exactly; an empty one leaves the parser's wording
      // free.
      if (*c.error) {
        EXPECT_EQ(got.error(), c.error);
      }
    }
    if (!c.value_form_agrees) continue;
    // json::parse throws on malformed text, which is why every case it cannot parse has
    // value_form_agrees set to false.
    const auto from_value = Config::from_json_value(json::parse(c.text));
    // On a mismatch, the message printed is the error of whichever side failed.
    ASSERT_EQ(from_value.ok(), got.ok()) << (from_value.ok() ? got.error() : from_value.error());
    if (got.ok()) {
      EXPECT_EQ(*from_value, *got);
    } else {
      // Both paths must give the same words, so type errors are worded by shared code rather than
      // by each reader.
      EXPECT_EQ(from_value.error(), got.error());
    }
  }
}

TEST(ConfigReader, RecursionLimitMessage) {
  // The same 128 levels that "nesting 128 levels" rejects give exactly this message, not the
  // parser's own text.
  EXPECT_EQ(Config::from_json_text(R"({"x":)" + nested(127) + "}").error(), "recursion limit exceeded");
  // Errors of the JSON parser read without its internal identifier.
  const auto err = Config::from_json_text("{} x").error();
  // "{} x" has no bracket in its own text. Any '[' could only come from a prefix of the library's
  // exception message, while the position text must survive.
  EXPECT_EQ(err.find('['), std::string::npos) << err;
  EXPECT_NE(err.find("line 1"), std::string::npos) << err;
}

TEST(ConfigReader, ArrayFormDirectly) {
  // An empty array gives the defaults, just as an empty object does.
  EXPECT_EQ(*Config::from_json_array(json::array()), Config::defaults());
  EXPECT_EQ(Config::from_json_array(
                json::array({"a", "b", "c", "d", nullptr, "f", "g", "h", true, "i", "j", "k", false, 1, 2}))
                .error(),
            "invalid length 15, expected fewer elements in array");
  // The array reader checks the value's kind itself, with the same struct-level message as the
  // other readers.
  EXPECT_EQ(Config::from_json_array(json::object()).error(), "invalid type: map, expected struct Config");
}

TEST(ConfigReader, InvokeArgument) {
  struct Case {
    json args;
    // nullptr means the argument must read successfully.
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {{{"new", {{"mode", "email"}}}}, nullptr},
      {json::object(),
       "invalid args `new` for command `set_config`: command set_config missing required key new"},
      {{{"New", json::object()}},
       "invalid args `new` for command `set_config`: command set_config missing required key new"},
      {{{"new", 5}},
       "invalid args `new` for command `set_config`: invalid type: integer 5, expected struct Config"},
      {{{"new", nullptr}},
       "invalid args `new` for command `set_config`: invalid type: null, expected struct Config"},
      {{{"new", {{"auto_stop", "x"}}}},
       "invalid args `new` for command `set_config`: invalid type: string \"x\", expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The command name passed in is put into every error's prefix. The argument object must hold
    // the key "new" in exactly that case, and type errors in its value keep their usual wording
    // after the prefix.
    const auto got = Config::from_invoke_arg("set_config", c.args);
    if (!c.error) {
      ASSERT_TRUE(got.ok()) << got.error();
      // Keys the page leaves out go back to their defaults, not to earlier values.
      EXPECT_EQ(*got, with([](Config& x) { x.mode = "email"; }));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(ConfigWriter, DefaultRecordExactBytes) {
  // The default voice id is not spelled out here; only its length of 20 is fixed, and it is
  // spliced into both expected texts.
  const std::string voice = Config::defaults().elevenlabs_voice_id;
  EXPECT_EQ(voice.size(), 20u);
  // The pretty form uses two-space indent and ": " between key and value, has no trailing newline,
  // and writes fields in declaration order. That is the same order the array form and the
  // aggregate initializer use, and a missing model path is written as null.
  EXPECT_EQ(Config::defaults().to_pretty_json(),
            "{\n"
            "  \"hotkey\": \"Alt+M\",\n"
            "  \"provider\": \"local\",\n"
            "  \"mode\": \"compose\",\n"
            "  \"lang\": \"auto\",\n"
            "  \"whisper_model_path\": null,\n"
            "  \"openai_api_key\": \"\",\n"
            "  \"elevenlabs_api_key\": \"\",\n"
            "  \"elevenlabs_voice_id\": \"" +
                voice +
                "\",\n"
                "  \"toggle_mode\": false,\n"
                "  \"dictionary\": \"\",\n"
                "  \"macros\": \"\",\n"
                "  \"mic_device\": \"\",\n"
                "  \"auto_stop\": true\n"
                "}");
  EXPECT_EQ(Config::defaults().to_json(),
            "{\"hotkey\":\"Alt+M\",\"provider\":\"local\",\"mode\":\"compose\",\"lang\":\"auto\","
            "\"whisper_model_path\":null,\"openai_api_key\":\"\",\"elevenlabs_api_key\":\"\","
            "\"elevenlabs_voice_id\":\"" +
                voice +
                "\",\"toggle_mode\":false,\"dictionary\":\"\",\"macros\":\"\",\"mic_device\":\"\","
                "\"auto_stop\":true}");
}

TEST(ConfigWriter, StringEscaping) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"a\nb", R"("a\nb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\x/y", R"("C:\\x/y")"},
      {"\b\t\f\r", R"("\b\t\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"Nastaven\xC3\xAD \xC5\x99", "\"Nastaven\xC3\xAD \xC5\x99\""},
      {"\xF0\x9F\x8E\xA4", "\"\xF0\x9F\x8E\xA4\""},
      // Bytes that are not UTF-8 would make the whole file unreadable at the next start.
      {"a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    // Each text is placed in macros, the field right before mic_device. The compact value can
    // therefore be cut out between the two keys.
    const Config config = with([&](Config& x) { x.macros = c.text; });
    const std::string compact = config.to_json();
    const std::string key = "\"macros\":";
    const auto at = compact.find(key) + key.size();
    // The value is taken from just after "macros": up to ,"mic_device", so the span is exactly the
    // written string with its quotes.
    EXPECT_EQ(compact.substr(at, compact.find(",\"mic_device\"") - at), c.written);
    // The pretty writer must escape the same way, with the key separated by ": " and the line
    // ending in ",\n".
    EXPECT_NE(config.to_pretty_json().find("\"macros\": " + c.written + ",\n"), std::string::npos);
  }
}

TEST(ConfigWriter, BothFormsReadBack) {
  // The values cover a quote, backslashes, a tab, a newline, non-ASCII UTF-8 and an embedded NUL;
  // the std::string(ptr, 3) form keeps the NUL in the size. All of them must survive a write and a
  // read.
  const Config config{"Ctrl+\"Q\"",
                      "openai",
                      "email",
                      "cs",
                      "/home/u/.config/Halvoro/models/ggml-base.bin",
                      "sk-\\key",
                      "el/key",
                      "v\tid",
                      true,
                      "Praha => Pr\xC3\xA1ha\nA => B",
                      std::string("x\0y", 3),
                      "Mikrofon (USB) \xE2\x80\x94 1",
                      false};
  for (const std::string& text : {config.to_json(), config.to_pretty_json()}) {
    const auto back = Config::from_json_text(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, config);
    // Compact and pretty texts must hold the same JSON value, differing only in layout.
    EXPECT_EQ(json::parse(text), json::parse(config.to_json()));
  }
  // clone must give an equal Config.
  EXPECT_EQ(config.clone(), config);
}

class ConfigFile : public ::testing::Test {
 protected:
  // Saves both variables, noting an unset one as nullopt, so TearDown can restore or unset each.
  // Only XDG_CONFIG_HOME is then pointed at the new folder.
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string tmpl = (fs::temp_directory_path() / "config-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why tmpl's own writable buffer is passed; the
    // folder is created with a unique name. A failure here stops the test before root_ is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    // The error_code form keeps TearDown from throwing when a test has already removed or replaced
    // root_.
    fs::remove_all(root_, ec);
  }

  // Binary mode and rdbuf give the exact bytes, so tests can compare the whole file with a
  // writer's output.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the bytes are on disk before
    // the next line runs.
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Sorted so the listing can be compared with a fixed vector whatever the directory order.
    std::sort(names.begin(), names.end());
    return names;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st;
    // Keeps the permission, setuid, setgid and sticky bits. A path that cannot be stat'ed gives 0,
    // which never equals the expected modes.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Runs `body` in a child process bounded by `limit`: its output, or what stopped it. The
// bound only turns a hang (a FIFO read, say) into a failure: reading a 16 MiB record under
// the sanitizers on a busy machine takes seconds.
std::string in_child(const std::function<std::string()>& body, unsigned limit_seconds = 60) {
  // One pipe carries the child's result text to the parent.
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::alarm(limit_seconds);  // a hang ends as SIGALRM
    // Runs in the forked child. The child leaves through _exit, so the parent's gtest state and
    // buffers are neither flushed nor torn down twice.
    const std::string text = body();
    const bool sent = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  // The parent's copy of the write end was closed just above. Without that, read would never see
  // end of file after the child exits.
  std::string text;
  char buffer[4096];
  // Reading to end of file before waitpid keeps a child whose text exceeds the pipe's capacity
  // from blocking forever on its write.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A hang stopped by the alarm appears as "killed by signal" with SIGALRM's number, and other
  // failures as "failed". Either way the comparison with the expected JSON fails with readable
  // text.
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed";
  return text;
}

TEST_F(ConfigFile, PathFromEnvironment) {
  struct Case {
    const char* xdg;  // nullptr: unset
    const char* home;
    const char* want;
  };
  // XDG_CONFIG_HOME is used only when it is absolute; a relative or empty value falls back to
  // HOME/.config. With HOME empty or unset, the path is relative to the current folder.
  const Case cases[] = {
      {"/x/conf", "/home/u", "/x/conf/Halvoro/config.json"},
      {"relative/conf", "/home/u", "/home/u/.config/Halvoro/config.json"},
      {"", "/home/u", "/home/u/.config/Halvoro/config.json"},
      {nullptr, "/home/u", "/home/u/.config/Halvoro/config.json"},
      {nullptr, "", "./Halvoro/config.json"},
      {nullptr, nullptr, "./Halvoro/config.json"},
  };
  for (const auto& c : cases) {
    // The conditional expression is used only to pick between setting and unsetting the variable.
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(config_path(), fs::path(c.want)) << (c.xdg ? c.xdg : "(unset)");
    // config_dir is always the folder that holds config_path.
    EXPECT_EQ(config_dir(), fs::path(c.want).parent_path());
  }
}

TEST_F(ConfigFile, SaveCreatesPrivateFolderAndFileThatReadsBack) {
  const fs::path base = root_ / "deeper";
  ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
  const Config config = with([](Config& c) {
    c.openai_api_key = "sk-secret";
    c.dictionary = "Nastaven\xC3\xAD\n\"x\"";
    // config_dir is called after XDG_CONFIG_HOME was switched to base, so the model path lies
    // under the new folder.
    c.whisper_model_path = (config_dir() / "models" / "ggml-tiny.bin").string();
  });
  ASSERT_TRUE(save_config(config).ok());

  EXPECT_EQ(config_path(), base / "Halvoro" / "config.json");
  EXPECT_EQ(read(config_path()), config.to_pretty_json());
  EXPECT_EQ(mode_of(config_path()), 0600u);
  // Both the app's folder and the base above it did not exist before the save; each is created
  // 0700.
  EXPECT_EQ(mode_of(base / "Halvoro"), 0700u);
  EXPECT_EQ(mode_of(base), 0700u);
  // Only config.json is left, so any temporary file used by the save was removed or renamed.
  EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"config.json"});
  const auto back = Config::from_json_text(read(config_path()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, config);
}

TEST_F(ConfigFile, SaveReplacesWholeFileAndDropsUnknownKeys) {
  fs::create_directories(config_dir());
  // The old file has an unknown key, 4096 trailing spaces and mode 0644. The saved bytes must
  // equal the new record exactly, so none of the old tail may remain.
  write(config_path(), R"({"hotkey":"Ctrl+J","custom":[1,2,3],"lang":"cs"})" + std::string(4096, ' '));
  ::chmod(config_path().c_str(), 0644);
  const auto loaded = Config::from_json_text(read(config_path()));
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(save_config(*loaded).ok());
  const std::string saved = read(config_path());
  EXPECT_EQ(saved, loaded->to_pretty_json());
  EXPECT_EQ(saved.find("custom"), std::string::npos);
  // The mode is set to 0600 even though the file it replaces was 0644.
  EXPECT_EQ(mode_of(config_path()), 0600u);
  EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, FolderThatIsAFileFails) {
  // A regular file takes the place where the app's folder should be.
  write(root_ / "Halvoro", "not a folder");
  const auto s = save_config(Config::defaults());
  ASSERT_FALSE(s.ok());
  // The error is the system's text for the failed call, and the blocking file is left as it was.
  EXPECT_EQ(s.error(), "Not a directory");
  EXPECT_EQ(read(root_ / "Halvoro"), "not a folder");

  // A base folder below a regular file fails too, with the same text from the system.
  ::setenv("XDG_CONFIG_HOME", (root_ / "Halvoro" / "sub").c_str(), 1);
  // The base now lies below that regular file, so creating it fails the same way.
  EXPECT_EQ(save_config(Config::defaults()).error(), "Not a directory");
}

TEST_F(ConfigFile, FailedWriteKeepsPreviousFile) {
  fs::create_directories(config_dir());
  const std::string previous = Config::defaults().to_pretty_json();
  write(config_path(), previous);

  // A file size limit makes the write itself fail, for root as well.
  rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // 64 bytes is below the size of any saved record. The old file was written before the limit was
  // set, so it is not affected.
  small.rlim_cur = 64;
  // Writing past the limit raises SIGXFSZ, whose default action ends the process. Ignoring it
  // makes the write fail with the error instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto s = save_config(with([](Config& c) { c.dictionary = std::string(1000, 'x'); }));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "File too large");
  // The old file is unchanged and no temporary file remains, so the failed write never reached
  // config.json.
  EXPECT_EQ(read(config_path()), previous);
  EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigFile, FailedReplaceLeavesNoTemporaryFile) {
  // A non-empty folder at config_path makes the final replacement step of the save fail.
  fs::create_directories(config_path());  // a folder where the file should be
  write(config_path() / "keep", "x");
  const auto s = save_config(Config::defaults());
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().empty());
  // The only name left is the folder itself, so the temporary file made before the failed replace
  // was removed.
  EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"config.json"});
  // The folder and its contents are untouched.
  EXPECT_EQ(read(config_path() / "keep"), "x");
}

// Only a regular file of at most 16 MiB is read; any other kind, or a larger file, gives
// the defaults at once and leaves everything as it was.
TEST_F(ConfigFile, LoadReadsOnlyARegularFileOfBoundedSize) {
  const std::string record = R"({"hotkey":"X"})";
  // Exactly kConfigFileLimit bytes; the larger case below adds one space and so exceeds the limit
  // by a single byte.
  const std::string padded_to_limit = record + std::string(kConfigFileLimit - record.size(), ' ');
  // The Config expected whenever the record is read.
  const Config read = with([](Config& c) { c.hotkey = "X"; });
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    Config want;
  };
  const Case cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Config::defaults()},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, Config::defaults()},
      {"larger than 16 MiB", [&](const fs::path& p) { write(p, padded_to_limit + " "); }, Config::defaults()},
      {"exactly 16 MiB", [&](const fs::path& p) { write(p, padded_to_limit); }, read},
      {"link to a regular file",
       [&](const fs::path& p) {
         write(root_ / "elsewhere.json", record);
         fs::create_symlink(root_ / "elsewhere.json", p);
       },
       read},
      {"NUL and junk after the record", [&](const fs::path& p) { write(p, record + "\0junk"s); },
       Config::defaults()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is rebuilt for each case so that no node or link from an earlier case is left
    // behind.
    fs::remove_all(config_dir());
    fs::create_directories(config_dir());
    c.make(config_path());
    // symlink_status does not follow links, so the recorded kind is that of config.json itself.
    const auto kind = fs::symlink_status(config_path()).type();
    // load_config runs in a child so that a read which blocks ends the test instead of hanging it.
    EXPECT_EQ(in_child([] { return load_config().to_json(); }), c.want.to_json());
    EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"config.json"});
    // Loading changes nothing on disk: a link stays a link and a FIFO stays a FIFO.
    EXPECT_EQ(fs::symlink_status(config_path()).type(), kind);
  }
}

// A settings file that is a link keeps being one: the file at the end of the links gets the
// new record, in its own folder, and the next start reads it back through the link.
TEST_F(ConfigFile, SaveThroughALinkReplacesTheFileItNames) {
  const fs::path dots = root_ / "dots";
  struct Case {
    const char* name;
    std::function<void()> make;  // the links, config.json first
    fs::path target;             // where the record lands
  };
  const Case cases[] = {
      {"absolute link", [&] { fs::create_symlink(dots / "halvoro.json", config_path()); }, dots / "halvoro.json"},
      {"chain of relative links",
       [&] {
         // A relative link is resolved against its own folder: "../dots/first.json" is taken from
         // the settings folder, and "second.json" from dots.
         fs::create_symlink("../dots/first.json", config_path());
         fs::create_symlink("second.json", dots / "first.json");
       },
       dots / "second.json"},
      {"link to a file not there yet", [&] { fs::create_symlink(dots / "new.json", config_path()); },
       dots / "new.json"},
  };
  const Config config = with([](Config& c) { c.openai_api_key = "sk-linked"; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config_dir());
    fs::remove_all(dots);
    fs::create_directories(config_dir());
    fs::create_directories(dots);
    c.make();
    // For the single-link cases this leaves the target absent, so the save must create it. For the
    // chain, second.json is written again on the next line as the old record.
    if (fs::exists(c.target)) fs::remove(c.target);
    write(dots / "second.json", "{}");  // the old file at the chain's end; unused by the others

    ASSERT_TRUE(save_config(config).ok());
    EXPECT_TRUE(fs::is_symlink(config_path()));
    // The new record lands at the end of the chain with mode 0600, and config.json itself stays a
    // link.
    EXPECT_EQ(read(c.target), config.to_pretty_json());
    EXPECT_EQ(mode_of(c.target), 0600u);
    EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"config.json"});
    // The check takes a name starting with a dot as a temporary file; none may remain in the
    // target's folder.
    for (const std::string& name : names_in(dots)) EXPECT_NE(name.front(), '.') << "temporary file left: " << name;
    // The next start follows the link and reads the new record back.
    EXPECT_EQ(in_child([] { return load_config().to_json(); }), config.to_json());
  }
}

// A loop of links, or a link into a folder that is not there, is the save's error, and
// nothing is written anywhere.
TEST_F(ConfigFile, SaveThroughABrokenLinkFailsAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  const Case cases[] = {
      {"loop",
       [&] {
         // config.json and loop.json point at each other, so resolving either never ends.
         fs::create_symlink("loop.json", config_path());
         fs::create_symlink("config.json", config_dir() / "loop.json");
       },
       "Too many levels of symbolic links"},
      {"link to itself", [&] { fs::create_symlink("config.json", config_path()); },
       "Too many levels of symbolic links"},
      {"target folder missing", [&] { fs::create_symlink(root_ / "gone" / "config.json", config_path()); },
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // root_ itself is removed. create_directories on the next line rebuilds it together with the
    // settings folder.
    fs::remove_all(root_);
    fs::create_directories(config_dir());
    c.make();
    const std::vector<std::string> before = names_in(config_dir());
    const auto saved = save_config(Config::defaults());
    ASSERT_FALSE(saved.ok());
    // The errors are the system's texts for a link loop and for a missing folder.
    EXPECT_EQ(saved.error(), c.error);
    EXPECT_EQ(names_in(config_dir()), before);
    // Nothing was created under root_ besides the app's own folder; in particular, no "gone"
    // folder.
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"Halvoro"});
    EXPECT_TRUE(fs::is_symlink(config_path()));
  }
}

// A link to something that is not a regular file (a device, a pipe, a socket, a folder) is
// refused, naming that node; nothing is written, and the node and the link stay.
TEST_F(ConfigFile, SaveThroughALinkToANodeThatIsNoFileIsRefused) {
  const fs::path nodes = root_ / "nodes";
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> make;  // false: this machine cannot make the node
  };
  const Case cases[] = {
      // A node of its own with /dev/null's numbers, so a save that replaced it harms nothing.
      {"character device", [](const fs::path& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; }},
      {"pipe", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"socket",
       [](const fs::path& p) {
         // Binding a Unix socket creates a socket node at p. It stays in the folder after the
         // descriptor is closed.
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // snprintf copies the path into sun_path, cutting it at that field's size and always
         // ending it with a NUL.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
         const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
         ::close(fd);
         return bound;
       }},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(config_dir());
    fs::create_directories(nodes);
    const fs::path node = nodes / "node";
    if (!c.make(node)) {
      std::printf("(%s: not made here: %s)\n", c.name, std::strerror(errno));
      continue;
    }
    // The link text is relative, so the refused path below is the settings folder joined with that
    // text.
    fs::create_symlink("../nodes/node", config_path());
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0);

    const auto saved = save_config(with([](Config& cfg) { cfg.openai_api_key = "sk-kept"; }));
    ASSERT_FALSE(saved.ok());
    // The message names the node as the link's folder joined with the unresolved link text,
    // followed by a fixed suffix.
    EXPECT_EQ(saved.error(), (config_dir() / "../nodes/node").string() + " není obyčejný soubor");
    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0);
    // Identical inode, mode and device numbers show that the node was neither replaced nor
    // rewritten.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_EQ(names_in(nodes), std::vector<std::string>{"node"});
    EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(fs::is_symlink(config_path()));
  }
}

// The largest record that is saved is the largest the next start reads; one byte more is
// refused before anything is written.
TEST_F(ConfigFile, SaveRefusesARecordTheNextStartCouldNotRead) {
  // The default record's size. dictionary is empty by default and 'w' needs no escaping, so each
  // added character grows the pretty record by exactly one byte.
  const std::size_t frame = Config::defaults().to_pretty_json().size();
  const Config at_bound = with([&](Config& c) { c.dictionary = std::string(kConfigFileLimit - frame, 'w'); });
  // At this length the record is exactly kConfigFileLimit bytes, the largest that load_config
  // reads.
  ASSERT_EQ(at_bound.to_pretty_json().size(), kConfigFileLimit);
  ASSERT_TRUE(save_config(at_bound).ok());
  // EXPECT_TRUE on == is used here, and at 884, so a failure does not print two 16 MiB strings.
  EXPECT_TRUE(in_child([] { return load_config().to_json(); }) == at_bound.to_json());

  const Config past = with([&](Config& c) { c.dictionary = std::string(kConfigFileLimit - frame + 1, 'w'); });
  const auto saved = save_config(past);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "soubor nastavení by byl větší než 16 MiB");
  // The refused save left the earlier record in place and no temporary file beside it.
  EXPECT_TRUE(read(config_path()) == at_bound.to_pretty_json());
  EXPECT_EQ(names_in(config_dir()), std::vector<std::string>{"config.json"});

  // Nothing is created for a refused record either.
  fs::remove_all(config_dir());
  // The settings folder is gone at this point. The size check runs before any folder is created,
  // so the refused save creates nothing.
  EXPECT_FALSE(save_config(past).ok());
  EXPECT_FALSE(fs::exists(config_dir()));
}

}  // namespace
}  // namespace halvoro
