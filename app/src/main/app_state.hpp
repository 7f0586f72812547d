// The shared application state: the current settings and the running recording, each
// under a lock of its own. Lock order: the recording lock before the settings lock, and
// the recording lock before a recording's sample lock; the settings lock is never held
// while another lock is taken.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "audio/recording.hpp"
#include "common/fatal.hpp"
#include "settings/config.hpp"

namespace halvoro {

// A value behind a mutex, reached only through `with`. A holder that throws leaves the
// value in an unknown state, so that ends the program (the counterpart of a poisoned lock).
template <typename T>
class Locked {
 public:
  explicit Locked(T value) : value_(std::move(value)) {}

  template <typename Fn>
  decltype(auto) with(Fn&& fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      return std::forward<Fn>(fn)(value_);
    } catch (const std::exception& e) {
      poisoned(e.what());
    } catch (...) {
      poisoned("unknown exception");
    }
  }

 private:
  [[noreturn]] static void poisoned(const char* what) {
    fatal(std::string("Halvoro: a lock holder failed: ") + what);
  }

  std::mutex mutex_;
  T value_;
};

struct AppState {
  explicit AppState(Config loaded) : config(std::move(loaded)), current_recording(std::nullopt) {}

  Locked<Config> config;
  Locked<std::optional<audio::Recording>> current_recording;
};

}  // namespace halvoro
