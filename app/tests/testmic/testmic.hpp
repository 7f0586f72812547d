// The test microphone for GoogleTest suites (link `halvoro_testmic`): a TestMic writes a raw
// file and its ALSA configuration into a temporary folder and makes that microphone the only
// audio device of this process, with sound servers kept out of the audio library's reach.
// Programs started from the test inherit it through the environment.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvoro::testmic {

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Faults the microphone shows, in frames from the start of the stream (0: none).
struct Faults {
  unsigned lose_after = 0;  // every read fails from then on, as with a microphone pulled out
  unsigned xrun_after = 0;  // one overrun is reported; no frame of the file is lost
};

class TestMic {
 public:
  // `raw` holds interleaved samples in `format` (an ALSA format name: "S16_LE", "FLOAT_LE",
  // "S32_LE", "S24_3LE", "U8", ...).
  TestMic(const std::vector<std::uint8_t>& raw, const std::string& format, unsigned rate, unsigned channels,
          Faults faults = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvoro-testmic-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("testmic: mkdtemp failed");
    dir_ = pattern;
    const auto raw_path = dir_ / "mic.raw";
    std::ofstream(raw_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    config_ = dir_ / "asound.conf";
    const std::string env = "HALVORO_TESTMIC_LOSE_AFTER=" + std::to_string(faults.lose_after) +
                            " HALVORO_TESTMIC_XRUN_AFTER=" + std::to_string(faults.xrun_after) + " ";
    const std::string command = env + shell_quote(HALVORO_TESTMIC_CONFIG) + " " +
                                shell_quote(raw_path.string()) + " " + shell_quote(format) + " " +
                                std::to_string(rate) + " " + std::to_string(channels) + " " +
                                shell_quote(config_.string()) + " " + shell_quote(HALVORO_TESTMIC_DIR);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("testmic: " + command + " failed");
    setenv("ALSA_CONFIG_PATH", config_.c_str(), 1);
    setenv("PULSE_SERVER", "unix:/nonexistent/halvoro-testmic", 1);
    setenv("JACK_DEFAULT_SERVER", "halvoro-testmic-none", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
  }

  ~TestMic() {
    unsetenv("ALSA_CONFIG_PATH");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  TestMic(const TestMic&) = delete;
  TestMic& operator=(const TestMic&) = delete;

  const std::filesystem::path& config_path() const { return config_; }

 private:
  std::filesystem::path dir_;
  std::filesystem::path config_;
};

// Raw bytes of samples in host (little-endian) order.
template <typename Sample>
std::vector<std::uint8_t> raw_bytes(const std::vector<Sample>& samples) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(samples.data());
  return {bytes, bytes + samples.size() * sizeof(Sample)};
}

}  // namespace halvoro::testmic
