// The user's settings record, its JSON forms and the settings file.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

namespace halvoro {

struct Config {
  std::string hotkey = "Alt+M";
  std::string provider = "local";
  std::string mode = "compose";
  std::string lang = "auto";
  std::optional<std::string> whisper_model_path;
  std::string openai_api_key;
  std::string elevenlabs_api_key;
  std::string elevenlabs_voice_id = "21m00Tcm4TlvDq8ikWAM";
  bool toggle_mode = false;
  std::string dictionary;
  std::string macros;
  std::string mic_device;
  bool auto_stop = true;

  // `default` is a C++ keyword, so the default record is `Config::defaults()`.
  static Config defaults() { return Config{}; }

  // Strict reader of the settings file's text.
  static Result<Config> from_json_text(std::string_view text);
  // Reader of an already parsed JSON value (object or array form).
  static Result<Config> from_json_value(const nlohmann::json& value);
  // The positional form: the fields in declaration order.
  static Result<Config> from_json_array(const nlohmann::json& array);
  // The argument `new` of the command `command`, with the invoke's error texts.
  static Result<Config> from_invoke_arg(std::string_view command, const nlohmann::json& args);

  std::string to_json() const;         // compact form, the result of get_config
  std::string to_pretty_json() const;  // the settings file's form
  Config clone() const { return *this; }

  bool operator==(const Config&) const = default;
};

// One field of the record: its key in every JSON form and its member. `kConfigFields` is
// the one list of the fields, in declaration order; the key lookup, both readers, both
// writers and the positional form all go through it.
struct ConfigField {
  using Member = std::variant<std::string Config::*, std::optional<std::string> Config::*, bool Config::*>;
  std::string_view name;
  Member member;
};

inline constexpr auto kConfigFields = std::to_array<ConfigField>({
    {"hotkey", &Config::hotkey},
    {"provider", &Config::provider},
    {"mode", &Config::mode},
    {"lang", &Config::lang},
    {"whisper_model_path", &Config::whisper_model_path},
    {"openai_api_key", &Config::openai_api_key},
    {"elevenlabs_api_key", &Config::elevenlabs_api_key},
    {"elevenlabs_voice_id", &Config::elevenlabs_voice_id},
    {"toggle_mode", &Config::toggle_mode},
    {"dictionary", &Config::dictionary},
    {"macros", &Config::macros},
    {"mic_device", &Config::mic_device},
    {"auto_stop", &Config::auto_stop},
});

// The readers' key lookup: exact, case-sensitive comparison of the whole key. Null for a
// key that names no field (an ignored key).
const ConfigField* config_field(std::string_view key);

// $XDG_CONFIG_HOME (when absolute), else $HOME/.config, else "."; then Halvoro/config.json.
std::filesystem::path config_path();
// The folder that holds the settings file (and the models folder).
std::filesystem::path config_dir();

// The settings file's record, or the defaults when it cannot be read or parsed. Only a
// regular file (or a link to one) of at most kConfigFileLimit bytes is read; any other
// kind counts as unreadable. Never writes.
inline constexpr std::size_t kConfigFileLimit = 16 * 1024 * 1024;
Config load_config();
Status save_config(const Config& config);

// The readers' type error for a JSON value that is not of the expected kind, e.g.
// "invalid type: null, expected a string"; the command arguments use it too.
std::string json_type_error(const nlohmann::json& value, std::string_view expected);

}  // namespace halvoro
