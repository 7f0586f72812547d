/*
 * Runs one dictation's capture. Recording::start spawns a CaptureThread whose body,
 * recording_thread, opens host, device and stream, reports through ReadySender's promise, then
 * loops in monitor until stop_flag is set or AutoStop ends it. The stream's callbacks append mono
 * samples to the shared SampleBuffer under its lock, and Recording::level reads the same buffer
 * from the caller's thread. start returns only after the ready message, so an opening failure
 * comes back from start itself. Recording::stop sets stop_flag and joins the thread for the
 * resampled WAV.
 */
#include "audio/recording.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <system_error>
#include <vector>

#include "common/fatal.hpp"

namespace halvoro::audio {

namespace {

float level_of_last(SampleBuffer& buffer, std::size_t window) {
  std::lock_guard lock(buffer.lock);
  const auto& samples = buffer.samples;
  // The window may be longer than what has been recorded; clamping n keeps the span inside the
  // buffer, and an empty buffer gives rms of an empty span, 0.
  const std::size_t n = std::min(samples.size(), window);
  return rms(std::span<const float>(samples.data() + (samples.size() - n), n));
}

// With a name, the first listed device that both has input configurations and whose readable name
// matches exactly; devices whose name fails are skipped.
Result<std::unique_ptr<Device>> choose_device(Host& host, const std::optional<std::string>& mic) {
  if (!mic) {
    auto device = host.default_input_device();
    if (!device) return fail("žádný výchozí mikrofon");
    return device;
  }
  auto devices = TRY(host.input_devices());
  for (auto& device : devices) {
    if (!has_input_configs(*device)) continue;
    const auto name = device->name();
    if (name && *name == *mic) return std::move(device);
  }
  return fail("mikrofon nenalezen: " + *mic);
}

// Steps up to a playing stream. Whatever was opened on the way is released on failure.
Result<std::unique_ptr<InputStream>> open_stream(const RecordingThreadArgs& args) {
  // An empty factory means the default host.
  auto host = TRY(args.open_host ? args.open_host() : open_default_host());
  auto device = TRY(choose_device(*host, args.mic));

  const auto config = TRY(device->default_input_config());
  // The channel count is captured by each callback so mix_down knows the frame width.
  const std::uint16_t channels = config.channels;
  const StreamConfig stream_config{channels, config.sample_rate};

  DataCallback data;
  // Only I16 and F32 get a callback; any other format, such as I24, is refused by its name.
  switch (config.sample_format) {
    case SampleFormat::I16:
      data = I16Callback([samples = args.samples, channels](std::span<const std::int16_t> buffer) {
        on_input_i16(*samples, channels, buffer);
      });
      break;
    case SampleFormat::F32:
      data = F32Callback([samples = args.samples, channels](std::span<const float> buffer) {
        on_input_f32(*samples, channels, buffer);
      });
      break;
    default:
      return fail("nepodporovaný formát vstupu: " + std::string(sample_format_name(config.sample_format)));
  }
  // The log is captured by value and mutable, so its burst state lives as long as this stream's
  // error callback.
  ErrorCallback error = [log = StreamErrorLog{}](std::string_view text) mutable {
    on_stream_error(log, text);
  };

  auto stream = TRY(device->build_input_stream(stream_config, std::move(data), std::move(error)));
  // If play fails, the stream is destroyed on return, which releases it.
  TRY(stream->play());
  return stream;
}

void monitor(const RecordingThreadArgs& args) {
  AutoStop rule;
  while (!args.stop_flag->load()) {
    std::this_thread::sleep_for(kLoopPeriod);
    if (!args.auto_stop) continue;
    const float level = level_of_last(*args.samples, kAutoStopWindow);
    // With auto-stop, a level check happens each 50 ms pass of the loop.
    if (rule.check(level, std::chrono::steady_clock::now())) {
      args.ended->store(true);
      return;
    }
  }
}

}  // namespace

void ReadySender::send(ReadyMessage message) {
  // A second send is ignored, since set_value twice on a promise throws.
  if (sent_) return;
  sent_ = true;
  promise_.set_value(std::move(message));
}

Result<WavBuffer> recording_thread(RecordingThreadArgs args) {
  auto stream = open_stream(args);
  if (!stream) {
    // Reporting before returning wakes start's wait.
    args.ready_tx.send(fail(stream.error()));
    return fail(stream.error());
  }
  // Read while the stream still exists.
  const std::uint32_t device_rate = (*stream)->sample_rate();
  args.ready_tx.send({});

  monitor(args);

  // After the reset no callback runs, so the copy under the lock is final.
  stream->reset();  // no sample is appended after this
  std::vector<float> samples;
  {
    std::lock_guard lock(args.samples->lock);
    samples = args.samples->samples;
  }
  // For example 48000 samples at 48 kHz become 16000 at 16 kHz.
  const std::vector<float> converted = resample(samples, device_rate, kTargetRate);
  return encode_wav(converted, kTargetRate);
}

bool AutoStop::check(float level, std::chrono::steady_clock::time_point now) {
  if (level >= kSpeechThreshold) {
    speech_ = true;
    silence_since_.reset();
    return false;
  }
  // Before any speech, quiet levels never start the timer.
  if (!speech_ || level >= kSilenceThreshold) {
    silence_since_.reset();
    return false;
  }
  // The first quiet level only starts the timer; the stop comes once 1200 ms have passed since it.
  if (!silence_since_) {
    silence_since_ = now;
    return false;
  }
  return now - *silence_since_ >= kSilenceTime;
}

void CaptureThread::thread_creation_failed(const std::system_error& error) {
  fatal(std::string("nelze spustit audio vlákno: ") + error.what());
}

CaptureThread& CaptureThread::operator=(CaptureThread&& other) noexcept {
  if (this != &other) {
    // Detaching the old thread keeps std::thread from ending the program when overwritten.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

CaptureThread::~CaptureThread() {
  if (thread_.joinable()) thread_.detach();
}

Result<WavBuffer> CaptureThread::join() {
  // A moved-from handle has neither thread nor outcome.
  if (!thread_.joinable() || !outcome_) return fail("audio join selhal");
  thread_.join();
  // The outcome is empty when the body ended by an exception.
  if (!*outcome_) return fail("audio join selhal");
  return std::move(**outcome_);
}

Result<Recording> Recording::start(std::optional<std::string> mic, bool auto_stop) {
  return start(std::move(mic), auto_stop, HostFactory{});
}

Result<Recording> Recording::start(std::optional<std::string> mic, bool auto_stop, HostFactory open_host) {
  auto samples = std::make_shared<SampleBuffer>();
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::promise<ReadyMessage> ready;
  std::future<ReadyMessage> ready_rx = ready.get_future();

  RecordingThreadArgs args{
      ReadySender(std::move(ready)), std::move(mic), samples, stop_flag, ended, auto_stop,
      std::move(open_host)};
  CaptureThread thread =
      CaptureThread::spawn([args = std::move(args)]() mutable { return recording_thread(std::move(args)); });

  ReadyMessage ready_message = fail("audio vlákno skončilo neočekávaně");
  try {
    // Throws future_error when the sender was destroyed without a send.
    ready_message = ready_rx.get();
  } catch (const std::future_error&) {
    // The thread ended without reporting.
  }
  if (!ready_message) {
    // The thread has already released what it opened; joining only waits for it to end.
    (void)thread.join();
    return fail(ready_message.error());
  }
  return Recording{std::move(stop_flag), std::move(ended), std::move(samples), std::move(thread)};
}

Result<WavBuffer> Recording::stop(Recording recording) {
  // The flag is set even when no thread is left to join.
  if (recording.stop_flag) recording.stop_flag->store(true);
  if (!recording.thread) return fail("nahrávání neběží");
  // Moving the thread out leaves the recording with none, so a second join is impossible.
  CaptureThread thread = std::move(*recording.thread);
  recording.thread.reset();
  return thread.join();
}

float Recording::level() const {
  if (!samples) return 0.0f;
  return level_of_last(*samples, kLevelWindow);
}

bool has_input_configs(const Device& device) {
  // A failed listing counts as no configurations.
  const auto configs = device.supported_input_configs();
  return configs && !configs->empty();
}

std::optional<std::string> input_device_name(std::unique_ptr<Device> device) {
  if (!device) return std::nullopt;
  auto name = device->name();
  if (!name) return std::nullopt;
  return std::move(*name);
}

}  // namespace halvoro::audio
