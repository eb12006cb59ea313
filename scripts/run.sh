#!/usr/bin/env bash
# Sets up, builds and starts Omvi. Without a desktop (no DISPLAY) it starts the
# private test services and runs inside them (Xvfb, PulseAudio null sinks).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${OMVI_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
cmake -S "$root" -B "$build" -G Ninja -DOMVI_BUILD_TESTS=OFF -DOMVI_BUILD_BENCH=OFF ${OMVI_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target omvi
if [ -n "${DISPLAY:-}" ]; then
  exec "$build/omvi" "$@"
fi
echo "run: no DISPLAY; starting Omvi inside private services (Xvfb, PulseAudio)" >&2
exec "$root/scripts/services.sh" run "$build/omvi" "$@"
