#!/usr/bin/env bash
# Starts a loopback RTSP server (rtsp_server.py, GStreamer's RTSP server) and
# prints the VAR=value lines that scripts/test-env.sh exports:
#   MOVIRA_RTSP_PORT      RTSP on 127.0.0.1: /live, /vod/NAME, and /tcp/... refusing UDP
#   MOVIRA_RTSP_VOD_DIR   where the files served at /vod/NAME lie (tests put MP4 files here)
#   MOVIRA_RTSP_SERVER    the server program, for tests that run an instance of their own
# MOVIRA_RTSP_DIR chooses its directory (port, pid, log, files); it is required.
# A running instance in that directory is reused.
#   MOVIRA_RTSP_DIR=DIR tests/servers/rtsp.sh        start (or reuse) and print
#   MOVIRA_RTSP_DIR=DIR tests/servers/rtsp.sh stop   stop the instance
set -euo pipefail

dir=${MOVIRA_RTSP_DIR:?rtsp.sh: set MOVIRA_RTSP_DIR to the directory of this instance}
server="$(cd "$(dirname "$0")" && pwd)/rtsp_server.py"
pidfile="$dir/pid"

running() {
  [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

if [ "${1:-}" = stop ]; then
  if running; then
    pid=$(cat "$pidfile")
    kill "$pid"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -f "$pidfile"
  exit 0
fi

if ! /usr/bin/python3 -c 'import gi; gi.require_version("GstRtspServer", "1.0")' 2>/dev/null; then
  echo "rtsp.sh: GStreamer's RTSP server for Python is not installed; tests that need it skip" >&2
  exit 0
fi

if ! running; then
  mkdir -p "$dir/vod"
  : >"$dir/port"
  /usr/bin/python3 "$server" "$dir/vod" >"$dir/port" 2>"$dir/log.txt" </dev/null &
  echo $! >"$pidfile"
  for _ in $(seq 100); do grep -q '^port=' "$dir/port" && break; sleep 0.1; done
fi

port=$(sed -n 's/^port=//p' "$dir/port")
if [ -n "$port" ]; then
  echo "MOVIRA_RTSP_PORT=$port"
  echo "MOVIRA_RTSP_VOD_DIR=$dir/vod"
  echo "MOVIRA_RTSP_SERVER=$server"
else
  echo "rtsp.sh: the RTSP server did not start (see $dir/log.txt); tests that need it skip" >&2
fi
