#!/usr/bin/env bash
# The services the tests (and a by-hand run without a desktop) need, all private
# to one state directory:
#   - a PulseAudio daemon with null sinks at 48 kHz ("Test Speakers", the default
#     sink) and 44.1 kHz, and a microphone "Test Microphone" remapped from the
#     monitor of its own null sink "omvi_mic_feed" (play into that sink to speak
#     into the microphone);
#   - Xvfb on a free display;
#   - a D-Bus session bus with gnome-keyring's secret service, unlocked.
#
#   scripts/services.sh start DIR   start them; DIR/env holds the variables to export
#   scripts/services.sh stop DIR    stop them and remove DIR
#   scripts/services.sh run CMD...  start in a fresh directory, run CMD with the
#                                   variables exported, stop; exits with CMD's status
set -euo pipefail

log() { printf 'services: %s\n' "$*" >&2; }

# How long each service may take to come up, in seconds. Starting is mostly
# CPU work (Xvfb's own set-up and its keymap compiler take about 0.4 s of CPU),
# so it slows down with the machine's load: with 14 copies starting together
# at load 30, Xvfb took 3 to 7 s to start instead of 0.6 s; a fixed 10 s was
# too short under heavier load.
wait_limit=${OMVI_SERVICES_WAIT:-90}

# Waits until COMMAND succeeds, at most wait_limit seconds. Fails at once when
# the service's process (PID, or the pid in the file PIDFILE) has exited, and
# then shows the end of its log. A slow start is reported.
wait_for() { # description pid|@pidfile|- logfile|- command...
  local what=$1 pid=$2 logfile=$3
  shift 3
  local start=$EPOCHREALTIME deadline=$((SECONDS + wait_limit)) failure=""
  until "$@" >/dev/null 2>&1; do
    local p=$pid
    if [[ $p == @* ]]; then p=$(cat "${p#@}" 2>/dev/null || true); fi
    if [[ $p =~ ^[0-9]+$ ]] && ! kill -0 "$p" 2>/dev/null; then
      failure="$what exited while starting"
    elif ((SECONDS >= deadline)); then
      failure="$what did not come up within ${wait_limit}s (load average $(cut -d' ' -f1-3 /proc/loadavg); OMVI_SERVICES_WAIT sets the limit)"
    fi
    if [[ -n $failure ]]; then
      log "$failure"
      if [[ $logfile != - && -s $logfile ]]; then
        log "the end of $logfile:"
        tail -n 5 "$logfile" >&2
      fi
      return 1
    fi
    sleep 0.1
  done
  local took_ms=$(((${EPOCHREALTIME//[.,]/} - ${start//[.,]/}) / 1000))
  if ((took_ms > 5000)); then log "$what took $((took_ms / 1000)).$(printf %03d $((took_ms % 1000)))s to come up"; fi
}

start() {
  local dir=$1
  mkdir -p "$dir/pulse" "$dir/home"
  : >"$dir/env"

  # ---- PulseAudio
  cat >"$dir/pulse/client.conf" <<CONF
autospawn = no
CONF
  cat >"$dir/pulse/default.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/pulse/native
load-module module-null-sink sink_name=omvi_speakers rate=48000 channels=2 sink_properties='device.description="Test Speakers"'
load-module module-null-sink sink_name=omvi_speakers_44k rate=44100 channels=2 sink_properties='device.description="Test Speakers 44k"'
load-module module-null-sink sink_name=omvi_mic_feed rate=48000 channels=1 sink_properties='device.description="Microphone Feed"'
load-module module-remap-source source_name=omvi_mic master=omvi_mic_feed.monitor channels=1 source_properties='device.description="Test Microphone" device.class="sound" device.form_factor="microphone"'
set-default-sink omvi_speakers
set-default-source omvi_mic
PA
  local pulse_env=(PULSE_RUNTIME_PATH="$dir/pulse" PULSE_STATE_PATH="$dir/pulse" PULSE_CLIENTCONFIG="$dir/pulse/client.conf" HOME="$dir/home")
  env "${pulse_env[@]}" pulseaudio -n -F "$dir/pulse/default.pa" --exit-idle-time=-1 \
    --daemonize=yes --use-pid-file=yes --log-target=file:"$dir/pulse/log" --realtime=no --high-priority=no \
    2>>"$dir/pulse/log" || { log "PulseAudio failed to start:"; tail -5 "$dir/pulse/log" >&2; return 1; }
  wait_for PulseAudio "@$dir/pulse/pid" "$dir/pulse/log" \
    env PULSE_SERVER="unix:$dir/pulse/native" PULSE_CLIENTCONFIG="$dir/pulse/client.conf" pactl info
  {
    echo "export PULSE_SERVER=unix:$dir/pulse/native"
    echo "export PULSE_CLIENTCONFIG=$dir/pulse/client.conf"
    echo "export PULSE_RUNTIME_PATH=$dir/pulse"
  } >>"$dir/env"

  # ---- Xvfb
  # It picks a free display itself (-displayfd: it takes a display's lock
  # file, moves on when another server holds it) and writes the number once it
  # accepts clients, so copies started together never race for one.
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -ac 3>"$dir/display" 2>"$dir/xvfb.log" &
  local xvfb=$!
  echo $xvfb >"$dir/xvfb.pid"
  wait_for Xvfb "$xvfb" "$dir/xvfb.log" grep -q '^[0-9][0-9]*$' "$dir/display"
  local display
  display=":$(head -n1 "$dir/display")"
  wait_for "X display $display" "$xvfb" "$dir/xvfb.log" env DISPLAY="$display" xset q
  echo "export DISPLAY=$display" >>"$dir/env"
  echo "unset WAYLAND_DISPLAY" >>"$dir/env"

  # ---- D-Bus session bus and the secret service
  # The bus starts no service on demand: every service the tests use is
  # started here or by the test itself. The desktop's own services would
  # otherwise start behind the tests' back, outside DIR: the accessibility bus
  # launcher keeps its socket in the real home's cache, shared by every test
  # run on the machine, and every GTK and WebKit process asks it for its
  # address when it starts; a launcher that does not answer held each one for
  # 25 s, and a test's eight pages took over a minute to load.
  cat >"$dir/dbus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/dbus.conf" --fork --nopidfile --print-address=1 --print-pid=1 >"$dir/dbus.out"
  local bus
  bus=$(sed -n 1p "$dir/dbus.out")
  sed -n 2p "$dir/dbus.out" >"$dir/dbus.pid"
  echo "export DBUS_SESSION_BUS_ADDRESS=$bus" >>"$dir/env"
  mkdir -p "$dir/home/.local/share/keyrings"
  # In the foreground, so that the pid recorded is this daemon's and stop ends
  # only the keyring it started.
  env HOME="$dir/home" XDG_DATA_HOME="$dir/home/.local/share" DBUS_SESSION_BUS_ADDRESS="$bus" \
    gnome-keyring-daemon --foreground --unlock --components=secrets < <(printf %s omvi-test) \
    >"$dir/keyring.out" 2>>"$dir/keyring.log" &
  echo $! >"$dir/keyring.pid"
  wait_for "secret service" "$(cat "$dir/keyring.pid")" "$dir/keyring.log" env DBUS_SESSION_BUS_ADDRESS="$bus" \
    dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetNameOwner string:org.freedesktop.secrets

  # Programs started under these services keep their files inside DIR.
  {
    echo "export XDG_CONFIG_HOME=$dir/home/.config"
    echo "export XDG_DATA_HOME=$dir/home/.local/share"
    echo "export XDG_CACHE_HOME=$dir/home/.cache"
    echo "export XDG_RUNTIME_DIR=$dir/runtime"
    echo "export OMVI_SERVICES_DIR=$dir"
    # ONNX Runtime's telemetry stays off in every test program, also those
    # that make their own runtime environment.
    echo "export ORT_DISABLE_TELEMETRY=1"
  } >>"$dir/env"
  mkdir -p "$dir/runtime"
  chmod 700 "$dir/runtime"
  log "up in $dir"
}

stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  if [ -S "$dir/pulse/native" ]; then
    env PULSE_SERVER="unix:$dir/pulse/native" PULSE_CLIENTCONFIG="$dir/pulse/client.conf" \
      timeout 5 pactl exit >/dev/null 2>&1 || true
  fi
  local pids=()
  for f in xvfb.pid dbus.pid keyring.pid pulse/pid; do
    if [ -s "$dir/$f" ]; then
      pids+=("$(cat "$dir/$f")")
      kill "${pids[-1]}" 2>/dev/null || true
    fi
  done
  # The folder goes once nothing of the services writes into it any more (the
  # daemons' state, the home folder's caches): each gets up to 5 s to end.
  local p deadline=$((SECONDS + 5))
  for p in "${pids[@]}"; do
    while kill -0 "$p" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.05; done
  done
  rm -rf "$dir" 2>/dev/null || { sleep 0.5; rm -rf "$dir"; }
}

case "${1:-}" in
  start) start "${2:?directory}" ;;
  stop) stop "${2:?directory}" ;;
  run)
    shift
    dir=$(mktemp -d /tmp/omvi-services.XXXXXX)
    trap 'stop "$dir"' EXIT
    start "$dir"
    set +e
    (
      # shellcheck disable=SC1091
      . "$dir/env"
      "$@"
    )
    status=$?
    exit $status
    ;;
  *)
    echo "usage: $0 start DIR | stop DIR | run CMD..." >&2
    exit 2
    ;;
esac
