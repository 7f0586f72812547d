// The commands as a page reaches them: invokes go through the shell's router to
// dispatch_invoke, on an App whose platform is a stand-in that records which windows were
// shown and hidden. Settings live in a temporary XDG_CONFIG_HOME, the cloud services and the
// model host are one loopback server, and proxies are cleared.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "shell/app_core.hpp"
#include "support/loopback_server.hpp"

namespace halvoro::testing {

// The platform side of the App: every call runs on the calling thread; window actions are
// kept as "show overlay", "hide overlay", ...
class StandInBackend final : public shell::Backend {
 public:
  bool on_main_thread() const override { return true; }
  void post(std::function<void()> task) override { task(); }
  Status show_window(std::string_view label) override { return act("show", label); }
  Status hide_window(std::string_view label) override { return act("hide", label); }
  Status focus_window(std::string_view label) override { return act("focus", label); }
  Result<bool> is_window_visible(std::string_view) override { return false; }
  Result<std::string> window_title(std::string_view label) override { return std::string(label); }
  void run_script(std::string_view, const std::string&) override {}
  Status add_tray(shell::TrayIcon) override { return {}; }
  void quit(int) override {}

  std::vector<std::string> actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  Status act(const char* what, std::string_view label) {
    std::lock_guard lock(mutex_);
    actions_.push_back(std::string(what) + " " + std::string(label));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::string> actions_;
};


inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// What a page gets back: "ok <JSON>" or "error <message>".
inline std::string outcome(const shell::Reply& reply) {
  return (reply.ok() ? "ok " : "error ") + reply.text();
}

class CommandHarness {
 public:
  // The running App with "main" and "overlay" open and `initial` as the settings.
  explicit CommandHarness(Config initial = Config::defaults(),
                          const std::filesystem::path& config_base = std::filesystem::temp_directory_path())
      : config_home_(config_base) {
    env.set("XDG_CONFIG_HOME", config_home_.path().string());
    auto backend = std::make_unique<StandInBackend>();
    backend_ = backend.get();
    core_.backend = std::move(backend);
    core_.states[std::type_index(typeid(AppState))] = std::make_shared<AppState>(std::move(initial));
    core_.invoke_handler = dispatch_invoke;
    core_.window_opened("main");
    core_.window_opened("overlay");
    core_.running = true;
  }

  ~CommandHarness() {
    // A recording left running would keep its capture thread alive past the test.
    auto left = state().current_recording.with(
        [](std::optional<audio::Recording>& current) { return std::exchange(current, std::nullopt); });
    if (left) (void)audio::Recording::stop(std::move(*left));
  }

  // One invoke as the page's glue sends it.
  shell::Reply invoke(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    return invoke_message(nlohmann::json{{"cmd", std::string(command)}, {"args", args}}.dump());
  }
  shell::Reply invoke_message(const std::string& message) {
    shell::Reply reply;
    core_.handle_invoke("main", shell::ExecutionContext::local, message, reply);
    EXPECT_TRUE(reply.answered()) << message;
    return reply;
  }

  // Serves every service and the model host from one loopback server.
  void serve(LoopbackServer::Handler handler) {
    server = std::make_unique<LoopbackServer>(std::move(handler));
    for (const char* name : {"HALVORO_OPENAI_BASE_URL", "HALVORO_ELEVENLABS_BASE_URL", "HALVORO_MODELS_BASE_URL"})
      env.set(name, server->url());
  }
  void serve_reply(std::string reply) {
    serve([reply = std::move(reply)](const RecordedRequest&, Connection& c) { c.send(reply); });
  }

  AppState& state() { return core_.app.state<AppState>(); }
  shell::App& app() { return core_.app; }
  std::vector<std::string> actions() const { return backend_->actions(); }
  std::filesystem::path config_file() const { return config_home_.path() / "Halvoro" / "config.json"; }
  std::filesystem::path config_home() const { return config_home_.path(); }
  int requests() const { return server ? static_cast<int>(server->requests().size()) : 0; }

  ScopedEnv env;
  std::unique_ptr<LoopbackServer> server;

 private:
  TempDir config_home_;
  shell::AppCore core_;
  StandInBackend* backend_ = nullptr;
};

// Settings with both service keys, so that requests get as far as the server.
inline Config keyed_config() {
  Config config;
  config.openai_api_key = "sk-test";
  config.elevenlabs_api_key = "el-test";
  config.elevenlabs_voice_id = "voice42";
  return config;
}

}  // namespace halvoro::testing
