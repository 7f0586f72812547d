/*
 * Turns captured audio into what the recording needs. The stream callbacks mix interleaved frames
 * down to mono floats appended to a SampleBuffer under its lock; resample moves those samples to
 * another rate by linear interpolation; rms measures a window's level; StreamErrorLog and
 * on_stream_error print each burst of one repeated error once to standard error.
 */
#include "audio/samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvoro::audio {

namespace {

template <typename Sample, typename ToFloat>
void mix_down(SampleBuffer& buffer, std::uint16_t channels, std::span<const Sample> data, ToFloat to_float) {
  if (channels == 0 || data.empty()) return;
  // Rounded up: a partial last frame still yields a sample. With 2 channels, 7 samples give 4
  // outputs, the last being s6 / 2.
  const std::size_t groups = (data.size() + channels - 1) / channels;
  // The divisor stays the full channel count, including for a partial last frame.
  const float divisor = static_cast<float>(channels);

  std::lock_guard lock(buffer.lock);
  auto& out = buffer.samples;
  const std::size_t start = out.size();
  // Resizing and filling under the lock keeps level readers from seeing half-written samples.
  out.resize(start + groups);
  float* dst = out.data() + start;
  const Sample* src = data.data();
  const Sample* const end = src + data.size();
  if (channels == 1) {
    for (; src != end; ++src) *dst++ = to_float(*src);
    return;
  }
  if (channels == 2) {
    for (; end - src >= 2; src += 2) *dst++ = (to_float(src[0]) + to_float(src[1])) / divisor;
    if (src != end) *dst = to_float(*src) / divisor;
    return;
  }
  while (src != end) {
    // The last group stops at the end of the data when it is incomplete.
    const Sample* const group_end = end - src > channels ? src + channels : end;
    float sum = to_float(*src++);
    for (; src != group_end; ++src) sum += to_float(*src);
    *dst++ = sum / divisor;
  }
}

}  // namespace

void on_input_f32(SampleBuffer& buffer, std::uint16_t channels, std::span<const float> data) {
  mix_down(buffer, channels, data, [](float s) { return s; });
}

void on_input_i16(SampleBuffer& buffer, std::uint16_t channels, std::span<const std::int16_t> data) {
  // Dividing by 32768 maps -32768 to -1.0 and 32767 to just below 1.0.
  mix_down(buffer, channels, data, [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
}

bool StreamErrorLog::starts_burst(std::string_view text, std::chrono::steady_clock::time_point now) {
  // Same text within kBurstGap of the previous call continues a burst; because last_at_ moves on
  // every call, a steady repetition prints only once.
  const bool same_burst = last_at_ && text == last_text_ && now - *last_at_ < kBurstGap;
  last_at_ = now;
  if (text != last_text_) last_text_.assign(text);
  return !same_burst;
}

void on_stream_error(StreamErrorLog& log, std::string_view text) {
  if (!log.starts_burst(text, std::chrono::steady_clock::now())) return;
  std::fprintf(stderr, "audio err: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

std::vector<float> resample(std::span<const float> samples, std::uint32_t from, std::uint32_t to) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  // Equal rates copy the samples unchanged.
  if (from == to) return {samples.begin(), samples.end()};
  // A rate of 0 Hz cannot be converted from (the ratio would be infinite).
  if (from == 0) return {};

  const double ratio = static_cast<double>(to) / static_cast<double>(from);
  // Output length is floor(n * ratio): 48000 samples from 48 kHz to 16 kHz give 16000.
  const auto m = static_cast<std::size_t>(static_cast<double>(n) * ratio);
  std::vector<float> out(m);
  const float* in = samples.data();
  const auto last = static_cast<std::int64_t>(n) - 1;

  std::size_t i = 0;
#if defined(__SSE2__)
  // Four outputs per turn with the same operations as the loop below: two divisions per
  // instruction, each exactly i / ratio in doubles. It stops short of the outputs whose right
  // neighbour may be missing (the estimate is checked by position, not trusted), and the
  // 32-bit indices limit it to recordings of fewer than 2^31 samples.
  if (last < std::numeric_limits<std::int32_t>::max()) {
    const double safe = static_cast<double>(last);
    // Rough bound on outputs whose position is under last, kept four short.
    const auto bulk = static_cast<std::size_t>(std::max(0.0, std::floor(safe * ratio) - 4.0));
    const __m128d r = _mm_set1_pd(ratio);
    const __m128d four = _mm_set1_pd(4.0);
    __m128d i01 = _mm_set_pd(1.0, 0.0), i23 = _mm_set_pd(3.0, 2.0);
    for (; i + 4 <= std::min(bulk, m); i += 4) {
      const __m128d p01 = _mm_div_pd(i01, r), p23 = _mm_div_pd(i23, r);
      i01 = _mm_add_pd(i01, four);
      i23 = _mm_add_pd(i23, four);
      // Checks the highest position of the four; at or beyond last its right neighbour could be
      // past the end.
      if (_mm_cvtsd_f64(_mm_unpackhi_pd(p23, p23)) >= safe) break;  // the estimate was off
      const __m128i k01 = _mm_cvttpd_epi32(p01), k23 = _mm_cvttpd_epi32(p23);
      const __m128 f = _mm_movelh_ps(_mm_cvtpd_ps(_mm_sub_pd(p01, _mm_cvtepi32_pd(k01))),
                                     _mm_cvtpd_ps(_mm_sub_pd(p23, _mm_cvtepi32_pd(k23))));
      const int k0 = _mm_cvtsi128_si32(k01), k1 = _mm_cvtsi128_si32(_mm_srli_si128(k01, 4));
      const int k2 = _mm_cvtsi128_si32(k23), k3 = _mm_cvtsi128_si32(_mm_srli_si128(k23, 4));
      const __m128 a = _mm_set_ps(in[k3], in[k2], in[k1], in[k0]);
      const __m128 b = _mm_set_ps(in[k3 + 1], in[k2 + 1], in[k1 + 1], in[k0 + 1]);
      _mm_storeu_ps(out.data() + i, _mm_add_ps(_mm_mul_ps(_mm_sub_ps(b, a), f), a));
    }
  }
#endif
  for (; i < m; ++i) {
    // Input position of output i. From 16 kHz to 48 kHz (ratio 3), i = 4 gives p = 1.333, so out =
    // in[1] + (in[2] - in[1]) * 0.333.
    const double p = static_cast<double>(i) / ratio;
    const auto k = static_cast<std::int64_t>(p);  // p >= 0: truncation is the floor
    // Since i < floor(n * ratio), p < n and k never passes last; at k == last the right neighbour
    // is taken as a itself.
    const float a = k <= last ? in[k] : 0.0f;
    const float b = k < last ? in[k + 1] : a;
    const auto f = static_cast<float>(p - static_cast<double>(k));
    out[i] = (b - a) * f + a;
  }
  return out;
}

float rms(std::span<const float> window) {
  if (window.empty()) return 0.0f;
  float sum = 0.0f;
  for (const float s : window) sum += s * s;
  // Root of the mean square; an empty window gives 0.
  return std::sqrt(sum / static_cast<float>(window.size()));
}

}  // namespace halvoro::audio
