/*
 * Builds a complete mono 16-bit PCM WAV file in memory from float samples. encode_wav checks that
 * the sizes fit the header's 32-bit fields, writes the 44-byte header with the little-endian
 * helpers put_u16 and put_u32, then converts the samples. When the compiler targets SSE2 it
 * converts eight samples at a time, and to_pcm16 handles whatever remains one by one.
 */
#include "audio/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvoro::audio {

namespace {

constexpr std::size_t kHeaderSize = 44;

void put_u16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::int16_t to_pcm16(float sample) {
  if (std::isnan(sample)) return 0;
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  // Example: 0.5 scales to 16383.5 and becomes 16383; -1.0 becomes -32767.
  return static_cast<std::int16_t>(scaled);  // truncation toward zero
}

}  // namespace

Result<WavBuffer> encode_wav(std::span<const float> samples, std::uint32_t sample_rate) {
  // The RIFF size field holds 36 plus the data size, so the data may take at most UINT32_MAX - 36
  // bytes.
  constexpr std::uint64_t kMaxData = std::numeric_limits<std::uint32_t>::max() - 36;
  // The size is widened before doubling, so the product cannot wrap even where size_t is 32 bits.
  if (static_cast<std::uint64_t>(samples.size()) * 2 > kMaxData) {
    return fail("WAV soubor by byl větší, než formát dovoluje (4 GiB)");
  }
  const auto data_size = static_cast<std::uint32_t>(samples.size() * 2);

  WavBuffer wav(kHeaderSize + data_size);
  std::uint8_t* h = wav.data();
  std::memcpy(h + 0, "RIFF", 4);
  put_u32(h + 4, 36 + data_size);
  std::memcpy(h + 8, "WAVE", 4);
  std::memcpy(h + 12, "fmt ", 4);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);  // PCM
  put_u16(h + 22, 1);  // one channel
  put_u32(h + 24, sample_rate);
  // Bytes per second are two bytes per mono frame: 16000 Hz gives 32000.
  put_u32(h + 28, sample_rate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, data_size);

  std::uint8_t* out = h + kHeaderSize;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight samples per turn, the same arithmetic as to_pcm16: max/min clamp (NaN is zeroed by
  // the ordered mask), a single-precision product, truncation, and a pack that cannot
  // saturate. SSE2 is little-endian, the file's byte order.
  const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f), scale = _mm_set1_ps(32767.0f);
  const auto convert = [&](__m128 s) {
    // The ordered compare is all ones except in NaN lanes, so the AND turns NaN lanes into 0.0.
    const __m128 clamped = _mm_and_ps(_mm_min_ps(_mm_max_ps(s, lo), hi), _mm_cmpord_ps(s, s));
    return _mm_cvttps_epi32(_mm_mul_ps(clamped, scale));
  };
  for (; i + 8 <= samples.size(); i += 8) {
    const __m128i a = convert(_mm_loadu_ps(samples.data() + i));
    const __m128i b = convert(_mm_loadu_ps(samples.data() + i + 4));
    // Packs two sets of four 32-bit values into eight 16-bit values, stored unaligned at byte
    // offset 2 × i.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_packs_epi32(a, b));
  }
#endif
  // Handles the last fewer-than-eight samples, or all of them without SSE2; the cast keeps the
  // two's-complement bits, so -1 is written as 0xFFFF.
  for (; i < samples.size(); ++i) put_u16(out + 2 * i, static_cast<std::uint16_t>(to_pcm16(samples[i])));
  return wav;
}

}  // namespace halvoro::audio
