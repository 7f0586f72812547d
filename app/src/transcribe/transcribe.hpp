// The three cloud requests: speech to text, rewriting a text with a chat model, and text
// to speech. Each runs one request on a client of its own and blocks the calling thread.
// `timeout` bounds each wait of the request (the connection, and any stretch in which the
// transfer moves less than http::kRequestMinRate a second), not the whole exchange, which
// has the bound http::kRequestExchangeTimeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audio/wav.hpp"
#include "common/result.hpp"
#include "net/http.hpp"

namespace halvoro {

// The largest reply bodies read: the transcription and chat replies are JSON text, the
// synthesized speech is audio. A longer reply fails with an error that names the bound.
inline constexpr std::size_t kMaxTextReplyBytes = 16u << 20;
inline constexpr std::size_t kMaxSpeechReplyBytes = 64u << 20;

// Sends the WAV file (a complete file in memory) unchanged; returns the transcript
// trimmed of Unicode white space.
Result<std::string> transcribe_audio(const audio::WavBuffer& wav, std::string_view openai_api_key,
                                     std::chrono::milliseconds timeout = http::kRequestTimeout);

// Rewrites `raw` following the instruction `system`; a reply without text gives `raw`
// back. The result is trimmed of Unicode white space.
Result<std::string> compose_with_ai(const std::string& raw, const std::string& system,
                                    std::string_view openai_api_key,
                                    std::chrono::milliseconds timeout = http::kRequestTimeout);

// The audio bytes of the service's reply, unchanged.
// `voice_id` is the service's voice identifier, sent as one path segment.
Result<std::vector<std::uint8_t>> synthesize_speech(const std::string& text, std::string_view elevenlabs_api_key,
                                                    std::string_view voice_id,
                                                    std::chrono::milliseconds timeout = http::kRequestTimeout);

}  // namespace halvoro
