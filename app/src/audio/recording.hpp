// One dictation's recording: a capture thread that opens the microphone, collects mono
// samples until it is stopped or, with auto-stop, until speech has been followed by silence,
// and then hands the recording over as a 16 kHz WAV file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "audio/host.hpp"
#include "audio/samples.hpp"
#include "audio/wav.hpp"
#include "common/result.hpp"

namespace halvoro::audio {

inline constexpr std::chrono::milliseconds kLoopPeriod{50};
inline constexpr std::size_t kAutoStopWindow = 4000;  // samples at the device's rate
inline constexpr float kSpeechThreshold = 0.02f;
inline constexpr float kSilenceThreshold = 0.01f;
inline constexpr std::chrono::milliseconds kSilenceTime{1200};
inline constexpr std::size_t kLevelWindow = 16000;  // samples at the device's rate
inline constexpr std::uint32_t kTargetRate = 16000;

// What the capture thread reports once its stream plays: success or the error text.
using ReadyMessage = Status;

// The sending end of the one-shot ready channel. Destroyed without a send, it closes the
// channel, which the receiver sees as a thread that ended without reporting.
class ReadySender {
 public:
  explicit ReadySender(std::promise<ReadyMessage> promise) : promise_(std::move(promise)) {}
  // Only the first message counts; one that nobody waits for is dropped.
  void send(ReadyMessage message);

 private:
  std::promise<ReadyMessage> promise_;
  bool sent_ = false;
};

struct RecordingThreadArgs {
  ReadySender ready_tx;
  std::optional<std::string> mic;  // exact device name; none means the default input device
  std::shared_ptr<SampleBuffer> samples;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> ended;
  bool auto_stop = false;
  HostFactory open_host;  // empty: the default host
};

// The capture thread's body; its result is what Recording::stop gives.
Result<WavBuffer> recording_thread(RecordingThreadArgs args);

// The silence auto-stop, fed one level check at a time: after a level at or above the
// speech threshold, levels below the silence threshold for kSilenceTime end the recording;
// a level in between restarts the silence timer.
class AutoStop {
 public:
  // True when the recording is to end now.
  bool check(float level, std::chrono::steady_clock::time_point now);

 private:
  bool speech_ = false;
  std::optional<std::chrono::steady_clock::time_point> silence_since_;
};

// The join handle of a capture thread. Destroying it without join() detaches the thread.
class CaptureThread {
 public:
  // Runs `body` (returning Result<WavBuffer>) on a new thread. A thread that cannot be
  // created ends the program (exit status 101).
  template <typename Body>
  static CaptureThread spawn(Body body) {
    CaptureThread handle;
    handle.outcome_ = std::make_shared<std::unique_ptr<Result<WavBuffer>>>();
    try {
      handle.thread_ = std::thread([outcome = handle.outcome_, body = std::move(body)]() mutable {
        try {
          outcome->reset(new Result<WavBuffer>(body()));  // built in place, no temporary
        } catch (...) {
          // Left empty: join() reports the escaped failure.
        }
      });
    } catch (const std::system_error& e) {
      thread_creation_failed(e);
    }
    return handle;
  }

  CaptureThread(CaptureThread&&) = default;
  CaptureThread& operator=(CaptureThread&&) noexcept;
  ~CaptureThread();

  // Waits for the thread; "audio join selhal" when its body ended by an exception.
  Result<WavBuffer> join();

 private:
  CaptureThread() = default;
  [[noreturn]] static void thread_creation_failed(const std::system_error& error);

  std::thread thread_;
  // Written by the thread before it ends, read after the join.
  std::shared_ptr<std::unique_ptr<Result<WavBuffer>>> outcome_;
};

struct Recording {
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::shared_ptr<std::atomic<bool>> ended;  // set when the auto-stop has ended the recording
  std::shared_ptr<SampleBuffer> samples;
  std::optional<CaptureThread> thread;

  // Returns once the capture thread has reported that its stream plays, or its error.
  static Result<Recording> start(std::optional<std::string> mic, bool auto_stop);
  static Result<Recording> start(std::optional<std::string> mic, bool auto_stop, HostFactory open_host);

  // Stops the capture and waits for its WAV file.
  static Result<WavBuffer> stop(Recording recording);

  // RMS of the last kLevelWindow samples, 0 while there are none.
  float level() const;
};

// True when the device lists at least one supported input configuration.
bool has_input_configs(const Device& device);

// The device's name, or none when it cannot be read. The device is released.
std::optional<std::string> input_device_name(std::unique_ptr<Device> device);

}  // namespace halvoro::audio
