// What one `a || b` of core/awaitable_operators.h costs when `a` is ready at
// once, as on the per-chunk coroutine paths (a capture frame that is already
// there, raced against the source-failure deadline): a coroutine on the
// runtime receives a value that waits in a channel, with and without the
// race against a one-second sleep on the steady clock (whose timer is set
// and then cancelled each time), with a stop token on both, as the capture
// path passes one, and against a receive from a channel that stays empty (the
// operator alone, without the timer's cost).
//
// Rows: wall time per wait (`per_wait`, batches of 1000 waits in one task, so
// the spawn and join of the task are spread over the batch), CPU time of the
// worker per wait (`cpu_per_wait`, the thread's own clock around the waits:
// on a loaded machine the wall time also holds the time the worker waited for
// a core), and heap allocations per wait (`allocs_per_wait`, counted over one
// batch).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <stop_token>

#include "core/async_sleep.h"
#include "core/awaitable_operators.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "tests/support/allocation_counter.h"

namespace omvi::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace awaitable_operators;

constexpr int kBatch = 1000;

enum class Wait { alone, or_sleep, or_sleep_with_stop, or_idle_recv };

double thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// One batch: each wait finds its value already in the channel. Adds the
// worker's CPU time over the batch to `cpu_ns` (one worker: the whole batch,
// timer completions included, runs on it).
asio::awaitable<void> ready_waits(Wait how, Sender<int> tx, Receiver<int> rx, std::stop_token stop, double* cpu_ns) {
  auto [idle_tx, idle_rx] = make_bounded_channel<int>(1);  // never sent to
  const double cpu_start = thread_cpu_ns();
  long sum = 0;
  for (int i = 0; i < kBatch; ++i) {
    if (!tx.try_send(i)) std::abort();
    switch (how) {
      case Wait::alone: {
        auto got = co_await rx.recv();
        sum += *got;
        break;
      }
      case Wait::or_sleep: {
        auto got = co_await (rx.recv() || sleep_for(steady_clock(), 1s));
        if (got.index() != 0) std::abort();
        sum += *std::get<0>(got);
        break;
      }
      case Wait::or_sleep_with_stop: {
        auto got = co_await (rx.recv(stop) || sleep_for(steady_clock(), 1s, stop));
        if (got.index() != 0) std::abort();
        sum += *std::get<0>(got);
        break;
      }
      case Wait::or_idle_recv: {
        auto got = co_await (rx.recv() || idle_rx.recv());
        if (got.index() != 0) std::abort();
        sum += *std::get<0>(got);
        break;
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  *cpu_ns += thread_cpu_ns() - cpu_start;
}

void run_batch(Runtime& rt, Wait how, std::stop_token stop, double* cpu_ns) {
  auto [tx, rx] = make_bounded_channel<int>(4);
  auto task = rt.spawn("bench", ready_waits(how, std::move(tx), std::move(rx), stop, cpu_ns));
  auto end = task.join_for(60s);
  if (!end || end->how != TaskEnd::How::returned) std::abort();
}

void BM_ReadyWait(benchmark::State& state) {
  const auto how = static_cast<Wait>(state.range(0));
  Runtime rt(null_log_sink(), {.num_workers = 1, .num_blocking = 1, .name = "omvi-bench"});
  std::stop_source stop;
  double cpu_ns = 0;
  run_batch(rt, how, stop.get_token(), &cpu_ns);  // warm the runtime's frame caches
  {
    testing::UncountedThread bench_thread;  // the spawn and join of the batch
    testing::start_counting_allocations();
    run_batch(rt, how, stop.get_token(), &cpu_ns);
  }
  const auto allocations = testing::stop_counting_allocations();
  cpu_ns = 0;
  for (auto _ : state) run_batch(rt, how, stop.get_token(), &cpu_ns);
  constexpr const char* kLabels[] = {"rx.recv()", "rx.recv() || sleep_for(1s)", "rx.recv(stop) || sleep_for(1s, stop)",
                                     "rx.recv() || idle.recv()"};
  state.SetLabel(kLabels[static_cast<int>(how)]);
  state.counters["per_wait"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBatch,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["cpu_per_wait"] = cpu_ns / 1e9 / (static_cast<double>(state.iterations()) * kBatch);
  state.counters["allocs_per_wait"] = static_cast<double>(allocations) / kBatch;
}
BENCHMARK(BM_ReadyWait)
    ->ArgName("wait")
    ->Arg(static_cast<int>(Wait::alone))
    ->Arg(static_cast<int>(Wait::or_sleep))
    ->Arg(static_cast<int>(Wait::or_sleep_with_stop))
    ->Arg(static_cast<int>(Wait::or_idle_recv))
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace omvi::core
BENCHMARK_MAIN();
