// The audio seam over RtAudio 5.
//
// What RtAudio does that shapes this file:
// - Its error callback carries no user data. It runs on the stream thread right after a
//   failed read (the data callback ran on that thread just before), or on the calling
//   thread inside startStream and friends, where it replaces the exception that would
//   otherwise be thrown. A thread-local pointer routes it to the right stream.
// - The ALSA and PulseAudio backends call the data callback before each read, with the
//   buffer of the previous read: the first call brings a period of zeros, and a call after a
//   failed read brings the previous buffer again. Neither is passed on.
// - After an overrun that it recovered from, ALSA's backend reports whatever error text it
//   kept from before; the overflow flag of the next callback tells it apart, so an error is
//   passed on at that callback.
// - A lost device fails every read at once, so the stream thread would spin; after the
//   second error in a row it waits one buffer's time before the next attempt.
#include <RtAudio.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "audio/host.hpp"
#include "common/text.hpp"

namespace halvoro::audio {

namespace {

std::string error_text(const std::string& message) {
  std::string text = trim_unicode_whitespace(message);
  return text.empty() ? std::string("RtAudio: neznámá chyba") : text;
}

struct StreamContext {
  DataCallback data;
  ErrorCallback error;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  unsigned int buffer_frames = 0;
  // Stream thread only: the next buffer does not come from the device.
  bool skip_next = false;
  int errors_in_row = 0;
  std::optional<std::string> pending_error;
  // Calling thread only: the first error RtAudio reported instead of throwing.
  std::optional<std::string> call_error;
};

thread_local StreamContext* t_stream = nullptr;
thread_local bool t_in_call = false;

// Routes the error callback of RtAudio calls made on this thread to `ctx`.
class CallScope {
 public:
  explicit CallScope(StreamContext* ctx) : saved_stream_(t_stream), saved_in_call_(t_in_call) {
    t_stream = ctx;
    t_in_call = true;
  }
  ~CallScope() {
    t_stream = saved_stream_;
    t_in_call = saved_in_call_;
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  StreamContext* saved_stream_;
  bool saved_in_call_;
};

void report_pending(StreamContext& ctx, RtAudioStreamStatus status) {
  if (!ctx.pending_error) return;
  std::string text = std::move(*ctx.pending_error);
  ctx.pending_error.reset();
  if (status & RTAUDIO_INPUT_OVERFLOW) text = "RtAudio: přetečení vstupu (overrun), část zvuku se ztratila";
  if (ctx.error) ctx.error(text);
}

int on_rt_input(void* /*output*/, void* input, unsigned int frames, double /*stream_time*/,
                RtAudioStreamStatus status, void* user) {
  auto* ctx = static_cast<StreamContext*>(user);
  t_stream = ctx;
  report_pending(*ctx, status);
  if (ctx->skip_next) {
    ctx->skip_next = false;
    return 0;
  }
  ctx->errors_in_row = 0;
  if (input == nullptr || frames == 0) return 0;
  const std::size_t count = static_cast<std::size_t>(frames) * ctx->channels;
  if (auto* f32 = std::get_if<F32Callback>(&ctx->data)) {
    (*f32)(std::span<const float>(static_cast<const float*>(input), count));
  } else if (auto* i16 = std::get_if<I16Callback>(&ctx->data)) {
    (*i16)(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), count));
  }
  return 0;
}

void on_rt_error(RtAudioError::Type type, const std::string& message) {
  StreamContext* ctx = t_stream;
  if (ctx == nullptr) return;
  if (t_in_call) {
    if (type != RtAudioError::WARNING && !ctx->call_error) ctx->call_error = error_text(message);
    return;
  }
  ctx->skip_next = true;
  ctx->pending_error = error_text(message);
  if (++ctx->errors_in_row > 1 && ctx->sample_rate > 0) {
    std::this_thread::sleep_for(
        std::chrono::microseconds(1'000'000ULL * ctx->buffer_frames / ctx->sample_rate));
  }
}

// The backends whose data callback runs before the read it delivers.
bool reads_after_callback(RtAudio::Api api) {
  return api == RtAudio::LINUX_ALSA || api == RtAudio::LINUX_PULSE || api == RtAudio::LINUX_OSS;
}

// RtAudio's preference for a device's default format: the two the capture takes first,
// then the one that is there, which the capture refuses by name.
std::optional<SampleFormat> preferred_format(RtAudioFormat native) {
  static constexpr std::pair<RtAudioFormat, SampleFormat> kOrder[] = {
      {RTAUDIO_FLOAT32, SampleFormat::F32}, {RTAUDIO_SINT16, SampleFormat::I16},
      {RTAUDIO_SINT32, SampleFormat::I32},  {RTAUDIO_SINT24, SampleFormat::I24},
      {RTAUDIO_SINT8, SampleFormat::I8},    {RTAUDIO_FLOAT64, SampleFormat::F64},
  };
  for (const auto& [bit, format] : kOrder) {
    if (native & bit) return format;
  }
  return std::nullopt;
}

// The ALSA PCM name of RtAudio's ALSA device `index`: "default" first when its control
// device opens, then "hw:card,device" in card order, as RtAudio enumerates them.
std::optional<std::string> alsa_pcm_name(unsigned int index) {
  unsigned int n = 0;
  snd_ctl_t* ctl = nullptr;
  if (snd_ctl_open(&ctl, "default", SND_CTL_NONBLOCK) == 0) {
    snd_ctl_close(ctl);
    if (index == 0) return "default";
    n = 1;
  }
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    const std::string card_name = "hw:" + std::to_string(card);
    if (snd_ctl_open(&ctl, card_name.c_str(), SND_CTL_NONBLOCK) < 0) continue;
    int device = -1;
    while (snd_ctl_pcm_next_device(ctl, &device) == 0 && device >= 0) {
      if (n++ == index) {
        snd_ctl_close(ctl);
        return card_name + "," + std::to_string(device);
      }
    }
    snd_ctl_close(ctl);
  }
  return std::nullopt;
}

// The capture format of an ALSA device that RtAudio could not probe because it offers none
// of the formats RtAudio converts from: a name for the refusal.
std::optional<SampleFormat> alsa_unusable_format(const std::string& pcm_name) {
  static constexpr std::pair<snd_pcm_format_t, SampleFormat> kFormats[] = {
      {SND_PCM_FORMAT_U8, SampleFormat::U8},       {SND_PCM_FORMAT_S24_3LE, SampleFormat::I24},
      {SND_PCM_FORMAT_S24_3BE, SampleFormat::I24}, {SND_PCM_FORMAT_U16_LE, SampleFormat::U16},
      {SND_PCM_FORMAT_U16_BE, SampleFormat::U16},  {SND_PCM_FORMAT_U24_3LE, SampleFormat::U24},
      {SND_PCM_FORMAT_U24_3BE, SampleFormat::U24}, {SND_PCM_FORMAT_U24_LE, SampleFormat::U24},
      {SND_PCM_FORMAT_U32_LE, SampleFormat::U32},  {SND_PCM_FORMAT_U32_BE, SampleFormat::U32},
  };
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, pcm_name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) return std::nullopt;
  snd_pcm_hw_params_t* params = nullptr;
  std::optional<SampleFormat> found;
  if (snd_pcm_hw_params_malloc(&params) == 0) {
    if (snd_pcm_hw_params_any(pcm, params) >= 0) {
      for (const auto& [alsa, format] : kFormats) {
        if (snd_pcm_hw_params_test_format(pcm, params, alsa) == 0) {
          found = format;
          break;
        }
      }
    }
    snd_pcm_hw_params_free(params);
  }
  snd_pcm_close(pcm);
  return found;
}

class RtStream final : public InputStream {
 public:
  RtStream(std::shared_ptr<RtAudio> rt, std::unique_ptr<StreamContext> ctx)
      : rt_(std::move(rt)), ctx_(std::move(ctx)) {}

  ~RtStream() override {
    CallScope scope(ctx_.get());
    try {
      if (rt_->isStreamOpen()) rt_->closeStream();  // joins the stream thread
    } catch (const std::exception&) {
      // Nothing is left to report to: the recording is over.
    }
    report_pending(*ctx_, 0);
  }

  Status play() override {
    CallScope scope(ctx_.get());
    try {
      rt_->startStream();
    } catch (const std::exception& e) {
      return fail(error_text(e.what()));
    }
    if (ctx_->call_error) return fail(*ctx_->call_error);
    return {};
  }

  std::uint32_t sample_rate() const override { return ctx_->sample_rate; }

 private:
  std::shared_ptr<RtAudio> rt_;
  std::unique_ptr<StreamContext> ctx_;
};

class RtDevice final : public Device {
 public:
  RtDevice(std::shared_ptr<RtAudio> rt, unsigned int index, RtAudio::DeviceInfo info)
      : rt_(std::move(rt)), index_(index), info_(std::move(info)) {}

  Result<std::string> name() const override {
    if (info_.name.empty()) return fail("název zvukového zařízení nelze zjistit");
    return info_.name;
  }

  Result<std::vector<InputConfig>> supported_input_configs() const override {
    std::vector<InputConfig> configs;
    if (!info_.probed || info_.inputChannels == 0) return configs;
    static constexpr std::pair<RtAudioFormat, SampleFormat> kFormats[] = {
        {RTAUDIO_SINT8, SampleFormat::I8},    {RTAUDIO_SINT16, SampleFormat::I16},
        {RTAUDIO_SINT24, SampleFormat::I24},  {RTAUDIO_SINT32, SampleFormat::I32},
        {RTAUDIO_FLOAT32, SampleFormat::F32}, {RTAUDIO_FLOAT64, SampleFormat::F64},
    };
    for (const auto& [bit, format] : kFormats) {
      if (!(info_.nativeFormats & bit)) continue;
      for (const unsigned int rate : info_.sampleRates) configs.push_back({channels(), rate, format});
    }
    return configs;
  }

  Result<InputConfig> default_input_config() const override {
    if (info_.probed) {
      const auto format = preferred_format(info_.nativeFormats);
      const unsigned int rate = info_.preferredSampleRate != 0 ? info_.preferredSampleRate
                                : info_.sampleRates.empty()    ? 0
                                                               : info_.sampleRates.front();
      if (format && rate != 0) return InputConfig{channels(), rate, *format};
    } else if (rt_->getCurrentApi() == RtAudio::LINUX_ALSA) {
      if (const auto pcm = alsa_pcm_name(index_)) {
        if (const auto format = alsa_unusable_format(*pcm)) {
          return InputConfig{channels(), info_.preferredSampleRate, *format};
        }
      }
    }
    return fail("výchozí nastavení vstupu zvukového zařízení nelze zjistit");
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, DataCallback data,
                                                          ErrorCallback error) override {
    auto ctx = std::make_unique<StreamContext>();
    const RtAudioFormat format = std::holds_alternative<F32Callback>(data) ? RTAUDIO_FLOAT32 : RTAUDIO_SINT16;
    ctx->data = std::move(data);
    ctx->error = std::move(error);
    ctx->channels = config.channels;
    ctx->skip_next = reads_after_callback(rt_->getCurrentApi());

    RtAudio::StreamParameters params;
    params.deviceId = index_;
    params.nChannels = config.channels;
    params.firstChannel = 0;
    // RtAudio has no default period (0 asks for the smallest the device allows): 10 ms.
    unsigned int frames = std::max(config.sample_rate / 100, 32u);
    try {
      CallScope scope(ctx.get());
      rt_->openStream(nullptr, &params, format, config.sample_rate, &frames, &on_rt_input, ctx.get(), nullptr,
                      &on_rt_error);
      ctx->sample_rate = rt_->getStreamSampleRate();
    } catch (const std::exception& e) {
      return fail(error_text(e.what()));
    }
    if (ctx->call_error) {
      rt_->closeStream();
      return fail(*ctx->call_error);
    }
    ctx->buffer_frames = frames;
    return std::unique_ptr<InputStream>(std::make_unique<RtStream>(rt_, std::move(ctx)));
  }

 private:
  // Mono and stereo microphones as they are; a multi-channel interface is opened on its
  // first two channels.
  std::uint16_t channels() const { return static_cast<std::uint16_t>(std::min(info_.inputChannels, 2u)); }

  std::shared_ptr<RtAudio> rt_;
  unsigned int index_;
  RtAudio::DeviceInfo info_;
};

class RtHost final : public Host {
 public:
  explicit RtHost(std::shared_ptr<RtAudio> rt) : rt_(std::move(rt)) {}

  // RtAudio answers 0 even without devices, and a device without input may sit at that index.
  std::unique_ptr<Device> default_input_device() override {
    try {
      const unsigned int count = rt_->getDeviceCount();
      if (count == 0) return nullptr;
      const unsigned int index = rt_->getDefaultInputDevice();
      if (index >= count) return nullptr;
      RtAudio::DeviceInfo info = rt_->getDeviceInfo(index);
      if (info.inputChannels == 0) return nullptr;
      return std::make_unique<RtDevice>(rt_, index, std::move(info));
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  Result<std::vector<std::unique_ptr<Device>>> input_devices() override {
    std::vector<std::unique_ptr<Device>> devices;
    try {
      const unsigned int count = rt_->getDeviceCount();
      for (unsigned int i = 0; i < count; ++i) {
        RtAudio::DeviceInfo info = rt_->getDeviceInfo(i);
        if (info.inputChannels > 0) devices.push_back(std::make_unique<RtDevice>(rt_, i, std::move(info)));
      }
    } catch (const std::exception& e) {
      return fail(error_text(e.what()));
    }
    return devices;
  }

 private:
  std::shared_ptr<RtAudio> rt_;
};

// ALSA's library reports its own configuration trouble (no card, no "default" device) on
// standard error, line by line, and the same trouble comes back to us as an error code
// where it matters; its messages are dropped.
void drop_alsa_message(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/,
                       const char* /*fmt*/, ...) {}

}  // namespace

// RtAudio's own choice of API, made here so that its probing warnings stay off standard
// error: the first compiled API with a device, else the last one tried. RtAudio's errors
// reach the program as exceptions or through the stream's error callback, never printed.
Result<std::unique_ptr<Host>> open_default_host() {
  static std::once_flag quiet_alsa;
  std::call_once(quiet_alsa, [] { snd_lib_error_set_handler(&drop_alsa_message); });
  try {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    std::shared_ptr<RtAudio> chosen;
    for (const RtAudio::Api api : apis) {
      chosen = std::make_shared<RtAudio>(api);
      chosen->showWarnings(false);
      if (chosen->getDeviceCount() > 0) break;
    }
    if (!chosen) return fail("RtAudio: není k dispozici žádné zvukové rozhraní");
    return std::unique_ptr<Host>(std::make_unique<RtHost>(std::move(chosen)));
  } catch (const std::exception& e) {
    return fail(error_text(e.what()));
  }
}

}  // namespace halvoro::audio
