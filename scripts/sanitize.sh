#!/usr/bin/env bash
# Builds test programs with a sanitizer and runs them against the private test
# services.
#
#   scripts/sanitize.sh tsan [ctest args]   ThreadSanitizer, the concurrency set
#                                           below (what CI runs)
#   scripts/sanitize.sh asan [ctest args]   AddressSanitizer + UndefinedBehavior-
#                                           Sanitizer, every test program
#
# The concurrency set: the core runtime and its channels, the translation client
# (stream connection, stream session, translation task, session creation), the
# capture sources and the capture pipeline, the live run (run slot, start-up,
# session loop); their unit and loopback tests.
# Builds go to build-tsan / build-asan (OMVI_TSAN_BUILD_DIR / OMVI_ASAN_BUILD_DIR)
# without benchmarks. OMVI_SANITIZE_TARGETS (test programs, space-separated)
# builds those instead (for asan: instead of every program), and the run takes
# the tests of what is built:
#   OMVI_SANITIZE_TARGETS="shell_windows_test single_instance_test" scripts/sanitize.sh tsan
# As in scripts/test.sh, OMVI_BUILD_JOBS sets the compile jobs (default:
# ninja's, every core) and OMVI_TEST_JOBS the tests at once (default: every
# core). Reports of third-party code are suppressed in
# cmake/tsan.supp, cmake/lsan.supp and cmake/ubsan.supp; anything else fails
# the test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-tsan}
shift || true

tsan_targets=(
  core_async_test core_log_test
  translation_unit_test translation_service_test
  capture_test source_supervisor_test mic_source_test speaker_loopback_test mic_worker_test
  capture_pipeline_test capture_interface_test
  capture_pulse_test pulse_restart_test speaker_loopback_pulse_test capture_pipeline_pulse_test
  live_session_test
)

case $kind in
  tsan)
    build=${OMVI_TSAN_BUILD_DIR:-$root/build-tsan}
    option=-DOMVI_TSAN=ON
    targets=("${tsan_targets[@]}")
    ;;
  asan)
    build=${OMVI_ASAN_BUILD_DIR:-$root/build-asan}
    option=-DOMVI_SANITIZE=ON
    targets=()
    ;;
  *)
    echo "usage: scripts/sanitize.sh tsan|asan [ctest args]" >&2
    exit 2
    ;;
esac

if [ -n "${OMVI_SANITIZE_TARGETS:-}" ]; then
  read -r -a targets <<<"$OMVI_SANITIZE_TARGETS"
fi

cmake -S "$root" -B "$build" -G Ninja "$option" -DOMVI_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" ${OMVI_BUILD_JOBS:+--parallel "$OMVI_BUILD_JOBS"} ${targets[@]:+--target "${targets[@]}"}

# Without arguments: every built test but the label "quality" (and, under
# ThreadSanitizer, the programs outside the set, which ctest lists as not built).
# The pages' own tests (vitest, the type check) run in node, which no sanitizer
# sees: the plain pass runs them.
# A test that fails is run once more, as in scripts/test.sh (OMVI_TEST_TRIES=1
# turns that off): ThreadSanitizer tells a race from the order of the two
# accesses, not from their timing, and a bad access is bad on every try, so a
# finding in a path that a test takes shows again on the second try; the
# slower sanitized code, though, stretches the real-time waits of a few tests
# on a loaded machine. Both tries are in the output.
args=("$@")
[ ${#args[@]} -gt 0 ] || args=(-LE quality)
"$root/scripts/services.sh" run \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "${OMVI_TEST_JOBS:-$(nproc)}" \
  --repeat "until-pass:${OMVI_TEST_TRIES:-2}" \
  -E '_NOT_BUILT$|^WebUnitTests$|^WebTypecheck$' "${args[@]}"
