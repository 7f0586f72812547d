/*
 * Connects page commands to the application. A function-local table maps each command name to a
 * body that reads the JSON arguments with Args, calls one operation here and answers the reply
 * with a value or the error text. The operations reach AppState through its locks and copy the
 * settings out before slow work, so no lock is held across a download, transcription or speech
 * request. A recording is moved out of its lock before it is stopped.
 */
#include "main/commands.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "audio/host.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "models/models.hpp"
#include "transcribe/paste.hpp"
#include "transcribe/transcribe.hpp"

namespace halvoro {

using nlohmann::json;

namespace {

// The shortest digits that read back as the same float, laid out as JSON numbers are usually
// written: plain decimals from 1e-6 up to 1e13 ("0.0", "0.02", "123.0"), exponent form
// outside that range ("1e-7", "3.4028235e38").
void write_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Scientific form gives the digits and the decimal exponent: "-d.ddde-XX".
  char buf[32];
  // Shortest round-trip digits in scientific form: 0.02f gives "2e-02" and 123.0f gives
  // "1.23e+02".
  const char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars takes a leading minus but not a plus, so a '+' after the 'e' is skipped; leading
  // zeros as in "02" read as 2.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // "2e-02" gives digits "2" and point -1, so the third branch writes "0.02"; "1.23e+02" gives
  // point 3, equal to the length, so the first writes "123.0"; "1.5e+00" gives point 1 and "1.5".
  const int point = exponent + 1;  // digits before the decimal point
  if (length <= point && point <= 13) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= 13) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else if (-6 < point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.front();
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
}

}  // namespace

std::string RecordingStatus::to_json() const {
  std::string out = "{\"rms\":";
  write_float(out, rms);
  out += ",\"ended\":";
  out += ended ? "true" : "false";
  out += ",\"recording\":";
  out += recording ? "true" : "false";
  out += '}';
  return out;
}

Config get_config(AppState& state) {
  // Returns a clone, so the caller reads the settings after the lock is released.
  return state.config.with([](Config& c) { return c.clone(); });
}

Status set_config(Config new_config, AppState& state) {
  // Saves first; when saving fails, the error is returned and the shared settings stay as they
  // were.
  if (auto saved = save_config(new_config); !saved) return saved;
  state.config.with([&](Config& c) { c = std::move(new_config); });
  return {};
}

std::vector<std::string> list_mics() {
  std::vector<std::string> names;
  auto devices = audio::default_host_input_devices();
  // A host that cannot list its devices yields an empty list, not an error.
  if (!devices) return names;
  for (auto& device : *devices) {
    // Devices without an input configuration, and those whose name cannot be read, are left out.
    if (!audio::has_input_configs(*device)) continue;
    if (auto name = audio::input_device_name(std::move(device))) names.push_back(std::move(*name));
  }
  return names;
}

std::vector<std::string> list_models() { return models::collect_model_ids(models::MODEL_CATALOGUE); }

Result<std::string> download_model(const std::string& id, AppState& state) {
  std::string path = TRY(models::download(id, config_dir() / "models"));
  // TRY applies to the Status the lambda returns through `with`; the settings lock is released
  // before the path is returned.
  TRY(state.config.with([&](Config& c) {
    c.whisper_model_path = path;
    c.provider = "local";
    return save_config(c);
  }));
  return path;
}

Status start_dictation(shell::App& app, AppState& state) {
  return state.current_recording.with([&](std::optional<audio::Recording>& current) -> Status {
    // A second start while recording is a success that changes nothing.
    if (current) return {};
    // The settings lock is taken while the recording lock is held, the documented order; it is
    // released once the mic name and auto_stop are copied.
    const auto [mic, auto_stop] = state.config.with([](Config& c) {
      std::optional<std::string> device;
      if (!is_blank(c.mic_device)) device = c.mic_device;
      return std::pair{device, c.auto_stop};
    });
    // A failed start returns its error and leaves `current` empty; the lambda's explicit Status
    // return type lets TRY's Error convert.
    current = TRY(audio::Recording::start(mic, auto_stop));
    // The overlay is shown only once a recording exists; a missing window is not an error.
    if (auto overlay = app.get_window("overlay")) (void)overlay->show();
    return {};
  });
}

RecordingStatus poll_recording(AppState& state) {
  return state.current_recording.with([](std::optional<audio::Recording>& current) {
    RecordingStatus status;
    if (current) {
      status.rms = current->level();
      status.ended = current->ended->load();
      status.recording = true;
    }
    return status;
  });
}

namespace {

// The recording taken out of the state, with the overlay hidden; the capture still runs.
std::optional<audio::Recording> take_recording(shell::App& app, AppState& state) {
  // Emptying the slot under the lock means a concurrent stop or discard finds nothing, and a new
  // start can begin while this capture is being stopped.
  auto recording = state.current_recording.with(
      [](std::optional<audio::Recording>& current) { return std::exchange(current, std::nullopt); });
  if (auto overlay = app.get_window("overlay")) (void)overlay->hide();
  return recording;
}

}  // namespace

Result<std::string> stop_dictation(shell::App& app, AppState& state) {
  auto recording = take_recording(app, state);
  if (!recording) return fail("nic se nenahrává");
  // Stopping runs outside the recording lock, so polls and a new start are not held up; the
  // settings are copied only afterwards.
  const audio::WavBuffer wav = TRY(audio::Recording::stop(std::move(*recording)));
  const Config config = get_config(state);
  return transcribe_audio(wav, config.openai_api_key);
}

bool discard_recording(shell::App& app, AppState& state) {
  auto recording = take_recording(app, state);
  if (!recording) return false;
  (void)audio::Recording::stop(std::move(*recording));  // its WAV, or why there is none, goes unused
  // True even when stopping failed, since a recording existed.
  return true;
}

Result<std::string> compose_text(const std::string& raw, const std::string& system, const std::string& /*mode*/,
                                 AppState& state) {
  const Config config = get_config(state);
  return compose_with_ai(raw, system, config.openai_api_key);
}

Status inject_text(const std::string& text) { return paste_text(text); }

Result<std::string> speak(const std::string& text, AppState& state) {
  const Config config = get_config(state);
  // The result of synthesize_speech is base64-encoded for the page; a synthesis failure returns
  // its error before any encoding.
  return base64_encode(TRY(synthesize_speech(text, config.elevenlabs_api_key, config.elevenlabs_voice_id)));
}

namespace {

// Reads the page arguments of one call, in the table's order. The first bad argument
// ends the reading with the invalid-argument text.
class Args {
 public:
  Args(std::string_view command, const json& args) : command_(command), args_(args) {}

  // Once an error is recorded, every later call returns nothing and leaves it alone, so the
  // message names the first bad key; a non-object argument reads as a missing key.
  std::optional<std::string> text(const char* key) {
    if (error_) return std::nullopt;
    const auto it = args_.is_object() ? args_.find(key) : args_.end();
    if (!args_.is_object() || it == args_.end()) {
      error_ = invalid(key, "command " + std::string(command_) + " missing required key " + key);
      return std::nullopt;
    }
    if (!it->is_string()) {
      error_ = invalid(key, json_type_error(*it, "a string"));
      return std::nullopt;
    }
    return it->get<std::string>();
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  std::string invalid(const char* key, const std::string& reason) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason;
  }

  std::string_view command_;
  // Only references are kept: an Args must not outlive the command name and the arguments it was
  // built from.
  const json& args_;
  std::optional<std::string> error_;
};

void answer(shell::Reply& reply, const Status& status) {
  if (status) reply.resolve(nullptr);
  else reply.reject(status.error());
}

void answer(shell::Reply& reply, const Result<std::string>& result) {
  if (result) reply.resolve(*result);
  else reply.reject(result.error());
}

using Body = std::function<void(shell::App&, AppState&, std::string_view, const json&, shell::Reply&)>;

const std::map<std::string, Body, std::less<>>& command_table() {
  // Built once on first use; std::less<> lets find look up a string_view without building a
  // std::string.
  static const std::map<std::string, Body, std::less<>> table{
      {"get_config",
       [](shell::App&, AppState& state, std::string_view, const json&, shell::Reply& reply) {
         reply.resolve_json(get_config(state).to_json());
       }},
      {"set_config",
       [](shell::App&, AppState& state, std::string_view command, const json& args, shell::Reply& reply) {
         auto config = Config::from_invoke_arg(command, args);
         if (!config) return reply.reject(config.error());
         answer(reply, set_config(std::move(*config), state));
       }},
      {"list_mics",
       [](shell::App&, AppState&, std::string_view, const json&, shell::Reply& reply) { reply.resolve(list_mics()); }},
      {"list_models",
       [](shell::App&, AppState&, std::string_view, const json&, shell::Reply& reply) {
         reply.resolve(list_models());
       }},
      {"download_model",
       [](shell::App&, AppState& state, std::string_view command, const json& args, shell::Reply& reply) {
         Args read(command, args);
         const auto id = read.text("id");
         if (read.error()) return reply.reject(*read.error());
         answer(reply, download_model(*id, state));
       }},
      {"start_dictation",
       [](shell::App& app, AppState& state, std::string_view, const json&, shell::Reply& reply) {
         answer(reply, start_dictation(app, state));
       }},
      {"poll_recording",
       [](shell::App&, AppState& state, std::string_view, const json&, shell::Reply& reply) {
         reply.resolve_json(poll_recording(state).to_json());
       }},
      {"stop_dictation",
       [](shell::App& app, AppState& state, std::string_view, const json&, shell::Reply& reply) {
         answer(reply, stop_dictation(app, state));
       }},
      {"compose_text",
       [](shell::App&, AppState& state, std::string_view command, const json& args, shell::Reply& reply) {
         Args read(command, args);
         const auto raw = read.text("raw");
         const auto system = read.text("system");
         const auto mode = read.text("mode");
         // All three keys are read before the check. After the first failure the rest return
         // nothing, and the values are dereferenced only when no error was recorded.
         if (read.error()) return reply.reject(*read.error());
         answer(reply, compose_text(*raw, *system, *mode, state));
       }},
      {"inject_text",
       [](shell::App&, AppState&, std::string_view command, const json& args, shell::Reply& reply) {
         Args read(command, args);
         const auto text = read.text("text");
         if (read.error()) return reply.reject(*read.error());
         answer(reply, inject_text(*text));
       }},
      {"speak",
       [](shell::App&, AppState& state, std::string_view command, const json& args, shell::Reply& reply) {
         Args read(command, args);
         const auto text = read.text("text");
         if (read.error()) return reply.reject(*read.error());
         answer(reply, speak(*text, state));
       }},
  };
  return table;
}

}  // namespace

bool dispatch_invoke(shell::App& app, std::string_view command, const json& args, shell::Reply& reply) {
  const auto& table = command_table();
  const auto it = table.find(command);
  if (it == table.end()) return false;
  it->second(app, app.state<AppState>(), command, args, reply);
  return true;
}

}  // namespace halvoro
