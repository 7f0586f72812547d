// Sample processing of a recording: the input stream's callbacks, which mix the device's
// interleaved buffers down to mono, the linear resampler and the level (RMS) of a window.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvoro::audio {

// The mono samples of one recording at the device's rate, under the sample lock.
struct SampleBuffer {
  std::mutex lock;
  std::vector<float> samples;
};

// Data callbacks: one mono sample per group of `channels` interleaved samples, the sum of the
// group (32-bit float, first to last) divided by `channels`, also for a shorter last group.
// 16-bit samples are scaled by 1/32768 first.
void on_input_f32(SampleBuffer& buffer, std::uint16_t channels, std::span<const float> data);
void on_input_i16(SampleBuffer& buffer, std::uint16_t channels, std::span<const std::int16_t> data);

// What one stream has printed: a lost device makes the audio library report the same error
// on every callback, thousands a second, and one line per burst is enough.
class StreamErrorLog {
 public:
  static constexpr std::chrono::seconds kBurstGap{1};

  // True when `text` starts a new burst: it differs from the previous error, or the
  // previous error came kBurstGap or longer before `now`.
  bool starts_burst(std::string_view text, std::chrono::steady_clock::time_point now);

 private:
  std::string last_text_;
  std::optional<std::chrono::steady_clock::time_point> last_at_;
};

// Error callback: writes "audio err: {text}" and a newline to standard error once per burst.
// The stream and the recording go on.
void on_stream_error(StreamErrorLog& log, std::string_view text);

// Linear interpolation from `from` Hz to `to` Hz, without a low-pass filter.
std::vector<float> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to);

// Root mean square of a window: squares summed in a 32-bit float from oldest to newest,
// divided by the count; 0 for an empty window.
float rms(std::span<const float> window);

}  // namespace halvoro::audio
