// Downloads a 200 MB model body from a loopback server and reports the throughput and how
// much the process's peak resident memory grew meanwhile (the body is streamed, so the
// growth should stay far below the body's size). The baseline is the same byte stream read
// by a plain socket loop into a file through the same 64 KiB buffer, in the same run.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "models/models.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace fs = std::filesystem;
using halvoro::testing::Connection;
using halvoro::testing::LoopbackServer;
using halvoro::testing::RecordedRequest;

constexpr size_t kBodySize = 200u * 1024 * 1024;
constexpr size_t kChunk = 65536;

// The server streams the body from one chunk, so it never holds the body either.
void stream_body(const RecordedRequest&, Connection& c) {
  static const std::string chunk(kChunk, 'm');
  c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\nConnection: close\r\n\r\n");
  for (size_t sent = 0; sent < kBodySize; sent += kChunk) {
    if (!c.send(chunk)) return;
  }
}

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return -1;
}

// Resets the peak to the current resident size (Linux: "5" to clear_refs).
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The baseline: a bare GET over a socket, the body written to a file in 64 KiB reads.
double raw_socket_seconds(int port, const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const std::string request = "GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
  (void)!::write(fd, request.data(), request.size());
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  static char buffer[kChunk];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) (void)!::write(out, buffer, static_cast<size_t>(n));
  ::fsync(out);
  ::close(out);
  ::close(fd);
  return seconds_since(start);
}

void BM_ModelDownload200MB(benchmark::State& state) {
  char pattern[] = "/tmp/halvoro-bench-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  halvoro::testing::ScopedEnv env;
  LoopbackServer server(stream_body);
  env.set("HALVORO_MODELS_BASE_URL", server.url());
  const fs::path model = root / "Halvoro" / "models" / "ggml-medium.bin";

  double raw_seconds = 0, download_seconds = 0;
  long growth_kib = 0;
  for (auto _ : state) {
    raw_seconds = raw_socket_seconds(server.port(), root / "raw.bin");
    fs::remove(root / "raw.bin");
    fs::remove(model);

    const bool peak_reset = reset_peak();
    const long before = peak_reset ? status_kib("VmRSS:") : status_kib("VmHWM:");
    const auto start = std::chrono::steady_clock::now();
    const auto path = halvoro::models::download("medium", root / "Halvoro" / "models");
    download_seconds = seconds_since(start);
    growth_kib = status_kib("VmHWM:") - before;
    state.SetIterationTime(download_seconds);
    if (!path.ok()) {
      state.SkipWithError(path.error().c_str());
      break;
    }
    if (fs::file_size(*path) != kBodySize) state.SkipWithError("wrong size");
  }
  const double mib = static_cast<double>(kBodySize) / (1024.0 * 1024.0);
  state.counters["download_MiB_per_s"] = mib / download_seconds;
  state.counters["raw_socket_MiB_per_s"] = mib / raw_seconds;
  state.counters["ratio_to_raw"] = raw_seconds / download_seconds;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth_kib) / 1024.0;
  state.SetBytesProcessed(static_cast<int64_t>(kBodySize) * state.iterations());
  fs::remove_all(root);
}
BENCHMARK(BM_ModelDownload200MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
