// A scripted audio host: devices with chosen names, configurations and formats, streams
// that feed chosen buffers from a thread of their own (as the audio library's stream thread
// would), and failures where the script says so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "audio/host.hpp"

namespace halvoro::audio::testing {

// One scripted delivery: samples in either format, or an error text. delay_before is waited before
// it is delivered, and release can cut that wait short.
struct Chunk {
  Chunk(std::vector<float> f32) : samples(std::move(f32)) {}
  Chunk(std::vector<std::int16_t> i16) : samples(std::move(i16)) {}
  // A stream error reported to the error callback in place of samples.
  static Chunk failure(std::string text) {
    // Has empty F32 samples, but because error is set, deliver passes only the text to the error
    // callback.
    Chunk chunk{std::vector<float>{}};
    chunk.error = std::move(text);
    return chunk;
  }

  std::variant<std::vector<float>, std::vector<std::int16_t>> samples;
  std::chrono::milliseconds delay_before{0};
  std::optional<std::string> error;
};

// Everything a scripted device does: its name, its configurations, and the step that fails. feed
// is played in order once the stream plays.
struct ScriptedDevice {
  std::string label;                // identifies the device in ScriptLog::opened
  std::optional<std::string> name;  // none: the name cannot be read
  std::vector<InputConfig> supported;
  InputConfig default_config{1, 16000, SampleFormat::F32};
  std::optional<std::string> default_config_error;
  bool throw_in_default_config = false;  // an exception that escapes the capture thread
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  std::uint32_t actual_rate = 0;  // rate the stream reports; 0: the one asked for
  std::vector<Chunk> feed;
  // After the feed: the last chunk again every `repeat_every`, until the stream is released.
  bool repeat_last = false;
  std::chrono::milliseconds repeat_every{10};
};

// Shared by the test and by every handle and stream one host makes. opened has its own lock
// because streams are built away from the test's thread; live_streams is atomic for the same
// reason.
struct ScriptLog {
  std::mutex lock;
  std::vector<std::string> opened;  // labels of the devices whose stream was built
  std::atomic<int> live_streams{0};
};

struct ScriptedHostSpec {
  std::vector<ScriptedDevice> devices;
  std::optional<std::size_t> default_index;
  std::optional<std::string> list_error;
};

// Counts itself in live_streams from construction to destruction. play starts a feeder thread that
// plays the device's feed into the callbacks the stream was built with.
class ScriptedStream final : public InputStream {
 public:
  ScriptedStream(const ScriptedDevice& device, std::uint32_t rate, DataCallback data, ErrorCallback error,
                 std::shared_ptr<ScriptLog> log)
      : device_(device), rate_(rate), data_(std::move(data)), error_(std::move(error)), log_(std::move(log)) {
    ++log_->live_streams;
  }

  // released_ is set under the lock, and the feeder is then woken so any wait in progress ends at
  // once. The destructor joins the feeder before decrementing, so no callback runs after it
  // returns.
  ~ScriptedStream() override {
    {
      std::lock_guard lock(lock_);
      released_ = true;
    }
    wake_.notify_all();
    if (feeder_.joinable()) feeder_.join();
    --log_->live_streams;
  }

  Status play() override {
    if (device_.play_error) return fail(*device_.play_error);
    // The thread captures this, so the stream must outlive it. The destructor's join ensures that.
    feeder_ = std::thread([this] { run(); });
    return {};
  }

  // rate_ is the rate the handle chose: actual_rate if it is set, otherwise the one asked for.
  std::uint32_t sample_rate() const override { return rate_; }

 private:
  // False once the stream is released.
  bool wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(lock_);
    // The predicate returns at once if the stream is already released and ignores spurious
    // wakeups. A zero delay only checks for release.
    wake_.wait_for(lock, delay, [this] { return released_; });
    return !released_;
  }

  // A chunk whose format doesn't match the callback's alternative is dropped without a report.
  void deliver(const Chunk& chunk) {
    if (chunk.error) {
      error_(*chunk.error);
    } else if (auto* f32 = std::get_if<F32Callback>(&data_);
               f32 && std::holds_alternative<std::vector<float>>(chunk.samples)) {
      (*f32)(std::get<std::vector<float>>(chunk.samples));
    } else if (auto* i16 = std::get_if<I16Callback>(&data_);
               i16 && std::holds_alternative<std::vector<std::int16_t>>(chunk.samples)) {
      (*i16)(std::get<std::vector<std::int16_t>>(chunk.samples));
    }
  }

  void run() {
    for (const Chunk& chunk : device_.feed) {
      if (!wait(chunk.delay_before)) return;
      deliver(chunk);
    }
    // Without repeat_last, the thread ends after the feed, and the stream stays alive but delivers
    // nothing.
    if (!device_.repeat_last || device_.feed.empty()) return;
    while (wait(device_.repeat_every)) deliver(device_.feed.back());
  }

  // A copy of the device, so the feed stays valid after the handle that built the stream is gone.
  const ScriptedDevice device_;
  const std::uint32_t rate_;
  DataCallback data_;
  ErrorCallback error_;
  std::shared_ptr<ScriptLog> log_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool released_ = false;
  std::thread feeder_;
};

class ScriptedDeviceHandle final : public Device {
 public:
  ScriptedDeviceHandle(ScriptedDevice device, std::shared_ptr<ScriptLog> log)
      : device_(std::move(device)), log_(std::move(log)) {}

  // A missing name is reported as an error, not an empty string, so a name lookup can skip that
  // device.
  Result<std::string> name() const override {
    if (!device_.name) return fail("name unreadable");
    return *device_.name;
  }

  Result<std::vector<InputConfig>> supported_input_configs() const override { return device_.supported; }

  // Checked in this order: the throw, then the error, then the configuration. A device set up for
  // both throws.
  Result<InputConfig> default_input_config() const override {
    if (device_.throw_in_default_config) throw std::runtime_error("scripted escape");
    if (device_.default_config_error) return fail(*device_.default_config_error);
    return device_.default_config;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                          ErrorCallback error) override {
    // Checked before logging, so a failed build never appears in opened. A failed play does appear
    // there.
    if (device_.build_error) return fail(*device_.build_error);
    {
      std::lock_guard lock(log_->lock);
      log_->opened.push_back(device_.label);
    }
    const std::uint32_t rate = device_.actual_rate != 0 ? device_.actual_rate : config.sample_rate;
    return std::unique_ptr<InputStream>(
        std::make_unique<ScriptedStream>(device_, rate, std::move(data), std::move(error), log_));
  }

 private:
  ScriptedDevice device_;
  std::shared_ptr<ScriptLog> log_;
};

class ScriptedHost final : public Host {
 public:
  ScriptedHost(ScriptedHostSpec setup_desc, std::shared_ptr<ScriptLog> log)
      : spec_(std::move(setup_desc)), log_(std::move(log)) {}

  // No default gives nullptr. An index past the devices makes at() throw.
  std::unique_ptr<Device> default_input_device() override {
    if (!spec_.default_index) return nullptr;
    return std::make_unique<ScriptedDeviceHandle>(spec_.devices.at(*spec_.default_index), log_);
  }

  // Fails as a whole when list_error is set. Otherwise it returns a fresh handle for every device
  // in spec order, including those with unreadable names or no configurations.
  Result<std::vector<std::unique_ptr<Device>>> input_devices() override {
    if (spec_.list_error) return fail(*spec_.list_error);
    std::vector<std::unique_ptr<Device>> devices;
    for (const auto& device : spec_.devices)
      devices.push_back(std::make_unique<ScriptedDeviceHandle>(device, log_));
    return devices;
  }

 private:
  ScriptedHostSpec spec_;
  std::shared_ptr<ScriptLog> log_;
};

// Each call of the factory builds a new host from its own copy of the spec, and every such host
// shares one log.
inline HostFactory scripted_host(ScriptedHostSpec setup_desc, std::shared_ptr<ScriptLog> log) {
  return [setup_desc = std::move(setup_desc), log = std::move(log)]() -> Result<std::unique_ptr<Host>> {
    return std::unique_ptr<Host>(std::make_unique<ScriptedHost>(setup_desc, log));
  };
}

// A device that offers one configuration and makes it its default.
inline ScriptedDevice device(std::string label, std::optional<std::string> name,
                             InputConfig config = {1, 16000, SampleFormat::F32}) {
  // The given configuration is both the device's only supported one and its default.
  ScriptedDevice d;
  d.label = std::move(label);
  d.name = std::move(name);
  d.supported = {config};
  d.default_config = config;
  return d;
}

}  // namespace halvoro::audio::testing
