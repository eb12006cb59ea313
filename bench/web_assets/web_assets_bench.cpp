// Serving the embedded pages: every entry of the program's pack looked up by
// its URL path and decompressed once, beside copying the same number of raw
// (uncompressed) bytes as the anchor. Target: the whole table under 20 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "omvi_web_pack_files/embedded.h"
#include "web_assets/web_pack.h"

namespace {

const omvi::web_assets::PackAssetSource& pages() {
  static const auto source = *omvi::web_assets::PackAssetSource::open(omvi::web::embedded::pack());
  return source;
}

void BM_ServeEveryEntry(benchmark::State& state) {
  const auto& source = pages();
  std::vector<std::string> paths;
  std::size_t bytes = 0;
  for (const auto& e : source.entries()) {
    paths.push_back("/" + std::string(e.path));
    bytes += e.size;
  }
  for (auto _ : state) {
    for (const auto& p : paths) {
      auto a = source.find(p);
      benchmark::DoNotOptimize(a);
    }
  }
  state.counters["entries"] = static_cast<double>(paths.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ServeEveryEntry)->Unit(benchmark::kMillisecond);

void BM_CopyRawBytes(benchmark::State& state) {
  const auto& source = pages();
  std::vector<std::vector<unsigned char>> raw;
  std::size_t bytes = 0;
  for (const auto& e : source.entries()) {
    auto a = source.find(std::string(e.path));
    raw.push_back(a ? a->bytes : std::vector<unsigned char>{});
    bytes += e.size;
  }
  for (auto _ : state) {
    for (const auto& r : raw) {
      std::vector<unsigned char> copy(r.size());
      if (!r.empty()) std::memcpy(copy.data(), r.data(), r.size());
      benchmark::DoNotOptimize(copy.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CopyRawBytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
