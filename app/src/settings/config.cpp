#include "settings/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace halvoro {
namespace {

using json = nlohmann::json;

constexpr std::size_t kFieldCount = 13;
// Keys in declaration order; the index of a key is the value of its ConfigField.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "hotkey",
    "provider",
    "mode",
    "lang",
    "whisper_model_path",
    "openai_api_key",
    "elevenlabs_api_key",
    "elevenlabs_voice_id",
    "toggle_mode",
    "dictionary",
    "macros",
    "mic_device",
    "auto_stop",
};
// The record's own object or array is level 1; a container at this level is refused.
constexpr std::size_t kDepthLimit = 128;

constexpr std::string_view kExpectedRecord = "struct Config";
constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kExpectedBoolean = "a boolean";

// A JSON string with minimal escaping. Bytes that are not UTF-8 become U+FFFD, so the file
// stays readable (a record can hold a file system path, which need not be UTF-8).
void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      const std::size_t len = utf8::sequence_length(s, i);
      if (len == 0) {
        out += utf8::kReplacement;
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
    ++i;
  }
  out += '"';
}

void write_field_value(std::string& out, const Config& c, ConfigField f) {
  auto text = [&](const std::string& s) { write_string(out, s); };
  auto boolean = [&](bool b) { out += b ? "true" : "false"; };
  switch (f) {
    case ConfigField::hotkey:
      return text(c.hotkey);
    case ConfigField::provider:
      return text(c.provider);
    case ConfigField::mode:
      return text(c.mode);
    case ConfigField::lang:
      return text(c.lang);
    case ConfigField::whisper_model_path:
      if (c.whisper_model_path) return text(*c.whisper_model_path);
      out += "null";
      return;
    case ConfigField::openai_api_key:
      return text(c.openai_api_key);
    case ConfigField::elevenlabs_api_key:
      return text(c.elevenlabs_api_key);
    case ConfigField::elevenlabs_voice_id:
      return text(c.elevenlabs_voice_id);
    case ConfigField::toggle_mode:
      return boolean(c.toggle_mode);
    case ConfigField::dictionary:
      return text(c.dictionary);
    case ConfigField::macros:
      return text(c.macros);
    case ConfigField::mic_device:
      return text(c.mic_device);
    case ConfigField::auto_stop:
      return boolean(c.auto_stop);
    case ConfigField::ignored:
      return;
  }
}

std::string write_record(const Config& c, bool pretty) {
  std::string out = "{";
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (i > 0) out += ',';
    if (pretty) out += "\n  ";
    write_string(out, kFieldNames[i]);
    out += pretty ? ": " : ":";
    write_field_value(out, c, static_cast<ConfigField>(i));
  }
  if (pretty) out += '\n';
  out += '}';
  return out;
}

// One JSON value as the readers meet it: a scalar, or only the kind of a container.
struct Found {
  enum class Type { null, boolean, integer, unsigned_integer, floating, string, map, sequence, bytes };
  Type type = Type::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string* string = nullptr;  // moved into the record when it fits
};

std::string describe(const Found& v) {
  switch (v.type) {
    case Found::Type::null:
      return "null";
    case Found::Type::boolean:
      return v.boolean ? "boolean true" : "boolean false";
    case Found::Type::integer:
      return "integer " + std::to_string(v.integer);
    case Found::Type::unsigned_integer:
      return "integer " + std::to_string(v.unsigned_integer);
    case Found::Type::floating:
      return "floating point " + json(v.floating).dump();
    case Found::Type::string: {
      std::string out = "string ";
      write_string(out, *v.string);
      return out;
    }
    case Found::Type::map:
      return "map";
    case Found::Type::sequence:
      return "sequence";
    case Found::Type::bytes:
      return "byte array";
  }
  return "value";
}

Error invalid_type(const Found& v, std::string_view expected) {
  return fail("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error invalid_length(std::size_t count) {
  return fail("invalid length " + std::to_string(count) + ", expected fewer elements in array");
}

Status assign(Config& c, ConfigField f, const Found& v) {
  std::string* target = nullptr;
  bool* flag = nullptr;
  switch (f) {
    case ConfigField::hotkey:
      target = &c.hotkey;
      break;
    case ConfigField::provider:
      target = &c.provider;
      break;
    case ConfigField::mode:
      target = &c.mode;
      break;
    case ConfigField::lang:
      target = &c.lang;
      break;
    case ConfigField::whisper_model_path:
      if (v.type == Found::Type::null) {
        c.whisper_model_path.reset();
        return {};
      }
      if (v.type != Found::Type::string) return invalid_type(v, kExpectedString);
      c.whisper_model_path = std::move(*v.string);
      return {};
    case ConfigField::openai_api_key:
      target = &c.openai_api_key;
      break;
    case ConfigField::elevenlabs_api_key:
      target = &c.elevenlabs_api_key;
      break;
    case ConfigField::elevenlabs_voice_id:
      target = &c.elevenlabs_voice_id;
      break;
    case ConfigField::toggle_mode:
      flag = &c.toggle_mode;
      break;
    case ConfigField::dictionary:
      target = &c.dictionary;
      break;
    case ConfigField::macros:
      target = &c.macros;
      break;
    case ConfigField::mic_device:
      target = &c.mic_device;
      break;
    case ConfigField::auto_stop:
      flag = &c.auto_stop;
      break;
    case ConfigField::ignored:
      return {};
  }
  if (target) {
    if (v.type != Found::Type::string) return invalid_type(v, kExpectedString);
    *target = std::move(*v.string);
  } else {
    if (v.type != Found::Type::boolean) return invalid_type(v, kExpectedBoolean);
    *flag = v.boolean;
  }
  return {};
}

// The strict text reader: nlohmann's parser checks the syntax (and the UTF-8 inside
// strings); this handler builds the record straight from the events, which also lets it
// see repeated keys and the nesting depth that a parsed tree no longer shows.
class StrictReader final : public json::json_sax_t {
 public:
  bool null() override { return scalar(Found{}); }
  bool boolean(bool b) override { return scalar({.type = Found::Type::boolean, .boolean = b}); }
  bool number_integer(number_integer_t i) override {
    return scalar({.type = Found::Type::integer, .integer = i});
  }
  bool number_unsigned(number_unsigned_t u) override {
    return scalar({.type = Found::Type::unsigned_integer, .unsigned_integer = u});
  }
  bool number_float(number_float_t d, const string_t&) override {
    return scalar({.type = Found::Type::floating, .floating = d});
  }
  bool string(string_t& s) override { return scalar({.type = Found::Type::string, .string = &s}); }
  bool binary(binary_t&) override { return scalar(Found{.type = Found::Type::bytes}); }

  bool start_object(std::size_t) override { return open(Found::Type::map); }
  bool start_array(std::size_t) override { return open(Found::Type::sequence); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      field_ = config_field(k);
      if (field_ != ConfigField::ignored) {
        auto& seen = seen_[static_cast<std::size_t>(field_)];
        if (seen) return error(fail("duplicate field `" + k + "`"));
        seen = true;
      }
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override {
    if (depth_ == 1 && elements_ > kFieldCount) return error(invalid_length(elements_));
    return close();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // nlohmann prefixes its messages with an id in brackets that means nothing to a user.
    std::string_view what = e.what();
    if (const auto end = what.find("] "); !what.empty() && what.front() == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return error(fail(std::string(what)));
  }

  Result<Config> result() && {
    if (error_) return std::move(*error_);
    return std::move(config_);
  }

 private:
  // A value at the record's own level fills a field; deeper values belong to an ignored key.
  bool scalar(const Found& v) {
    if (depth_ == 0) return error(invalid_type(v, kExpectedRecord));
    if (depth_ > 1) return true;
    const ConfigField f = current_field();
    if (f == ConfigField::ignored) return true;
    if (auto s = assign(config_, f, v); !s) return error(fail(s.error()));
    return true;
  }

  bool open(Found::Type type) {
    if (depth_ == 0) {
      in_array_ = type == Found::Type::sequence;
    } else if (depth_ == 1) {
      // A container can only be the value of an ignored key or array element.
      const ConfigField f = current_field();
      if (f != ConfigField::ignored) return error(fail(assign(config_, f, Found{.type = type}).error()));
    }
    if (++depth_ >= kDepthLimit) return error(fail("recursion limit exceeded"));
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  // The field that the value now arriving at the record's level belongs to.
  ConfigField current_field() {
    if (!in_array_) return field_;
    const std::size_t index = elements_++;
    return index < kFieldCount ? static_cast<ConfigField>(index) : ConfigField::ignored;
  }

  bool error(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  Config config_;
  std::array<bool, kFieldCount> seen_{};
  std::size_t depth_ = 0;
  bool in_array_ = false;
  std::size_t elements_ = 0;
  ConfigField field_ = ConfigField::ignored;
  std::optional<Error> error_;
};

Found found_of(const json& v, std::string& scratch) {
  Found f;
  switch (v.type()) {
    case json::value_t::null:
      f.type = Found::Type::null;
      break;
    case json::value_t::boolean:
      f.type = Found::Type::boolean;
      f.boolean = v.get<bool>();
      break;
    case json::value_t::number_integer:
      f.type = Found::Type::integer;
      f.integer = v.get<std::int64_t>();
      break;
    case json::value_t::number_unsigned:
      f.type = Found::Type::unsigned_integer;
      f.unsigned_integer = v.get<std::uint64_t>();
      break;
    case json::value_t::number_float:
      f.type = Found::Type::floating;
      f.floating = v.get<double>();
      break;
    case json::value_t::string:
      f.type = Found::Type::string;
      scratch = v.get_ref<const std::string&>();
      f.string = &scratch;
      break;
    case json::value_t::object:
      f.type = Found::Type::map;
      break;
    case json::value_t::array:
      f.type = Found::Type::sequence;
      break;
    case json::value_t::binary:
    case json::value_t::discarded:
      f.type = Found::Type::bytes;
      break;
  }
  return f;
}

std::string os_error(int err) { return std::system_category().message(err); }

// Creates `dir` and the missing folders above it, each readable by its owner only.
Status make_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error(ENOTDIR));
  }
  if (errno != ENOENT) return fail(os_error(errno));
  if (auto s = make_dirs(dir.parent_path()); !s) return s;
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error(err));
  }
  return {};
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

ConfigField config_field(std::string_view key) {
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kFieldNames[i] == key) return static_cast<ConfigField>(i);
  }
  return ConfigField::ignored;
}

Result<Config> Config::from_json_text(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark by itself; the settings file has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail("byte-order mark before the JSON value at line 1, column 1");
  StrictReader reader;
  try {
    json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return std::move(reader).result();
}

Result<Config> Config::from_json_value(const json& value) {
  if (value.is_array()) return from_json_array(value);
  std::string scratch;
  if (!value.is_object()) return invalid_type(found_of(value, scratch), kExpectedRecord);
  Config c;
  for (const auto& [key, member] : value.items()) {
    const ConfigField f = config_field(key);
    if (f == ConfigField::ignored) continue;
    if (auto s = assign(c, f, found_of(member, scratch)); !s) return fail(s.error());
  }
  return c;
}

Result<Config> Config::from_json_array(const json& array) {
  std::string scratch;
  if (!array.is_array()) return invalid_type(found_of(array, scratch), kExpectedRecord);
  if (array.size() > kFieldCount) return invalid_length(array.size());
  Config c;
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (auto s = assign(c, static_cast<ConfigField>(i), found_of(array[i], scratch)); !s)
      return fail(s.error());
  }
  return c;
}

Result<Config> Config::from_invoke_arg(std::string_view command, const json& args) {
  const std::string cmd(command);
  auto invalid = [&](const std::string& reason) {
    return fail("invalid args `new` for command `" + cmd + "`: " + reason);
  };
  if (!args.is_object()) return invalid("command " + cmd + " missing required key new");
  const auto it = args.find("new");
  if (it == args.end()) return invalid("command " + cmd + " missing required key new");
  auto config = from_json_value(*it);
  if (!config) return invalid(config.error());
  return config;
}

std::string json_type_error(const json& value, std::string_view expected) {
  std::string scratch;
  return invalid_type(found_of(value, scratch), expected).message;
}

std::string Config::to_json() const { return write_record(*this, false); }

std::string Config::to_pretty_json() const { return write_record(*this, true); }

std::filesystem::path config_path() {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else if (home && home[0] != '\0') {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".";
  }
  return base / "Halvoro" / "config.json";
}

std::filesystem::path config_dir() { return config_path().parent_path(); }

// The new content goes to a temporary file beside the old one and replaces it by rename, so
// a failed or interrupted save leaves the previous file whole.
Config load_config() {
  std::ifstream file(config_path(), std::ios::binary);
  if (!file) return Config::defaults();
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return Config::defaults();
  auto config = Config::from_json_text(text.str());
  return config ? std::move(*config) : Config::defaults();
}

Status save_config(const Config& config) {
  const std::filesystem::path path = config_path();
  const std::filesystem::path dir = path.parent_path();
  if (auto s = make_dirs(dir); !s) return s;

  const std::string content = config.to_pretty_json();
  std::string tmp = (dir / ".config.json.XXXXXX").string();
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  // mkostemp creates the file with mode 0600: it holds the service keys.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  tmp = name.data();

  Status status = write_all(fd, content);
  if (status && ::fsync(fd) != 0) status = fail(os_error(errno));
  if (::close(fd) != 0 && status) status = fail(os_error(errno));
  if (status && ::rename(tmp.c_str(), path.c_str()) != 0) status = fail(os_error(errno));
  if (!status) {
    ::unlink(tmp.c_str());
    return status;
  }
  // Make the rename itself durable; the new file is complete whether or not this succeeds.
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace halvoro
