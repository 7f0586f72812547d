// The audio capture library as the recording sees it: a host with input devices, their
// names and configurations, and input streams that deliver interleaved sample buffers to a
// callback on a thread of the library's own. The program's host is RtAudio's default API
// (open_default_host); tests put a scripted host in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace halvoro::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// "I16", "F32", ...: the name an unsupported format is refused with.
std::string_view sample_format_name(SampleFormat format);

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

using F32Callback = std::function<void(std::span<const float>)>;
using I16Callback = std::function<void(std::span<const std::int16_t>)>;
// The stream's sample type is the one of the callback it is built with.
using DataCallback = std::variant<F32Callback, I16Callback>;
using ErrorCallback = std::function<void(std::string_view)>;

// A built input stream. Destroying it releases it: once the destructor returns, neither
// callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
  // The rate the device actually runs at, which may differ from the one asked for.
  virtual std::uint32_t sample_rate() const = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<std::vector<InputConfig>> supported_input_configs() const = 0;
  virtual Result<InputConfig> default_input_config() const = 0;
  // The data callback receives only buffers read from the device, interleaved, `channels`
  // samples per frame. Callbacks run on the library's stream thread.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config,
                                                                  DataCallback data, ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // None when the host has no input device.
  virtual std::unique_ptr<Device> default_input_device() = 0;
  // In the library's order.
  virtual Result<std::vector<std::unique_ptr<Device>>> input_devices() = 0;
};

using HostFactory = std::function<Result<std::unique_ptr<Host>>()>;

// RtAudio's default API: the first compiled one that has devices (JACK, PulseAudio, ALSA).
Result<std::unique_ptr<Host>> open_default_host();

// The input devices of the default host.
Result<std::vector<std::unique_ptr<Device>>> default_host_input_devices();

}  // namespace halvoro::audio
