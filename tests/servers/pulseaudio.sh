#!/usr/bin/env bash
# Starts a loopback PulseAudio whose only sink is a null sink (paced in real
# time, no sound card) and prints PULSE_SERVER=... for scripts/test-env.sh.
# SDL's dummy and disk drivers open one output device per process; tests that
# play several players at once use SDL's pulseaudio driver against this server.
# MOVIRA_PULSE_DIR chooses its directory (its socket, home and log); it is
# required. A running instance in that directory is reused.
#   MOVIRA_PULSE_DIR=DIR tests/servers/pulseaudio.sh        start (or reuse) and print
#   MOVIRA_PULSE_DIR=DIR tests/servers/pulseaudio.sh stop   stop the instance
set -euo pipefail

dir=${MOVIRA_PULSE_DIR:?pulseaudio.sh: set MOVIRA_PULSE_DIR to the directory of this instance}
socket="$dir/native"
pidfile="$dir/pulse/pid" # written by pulseaudio itself

running() {
  [ -S "$socket" ] && [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

if [ "${1:-}" = stop ]; then
  if running; then
    pid=$(cat "$pidfile")
    kill "$pid"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile" "$socket"
  exit 0
fi

if ! command -v pulseaudio >/dev/null; then
  echo "pulseaudio.sh: pulseaudio is not installed; tests that need it skip" >&2
  exit 0
fi

if ! running; then
  mkdir -p "$dir"
  rm -f "$socket"
  # Its own home and runtime directory: nothing of the user's sound set-up is read.
  HOME="$dir" XDG_RUNTIME_DIR="$dir" XDG_CONFIG_HOME="$dir/config" \
    pulseaudio --daemonize=yes -n --exit-idle-time=-1 --disallow-exit=no --use-pid-file=yes \
      --log-target="file:$dir/log.txt" \
      --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
      --load="module-null-sink sink_name=movira_null" </dev/null >/dev/null 2>&1 || true
  for _ in $(seq 50); do [ -S "$socket" ] && break; sleep 0.1; done
fi

if [ -S "$socket" ]; then
  echo "PULSE_SERVER=unix:$socket"
else
  echo "pulseaudio.sh: PulseAudio did not start (see $dir/log.txt); tests that need it skip" >&2
fi
