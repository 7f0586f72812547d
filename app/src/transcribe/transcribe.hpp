// The three cloud requests: speech to text, rewriting a text with a chat model, and text
// to speech. Each runs one request on a client of its own and blocks the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/wav.hpp"
#include "common/result.hpp"
#include "main/config.hpp"
#include "transcribe/http.hpp"

namespace halvoro {

// Sends the WAV file (a complete file in memory) unchanged; returns the transcript
// trimmed of Unicode white space.
Result<std::string> transcribe_audio(const audio::WavBuffer& wav, const Config& config,
                                     std::chrono::milliseconds timeout = http::kRequestTimeout);

// Rewrites `raw` following the instruction `system`; a reply without text gives `raw`
// back. The result is trimmed of Unicode white space.
Result<std::string> compose_with_ai(const std::string& raw, const std::string& system, const Config& config,
                                    std::chrono::milliseconds timeout = http::kRequestTimeout);

// The audio bytes of the service's reply, unchanged.
Result<std::vector<std::uint8_t>> synthesize_speech(
    const std::string& text, const Config& config, std::chrono::milliseconds timeout = http::kRequestTimeout);

}  // namespace halvoro
