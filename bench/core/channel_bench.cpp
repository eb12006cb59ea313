// Bounded channel throughput: the hand-off used between capture threads, the
// session task and the playback thread (50 audio frames a second per stream,
// so anything above some 10^5 items/s leaves ample room).
#include "core/channel.h"
#include "core/log.h"
#include "core/runtime.h"

#include <benchmark/benchmark.h>

#include <array>
#include <thread>

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Frame = std::array<std::int16_t, 480>;  // one 20 ms frame at 24 kHz

// Same thread: the cost of the locked queue itself.
void BM_TrySendTryRecv(benchmark::State& state) {
  auto [tx, rx] = make_bounded_channel<Frame>(500);
  Frame f{};
  for (auto _ : state) {
    (void)tx.try_send(f);
    auto r = rx.try_recv();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrySendTryRecv);

// A plain producer thread (as capture) into a coroutine consumer on the runtime
// (as the session task), capacity from the argument.
void BM_ThreadToCoroutine(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  constexpr int kItems = 20000;
  Runtime rt(null_log_sink(), {.num_workers = 1, .num_blocking = 1});
  for (auto _ : state) {
    auto [tx, rx] = make_bounded_channel<Frame>(capacity);
    auto consumer = rt.spawn("consumer", [](Receiver<Frame> rx) -> asio::awaitable<void> {
      int n = 0;
      while (auto f = co_await rx.recv()) n += (*f)[0];
      benchmark::DoNotOptimize(n);
    }(std::move(rx)));
    std::thread producer([tx = std::move(tx)]() mutable {
      Frame f{};
      for (int i = 0; i < kItems; ++i) {
        if (!tx.send_for(f, 10s)) std::abort();
      }
    });
    producer.join();
    if (!consumer.join_for(30s)) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ThreadToCoroutine)->Arg(4)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace omvi::core
BENCHMARK_MAIN();
