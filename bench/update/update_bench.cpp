// Verifying a 64 MiB prehashed ("ED") package beside libsodium's BLAKE2b-512
// of the same bytes (the anchor: verification is that hash plus one Ed25519
// check), and track() with a collector that never answers beside building
// the same event body alone (the anchor: track adds a lock and a queue push).
#include <benchmark/benchmark.h>

#include <sodium.h>

#include <array>
#include <vector>

#include "analytics/analytics.h"
#include "analytics/event_body.h"
#include "tests/services/analytics/fake_analytics_collector.h"
#include "updates/minisign.h"

namespace {

using namespace omvi;

// Builds a signed 64 MiB package in memory and times its verification against the bare hash, then
// times track() against building the event body. The two package benchmarks share one instance, so
// both hash the same bytes. Its constructor also initialises libsodium, so a benchmark here must
// call package() before it uses the library directly.
struct Package {
  std::vector<std::uint8_t> bytes;
  updates::MinisignKey key;
  updates::MinisignSignature signature;

  Package() : bytes(64u << 20) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(bytes.data(), bytes.size());
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    key.public_key = pk;
    key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
    signature.prehashed = true;
    signature.key_id = key.key_id;
    std::array<std::uint8_t, 64> digest{};
    // A prehashed signature covers this 64-byte digest, not the package bytes. Hashing without a
    // key and with a 64-byte output gives plain BLAKE2b-512.
    crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
    crypto_sign_detached(signature.signature.data(), nullptr, digest.data(), digest.size(), sk.data());
    signature.trusted_comment = "omvi 0.2.0";
    // The second signature covers the first one followed by the trusted comment, here 64 + 10 = 74
    // bytes. Both must therefore be final by now: changing either later would invalidate it.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    crypto_sign_detached(signature.global_signature.data(), nullptr, global.data(), global.size(), sk.data());
  }
};

Package& package() {
  // Built on the first call and kept, so repeated runs of a benchmark function do not generate,
  // hash and sign 64 MiB again.
  static Package p;
  return p;
}

void BM_Blake2b64MiB_Anchor(benchmark::State& state) {
  auto& p = package();
  std::array<std::uint8_t, 64> digest{};
  for (auto _ : state) {
    crypto_generichash(digest.data(), digest.size(), p.bytes.data(), p.bytes.size(), nullptr, 0);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}
BENCHMARK(BM_Blake2b64MiB_Anchor)->Unit(benchmark::kMillisecond);

void BM_VerifyPrehashed64MiB(benchmark::State& state) {
  auto& p = package();
  for (auto _ : state) {
    auto r = updates::verify_minisign(p.key, p.signature, p.bytes);
    // Marks the run as failed, so that the time of a rejected signature is not reported as a
    // verification time.
    if (!r) state.SkipWithError("did not verify");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.bytes.size()));
}
BENCHMARK(BM_VerifyPrehashed64MiB)->Unit(benchmark::kMillisecond);

const core::Json& properties() {
  // Static, so the timed loops do not pay for building the JSON, and both event benchmarks pass
  // the same properties.
  static const core::Json p = {{"mode", "live"}, {"target", "de"}, {"seconds", 42}};
  return p;
}

void BM_EventBody_Anchor(benchmark::State& state) {
  for (auto _ : state) {
    auto body = analytics::event_body("phc_key", "translation_started", "0f8fad5b-d9cb-469f-a165-70867728950e",
                                      properties());
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_EventBody_Anchor);

void BM_TrackWithAHangingCollector(benchmark::State& state) {
  omvi::testing::FakeAnalyticsCollector collector(omvi::testing::FakeAnalyticsCollector::Mode::never_answer);
  analytics::AnalyticsConfig config;
  config.sender.base_url = collector.base_url();
  config.sender.capacity = 64;
  config.api_key = "phc_key";
  analytics::Analytics a(config, core::null_log_sink());
  a.start(std::nullopt);
  for (auto _ : state) a.track("translation_started", properties());
  // Shows how many events the sender gave up during the run, which helps in reading the time per
  // call.
  state.counters["dropped"] = static_cast<double>(a.sender().dropped());
}
BENCHMARK(BM_TrackWithAHangingCollector);

}  // namespace

BENCHMARK_MAIN();
