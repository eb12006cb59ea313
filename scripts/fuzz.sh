#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang, ASan + UBSan) in their
# own build folder and runs each of them.
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]   by hand: SECONDS each (default 600),
#                                            growing a working corpus kept in the
#                                            build folder between runs
#   scripts/fuzz.sh --ci                     CI: 25 s each from the committed
#                                            seeds only, with a fixed seed
#
#   OMVI_FUZZ_BUILD_DIR  build folder (default: build-fuzz)
#   OMVI_FUZZ_JOBS       harnesses run at once (default: 2)
#   OMVI_FUZZ_RUNS       also stop a harness after this many executions
#   OMVI_BUILD_JOBS      compile jobs (default: ninja's, every core)
#
# A crash, leak, time-out or broken property stops that harness; its input is
# kept under <build>/fuzz-artifacts/<harness>/ and the script fails. Turn it
# into a regression test of the module (a fixture of its bytes) before fixing.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OMVI_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${OMVI_FUZZ_JOBS:-2}

ci=0
seconds=600
if [ "${1:-}" = "--ci" ]; then
  ci=1
  seconds=25
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DOMVI_FUZZ=ON >/dev/null
# Named harnesses: only they are built.
targets=()
for name in "$@"; do targets+=(--target "${name}_fuzz"); done
cmake --build "$build" ${OMVI_BUILD_JOBS:+--parallel "$OMVI_BUILD_JOBS"} "${targets[@]}"

mapfile -t harnesses < <(if [ $# -gt 0 ]; then printf '%s\n' "$@"; else cat "$build/fuzz_harnesses.txt"; fi)
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

run_one() {
  local name=$1 seeds="$root/tests/fuzz/corpus/$1" dict="$root/tests/fuzz/$1.dict"
  local artifacts="$build/fuzz-artifacts/$name/" corpus
  mkdir -p "$artifacts"
  if ((ci)); then
    corpus="$results/corpus-$name"
  else
    corpus="$build/fuzz-corpus/$name"
  fi
  mkdir -p "$corpus"
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts")
  ((ci)) && args+=(-seed=1)
  [ -n "${OMVI_FUZZ_RUNS:-}" ] && args+=(-runs="$OMVI_FUZZ_RUNS")
  [ -f "$dict" ] && args+=(-dict="$dict")
  local log="$results/$name.log" status=ok started=$SECONDS
  # Child sanitizer settings: leaks count as failures, UBSan reports stop the run.
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/tests/fuzz/${name}_fuzz" "${args[@]}" "$corpus" "$seeds" >"$log" 2>&1 || status=FAILED
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  local took=$((SECONDS - started))
  printf '%-16s %-7s %12s executions in %s s\n' "$name" "$status" "${runs:-?}" "$took" | tee "$results/$name.result"
  if [ "$status" != ok ]; then
    grep -E 'ERROR|SUMMARY|property does not hold|Test unit written' "$log" | head -20 >&2 || true
    cp "$log" "$build/fuzz-artifacts/$name.log"
  fi
}

running=0
for name in "${harnesses[@]}"; do
  [ -x "$build/tests/fuzz/${name}_fuzz" ] || { echo "fuzz: no harness $name" >&2; exit 2; }
  run_one "$name" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
if grep -q FAILED "$results"/*.result; then
  echo "fuzz: a harness failed (inputs and logs under $build/fuzz-artifacts/)" >&2
  exit 1
fi
echo "fuzz: ${#harnesses[@]} harnesses passed"
