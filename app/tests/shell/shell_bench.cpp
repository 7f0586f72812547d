// What a page load and an invoke cost in the shell core: serving a page (decompression,
// nonce, policy) against decompression alone, and routing an invoke through the access
// check and the program's handler against parsing its message alone.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "fixture_pages.hpp"
#include "shell/app_core.hpp"

namespace halvoro::shell {
namespace {

const Context& context() {
  static const Context c = *build_context(fixture_pages());
  return c;
}

void BM_DecompressPage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(context().pages.read("/overlay.html"));
}
BENCHMARK(BM_DecompressPage);

void BM_ServePage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(serve_page(context(), "/overlay.html"));
}
BENCHMARK(BM_ServePage);

constexpr const char* kMessage = R"({"cmd":"plugin:event|listen","args":{"event":"toggle-dictation"}})";

void BM_ParseInvokeMessage(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kMessage));
}
BENCHMARK(BM_ParseInvokeMessage);

void BM_RouteShellCommand(benchmark::State& state) {
  AppCore core;
  core.context = context();
  for (auto _ : state) {
    Reply reply;
    core.handle_invoke("main", ExecutionContext::local, kMessage, reply);
    benchmark::DoNotOptimize(reply.text());
    core.listeners.forget_window("main");
  }
}
BENCHMARK(BM_RouteShellCommand);

}  // namespace
}  // namespace halvoro::shell

BENCHMARK_MAIN();
