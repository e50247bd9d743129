// Cost of one ipRateLimiter::Allow, alone and with both cores contending.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "peer_http/layers.h"

namespace {

std::vector<std::string> addresses(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  return v;
}

tb::peer::ipRateLimiter& limiter() {
  // One limiter is shared by every benchmark thread, built once with 10 and 60 seconds.
  static tb::peer::ipRateLimiter l(10, std::chrono::seconds(60));
  return l;
}

void BM_Allow(benchmark::State& state) {
  static const auto addrs = addresses(4096);
  size_t i = static_cast<size_t>(state.thread_index()) * 1024;
  for (auto _ : state) {
    benchmark::DoNotOptimize(limiter().Allow(addrs[i++ & 4095]));
  }
}
BENCHMARK(BM_Allow)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
