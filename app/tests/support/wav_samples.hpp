// The samples of a 16-bit PCM WAV file as the program writes it (a 44-byte header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace halvoro::testing {

inline std::vector<std::int16_t> wav_samples(std::span<const std::uint8_t> wav) {
  std::vector<std::int16_t> out;
  for (std::size_t at = 44; at + 1 < wav.size(); at += 2) {
    out.push_back(static_cast<std::int16_t>(wav[at] | wav[at + 1] << 8));
  }
  return out;
}

}  // namespace halvoro::testing
