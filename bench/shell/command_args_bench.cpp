// What a page call costs before its body runs on the main thread: reading the
// page's argument text (repeated keys refused) and the command's arguments.
// `glass` with its panes is the largest argument the pages send often.
#include <benchmark/benchmark.h>

#include <string>

#include "desktop/command_request.h"
#include "shell/command_table.h"

namespace {

std::string glass_args(int num_panes) {
  std::string s = R"({"panes":[)";
  for (int i = 0; i < num_panes; ++i) {
    if (i) s += ",";
    s += i % 2 ? R"({"x":12.5,"y":40,"w":300,"h":120,"r":18,"hidden":false})" : "[12.5,40,300,120,18,true]";
  }
  return s + R"(],"dark":true})";
}

void BM_GlassArguments(benchmark::State& state) {
  const std::string text = glass_args(static_cast<int>(state.range(0)));
  const auto* row = omvi::shell::find_command("glass");
  const std::string window = "captions";
  for (auto _ : state) {
    auto payload = omvi::desktop::parse_command_args(text);
    for (const auto& arg : row->args()) {
      auto v = omvi::shell::read_arg(row->name, *payload, arg, window);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GlassArguments)->Arg(1)->Arg(4)->Arg(16);

void BM_FindCommand(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(omvi::shell::find_command("my_voice_delete"));
    benchmark::DoNotOptimize(omvi::shell::find_command("Glass"));
  }
}
BENCHMARK(BM_FindCommand);

}  // namespace

BENCHMARK_MAIN();
