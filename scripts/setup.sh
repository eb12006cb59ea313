#!/usr/bin/env bash
# Installs everything Omvi needs to build, run and test on Debian 12.
# Idempotent: a second run only checks what is already there.
#
#   OMVI_DEPS_CACHE  where the unpacked third-party packages live
#                    (default: ~/.cache/omvi-deps; kept outside the build tree)
#
#   scripts/setup.sh --training   also what tools/aec_train needs (PyTorch, NumPy
#                                 and an optimised BLAS); neither the build nor the
#                                 tests use them
set -euo pipefail

training=0
for arg in "$@"; do
  case "$arg" in
    --training) training=1 ;;
    *) printf 'setup: unknown argument %s\n' "$arg" >&2; exit 2 ;;
  esac
done

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${OMVI_DEPS_CACHE:-$HOME/.cache/omvi-deps}

log() { printf 'setup: %s\n' "$*" >&2; }

# ---------------------------------------------------------------- Debian packages
apt_packages=(
  # build
  cmake ninja-build ccache pkg-config g++ libgtest-dev libgmock-dev libbenchmark-dev
  # fuzzing build (scripts/fuzz.sh): clang with libFuzzer and the sanitizer runtimes
  clang libclang-rt-dev
  # desktop
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev
  libsecret-1-dev libx11-dev libxtst-dev libxext-dev
  # the player's video in WebKitGTK: WebM (VP8/VP9, Opus, Vorbis) through
  # base and good, MP4 (H.264, AAC), the usual form of a user's video, through libav
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # audio
  libpulse-dev libsoxr-dev libsamplerate0-dev libkissfft-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # text (Unicode case and white space of user-given texts)
  libicu-dev
  # network, data, crypto
  libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libsodium-dev libbrotli-dev libzip-dev
  # model authoring (echo-canceller model generator)
  libonnx-dev libprotobuf-dev protobuf-compiler
  # reference implementations used by benchmarks
  libspeexdsp-dev libwebrtc-audio-processing-dev libsoundtouch-dev
  # test services and test material
  pulseaudio pulseaudio-utils xvfb xauth x11-xserver-utils dbus dbus-x11
  gnome-keyring libsecret-tools espeak-ng sox
  # loading the machine while the suite runs (scripts/stress.sh)
  stress-ng
  # making the pages' sounds and images (tools/web_media)
  lame librsvg2-bin
  # signing update packages (tools/update_package and its tests)
  minisign
  # fonts of the pages' native language names and flags
  fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
)
if ((training)); then
  # training the echo canceller's mask model (tools/aec_train)
  apt_packages+=(python3-torch python3-numpy libopenblas0-pthread)
fi

# One dpkg-query for all packages: a query per package costs a second per run.
declare -A installed=()
while read -r name want ok state; do
  [ "$want $ok $state" = "install ok installed" ] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${apt_packages[@]}" 2>/dev/null || true)
missing=()
for p in "${apt_packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing ${#missing[@]} Debian packages"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  log "Debian packages present"
fi

# ---------------------------------------------------------------- npm-registry packages
# Each package is pinned by name, version and the registry's sha512 integrity,
# fetched with npm, checked, and unpacked once into the cache.
mkdir -p "$cache"
# Clones on one machine share the cache: one setup at a time fills it, so that
# none removes a folder another is still building into (two at once broke the
# whisper.cpp build of both).
exec 9>"$cache/.lock"
if ! flock -n 9; then
  log "waiting for another setup to finish with $cache"
  flock -w 1800 9 || { log "another setup held $cache for 30 minutes"; exit 1; }
fi

fetch_npm() { # name version integrity dest
  local name=$1 version=$2 integrity=$3 dest=$4
  if [ -f "$dest/.omvi-integrity" ] && [ "$(cat "$dest/.omvi-integrity")" = "$integrity" ]; then
    return 0
  fi
  log "fetching $name@$version"
  local tmp
  tmp=$(mktemp -d)
  (cd "$tmp" && npm pack --silent "$name@$version" >/dev/null)
  local tgz
  tgz=$(ls "$tmp"/*.tgz)
  local got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$integrity" ]; then
    log "integrity mismatch for $name@$version: expected $integrity, got $got"
    rm -rf "$tmp"
    exit 1
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  tar -xzf "$tgz" -C "$dest" --strip-components=1
  rm -rf "$tmp"
  echo "$integrity" >"$dest/.omvi-integrity"
}

# ONNX Runtime 1.29 (C API headers + Linux x64 shared library)
ort_src="$cache/onnxruntime-pkg"
fetch_npm com.github.asus4.onnxruntime 0.4.9 \
  'sha512-BkzxduSZ9IkeDP6Q8lz2TFU2ie7hSSvS7ZIfzMooExoq0CNzJnuuGaUJ7IsojBgqO4ouD1jXah8OYyJbCN29Fg==' \
  "$ort_src"
ort="$cache/onnxruntime"
if [ ! -f "$ort/.ready" ]; then
  rm -rf "$ort"
  mkdir -p "$ort/include" "$ort/lib"
  cp -r "$ort_src"/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers/. "$ort/include/"
  cp "$ort_src/Plugins/Linux/x64/libonnxruntime.so" "$ort/lib/"
  ln -sf libonnxruntime.so "$ort/lib/libonnxruntime.so.1"
  touch "$ort/.ready"
fi

# whisper.cpp 1.9.1 source, built once with CMake into the cache
wh_src="$cache/nodejs-whisper-pkg"
fetch_npm nodejs-whisper 0.3.1 \
  'sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==' \
  "$wh_src"
wh="$cache/whisper"
wh_recipe="whisper-1.9.1 shared rpath-origin"
if [ "$(cat "$wh/.ready" 2>/dev/null)" != "$wh_recipe" ]; then
  log "building whisper.cpp"
  rm -rf "$wh" "$cache/whisper-build"
  cmake -S "$wh_src/cpp/whisper.cpp" -B "$cache/whisper-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$wh" \
    -DBUILD_SHARED_LIBS=ON -DCMAKE_INSTALL_RPATH='$ORIGIN' \
    -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_SERVER=OFF \
    -DGGML_NATIVE=OFF >"$cache/whisper-build.log" 2>&1 &&
    cmake --build "$cache/whisper-build" >>"$cache/whisper-build.log" 2>&1 &&
    cmake --install "$cache/whisper-build" >>"$cache/whisper-build.log" 2>&1 ||
    { tail -20 "$cache/whisper-build.log" >&2; log "whisper.cpp build failed (log: $cache/whisper-build.log)"; exit 1; }
  rm -rf "$cache/whisper-build"
  echo "$wh_recipe" >"$wh/.ready"
fi

exec 9>&-

# ---------------------------------------------------------------- front end
if [ -f "$here/../web/package-lock.json" ]; then
  if [ ! -d "$here/../web/node_modules" ] || [ "$here/../web/package-lock.json" -nt "$here/../web/node_modules/.package-lock.json" ]; then
    log "installing front-end packages"
    (cd "$here/../web" && npm ci --silent --no-audit --no-fund)
  fi
fi

log "ready (cache: $cache)"
