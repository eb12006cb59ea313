#!/usr/bin/env bash
# Sets up, builds and runs every test against private test services.
# Arguments go to ctest (for example: -L unit, -R Resampler, -E desktop).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OMVI_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja ${OMVI_CMAKE_ARGS:-} >/dev/null
cmake --build "$build"
# Without arguments: every test but the label "quality" (measurements of the
# real-time echo path on the test server, which a loaded machine still upsets).
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-LE quality)
# A test that fails is run once more (ctest prints both runs): two tests that
# replay real-time network and device timing, the zero-loss run over a hundred
# drops and the parked microphone, still fail now and then when the machine is
# busy. A test that fails twice fails the run. OMVI_TEST_TRIES=1 turns the
# second try off (scripts/stress.sh does, to list every test that fails at all).
"$root/scripts/services.sh" run \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$(nproc)" \
  --repeat "until-pass:${OMVI_TEST_TRIES:-2}" "${args[@]}"
