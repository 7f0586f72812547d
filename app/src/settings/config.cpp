#include "settings/config.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace halvoro {
namespace {

using json = nlohmann::json;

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

void write_field_value(std::string& out, const Config& c, const ConfigField& field) {
  std::visit(
      [&](auto member) {
        const auto& value = c.*member;
        using Value = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, bool>) {
          out += value ? "true" : "false";
        } else if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
          if (value) {
            write_string(out, *value);
          } else {
            out += "null";
          }
        } else {
          write_string(out, value);
        }
      },
      field.member);
}

std::string write_record(const Config& c, bool pretty) {
  std::string out = "{";
  for (const ConfigField& field : kConfigFields) {
    if (&field != kConfigFields.data()) out += ',';
    if (pretty) out += "\n  ";
    write_string(out, field.name);
    out += pretty ? ": " : ":";
    write_field_value(out, c, field);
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

// Reads one field's value by the field's type; a null field (an ignored key) takes anything.
Status assign(Config& c, const ConfigField* field, const Found& v) {
  if (!field) return {};
  return std::visit(
      [&](auto member) -> Status {
        auto& target = c.*member;
        using Value = std::remove_cvref_t<decltype(target)>;
        if constexpr (std::is_same_v<Value, bool>) {
          if (v.type != Found::Type::boolean) return invalid_type(v, kExpectedBoolean);
          target = v.boolean;
        } else {
          if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
            if (v.type == Found::Type::null) {
              target.reset();
              return {};
            }
          }
          if (v.type != Found::Type::string) return invalid_type(v, kExpectedString);
          target = std::move(*v.string);
        }
        return {};
      },
      field->member);
}

std::size_t index_of(const ConfigField* field) { return static_cast<std::size_t>(field - kConfigFields.data()); }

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
      if (field_) {
        auto& seen = seen_[index_of(field_)];
        if (seen) return error(fail("duplicate field `" + k + "`"));
        seen = true;
      }
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override {
    if (depth_ == 1 && elements_ > kConfigFields.size()) return error(invalid_length(elements_));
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
    if (auto s = assign(config_, current_field(), v); !s) return error(fail(s.error()));
    return true;
  }

  bool open(Found::Type type) {
    if (depth_ == 0) {
      in_array_ = type == Found::Type::sequence;
    } else if (depth_ == 1) {
      // A container can only be the value of an ignored key or array element.
      if (auto s = assign(config_, current_field(), Found{.type = type}); !s) return error(fail(s.error()));
    }
    // The record's own object or array is level 1.
    if (++depth_ >= kJsonDepthLimit) return error(fail(std::string(kJsonDepthExceeded)));
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  // The field that the value now arriving at the record's level belongs to.
  const ConfigField* current_field() {
    if (!in_array_) return field_;
    const std::size_t index = elements_++;
    return index < kConfigFields.size() ? &kConfigFields[index] : nullptr;
  }

  bool error(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  Config config_;
  std::array<bool, kConfigFields.size()> seen_{};
  std::size_t depth_ = 0;
  bool in_array_ = false;
  std::size_t elements_ = 0;
  const ConfigField* field_ = nullptr;
  std::optional<Error> error_;
};

// The parser's error for a NUL after the value, in the words it uses for other trailing text.
Error trailing_nul(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
  return fail("parse error at line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) +
              ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input");
}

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

}  // namespace

const ConfigField* config_field(std::string_view key) {
  const auto* found = std::find_if(kConfigFields.begin(), kConfigFields.end(),
                                   [key](const ConfigField& field) { return field.name == key; });
  return found != kConfigFields.end() ? found : nullptr;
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
  auto config = std::move(reader).result();
  if (!config) return config;
  // nlohmann takes a NUL byte for the end of the input. Inside a value it is an error of
  // its own, so a text that read well holds NUL only after the value, where it is text
  // after the value like any other.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) return trailing_nul(text, nul);
  return config;
}

Result<Config> Config::from_json_value(const json& value) {
  if (value.is_array()) return from_json_array(value);
  std::string scratch;
  if (!value.is_object()) return invalid_type(found_of(value, scratch), kExpectedRecord);
  Config c;
  for (const auto& [key, member] : value.items()) {
    const ConfigField* field = config_field(key);
    if (!field) continue;
    TRY(assign(c, field, found_of(member, scratch)));
  }
  return c;
}

Result<Config> Config::from_json_array(const json& array) {
  std::string scratch;
  if (!array.is_array()) return invalid_type(found_of(array, scratch), kExpectedRecord);
  // In order, as the text reader meets them: a bad element comes before the length.
  Config c;
  for (std::size_t i = 0; i < std::min(array.size(), kConfigFields.size()); ++i) {
    TRY(assign(c, &kConfigFields[i], found_of(array[i], scratch)));
  }
  if (array.size() > kConfigFields.size()) return invalid_length(array.size());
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
  // Without a configuration folder the settings live below the current directory.
  return files::config_home().value_or(".") / "Halvoro" / "config.json";
}

std::filesystem::path config_dir() { return config_path().parent_path(); }

Config load_config() {
  // Another kind of file (a FIFO, a device) or a larger one counts as unreadable.
  auto text = files::read_regular_file(config_path(), kConfigFileLimit);
  if (!text) return Config::defaults();
  auto config = Config::from_json_text(*text);
  return config ? std::move(*config) : Config::defaults();
}

// The new content goes to a temporary file beside the old one and replaces it by rename, so
// a failed or interrupted save leaves the previous file whole. The folders and the file are
// the owner's only: the file holds the service keys.
Status save_config(const Config& config) {
  const std::string text = config.to_pretty_json();
  // What is saved is always what the next start reads: a larger file would be refused there
  // and every setting, the keys included, would silently fall back to the defaults.
  if (text.size() > kConfigFileLimit)
    return fail("soubor nastavení by byl větší než " + size_text(kConfigFileLimit));
  const std::filesystem::path path = config_path();
  TRY(files::make_dirs(path.parent_path(), 0700));
  // A settings file kept elsewhere (a link into a dotfiles folder) stays linked: the file at
  // the end of the links is replaced, in its own folder. A link to /dev/null or another node
  // that is not a file is refused rather than replaced: the reader would not take it either.
  return files::replace_file(TRY(files::final_target(path)), text, 0600);
}

}  // namespace halvoro
