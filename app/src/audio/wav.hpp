// A recording as a WAV file in memory: what the speech-to-text request uploads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"

namespace halvoro::audio {

// A complete WAV file: the 44-byte RIFF/PCM header (one channel, 16-bit signed samples,
// little-endian) followed by the samples, with no other chunk.
using WavBuffer = std::vector<std::uint8_t>;

// Samples are clamped to [-1, 1] and scaled by 32767 with truncation, so -32768 never occurs
// and NaN becomes 0. Fails only when the file would not fit the format's 32-bit sizes.
Result<WavBuffer> encode_wav(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace halvoro::audio
