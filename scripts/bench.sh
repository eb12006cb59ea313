#!/usr/bin/env bash
# Builds (Release) and runs every benchmark program. Arguments go to each program
# (for example: --benchmark_filter=Sinc).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OMVI_BENCH_BUILD_DIR:-$root/build-bench}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMVI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"
status=0
while read -r prog; do
  [ -n "$prog" ] || continue
  echo "== $(basename "$prog")"
  "$root/scripts/services.sh" run "$prog" "$@" || status=1
done <"$build/benchmarks.txt"
exit $status
