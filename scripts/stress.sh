#!/usr/bin/env bash
# Runs the suite N times while stress-ng keeps every core busy, then prints
# each test that failed in any run and how often. Arguments after N go to
# ctest (for example: -R 'Channel|StreamConnection'); without them the
# README's default selection runs.
#
#   scripts/stress.sh N [CTEST ARGS...]
#
# The tests wait on observable state and have generous time-outs, so a loaded
# machine may slow them but must not fail them: any failure here is a fault.
#
#   OMVI_STRESS_CPUS  stress-ng workers (default: every core); they run at the
#                     lowest priority, so on a shared machine they take idle
#                     time, not other people's
#   OMVI_BUILD_JOBS   compile jobs (default: ninja's, every core)
#   OMVI_TEST_JOBS    tests at once (default: every core)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OMVI_BUILD_DIR:-$root/build}
runs=${1:?usage: scripts/stress.sh N [ctest args...]}
shift
[[ "$runs" =~ ^[1-9][0-9]*$ ]] || { echo "stress: N must be a positive number" >&2; exit 2; }

# Build before the load starts; each run's own build step then has nothing to do.
"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja ${OMVI_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" ${OMVI_BUILD_JOBS:+--parallel "$OMVI_BUILD_JOBS"}

nice -n 19 stress-ng --cpu "${OMVI_STRESS_CPUS:-$(nproc)}" --timeout 0 --quiet &
load=$!
trap 'kill "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true' EXIT

failed_log="$build/Testing/Temporary/LastTestsFailed.log"
declare -A failures=()
clean=0
for ((i = 1; i <= runs; i++)); do
  echo "stress: run $i of $runs" >&2
  rm -f "$failed_log"
  if OMVI_TEST_TRIES=1 OMVI_BUILD_DIR="$build" "$root/scripts/test.sh" "$@"; then
    clean=$((clean + 1))
  elif [ -f "$failed_log" ]; then
    while IFS=: read -r _ name; do
      failures[$name]=$((${failures[$name]:-0} + 1))
    done <"$failed_log"
  else
    failures["(the run itself: build or services)"]=$((${failures["(the run itself: build or services)"]:-0} + 1))
  fi
done

echo "stress: $clean of $runs runs passed"
if ((${#failures[@]})); then
  echo "stress: tests that failed (runs failed of $runs):"
  for name in "${!failures[@]}"; do printf '  %3d  %s\n' "${failures[$name]}" "$name"; done | sort -k2
  exit 1
fi
