// What a finished recording costs to turn into its WAV file, against copying its samples
// once, and what one data callback costs on the stream thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "audio/samples.hpp"
#include "audio/wav.hpp"

namespace {

using halvoro::audio::encode_wav;
using halvoro::audio::on_input_f32;
using halvoro::audio::on_input_i16;
using halvoro::audio::resample;
using halvoro::audio::SampleBuffer;

const std::vector<float>& minute_at_48k() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(60 * 48000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0576f);
    return s;
  }();
  return samples;
}

void BM_CopyMinute(benchmark::State& state) {
  const auto& in = minute_at_48k();
  std::vector<float> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size() * sizeof(float)));
}
BENCHMARK(BM_CopyMinute)->Unit(benchmark::kMillisecond);

void BM_ResampleAndEncodeMinute(benchmark::State& state) {
  const auto& in = minute_at_48k();
  for (auto _ : state) {
    auto converted = resample(in, 48000, 16000);
    auto wav = encode_wav(converted, 16000);
    benchmark::DoNotOptimize(wav);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size() * sizeof(float)));
}
BENCHMARK(BM_ResampleAndEncodeMinute)->Unit(benchmark::kMillisecond);

// 10 ms of stereo at 48 kHz, appended to a buffer that is emptied now and then so that it
// keeps its capacity, as a long recording's does.
template <typename Sample>
void callback_bench(benchmark::State& state,
                    void (*callback)(SampleBuffer&, std::uint16_t, std::span<const Sample>), Sample value) {
  const std::vector<Sample> buffer(2 * 480, value);
  SampleBuffer samples;
  samples.samples.reserve(48000 * 10);
  for (auto _ : state) {
    callback(samples, 2, buffer);
    if (samples.samples.size() >= 48000 * 10) samples.samples.clear();
  }
}
void BM_StereoCallback10msF32(benchmark::State& state) { callback_bench<float>(state, on_input_f32, 0.25f); }
void BM_StereoCallback10msI16(benchmark::State& state) {
  callback_bench<std::int16_t>(state, on_input_i16, std::int16_t{8192});
}
BENCHMARK(BM_StereoCallback10msF32);
BENCHMARK(BM_StereoCallback10msI16);

// Prints the runs as usual and remembers each one's time for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
  }
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double copy = reporter.time("BM_CopyMinute");
  const double convert = reporter.time("BM_ResampleAndEncodeMinute");
  if (copy > 0 && convert > 0) {
    std::printf(
        "resample 48000->16000 + encode_wav of 60 s: %.2fx one memcpy of the input (goal: at most 3x)\n",
        convert / copy);
  }
  benchmark::Shutdown();
  return 0;
}
