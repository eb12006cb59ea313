#!/usr/bin/env bash
# Sets up, builds and runs every test against private test services.
# Arguments go to ctest (for example: -L unit, -R Resampler, -E desktop).
#   OMVI_BUILD_JOBS  compile jobs (default: ninja's, every core)
#   OMVI_TEST_JOBS   tests at once (default: every core)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OMVI_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja ${OMVI_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" ${OMVI_BUILD_JOBS:+--parallel "$OMVI_BUILD_JOBS"}
# Without arguments: every test but the label "quality" (measurements of the
# real-time echo path on the test server, which a loaded machine still upsets).
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-LE quality)
# A test that fails is run once more (ctest prints both runs): the zero-loss
# run over a hundred drops, which replays real-time network timing, has
# failed now and then on a very busy machine. A test that fails twice fails
# the run. OMVI_TEST_TRIES=1 turns the
# second try off (scripts/stress.sh does, to list every test that fails at all).
"$root/scripts/services.sh" run \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${OMVI_TEST_JOBS:-$(nproc)}" \
  --repeat "until-pass:${OMVI_TEST_TRIES:-2}" "${args[@]}"
