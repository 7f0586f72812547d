// The commands the pages call: the dispatcher that reads their arguments and the bodies,
// each a thin step from `AppState` to one operation of another module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"
#include "main/app_state.hpp"
#include "settings/config.hpp"
#include "shell/shell.hpp"

namespace halvoro {

// The reply of poll_recording.
struct RecordingStatus {
  float rms = 0;
  bool ended = false;
  bool recording = false;

  // {"rms":…,"ended":…,"recording":…}: rms in the shortest form that reads back as the same
  // 32-bit value, zero as 0.0.
  std::string to_json() const;
};

// Matches the command name byte for byte, reads its arguments, runs the body on this thread
// and answers once. Returns false, without answering, for a name it does not know.
bool dispatch_invoke(shell::App& app, std::string_view command, const nlohmann::json& args, shell::Reply& reply);

Config get_config(AppState& state);
Status set_config(Config new_config, AppState& state);
std::vector<std::string> list_mics();
std::vector<std::string> list_models();
Result<std::string> download_model(const std::string& id, AppState& state);
Status start_dictation(shell::App& app, AppState& state);
RecordingStatus poll_recording(AppState& state);
Result<std::string> stop_dictation(shell::App& app, AppState& state);
// Stops the running recording and drops its audio, nothing sent; the overlay is hidden.
// Returns whether there was a recording.
bool discard_recording(shell::App& app, AppState& state);
Result<std::string> compose_text(const std::string& raw, const std::string& system, const std::string& mode,
                                 AppState& state);
Status inject_text(const std::string& text);
Result<std::string> speak(const std::string& text, AppState& state);

}  // namespace halvoro
