# Sourced by scripts/test.sh: brings up what the tests need for this run,
# exports it, and stops all of it when the script exits. Each run has its own
# directory (MOVIRA_RUN_DIR, made under $TMPDIR) and free ports, so two
# checkouts, or two runs of one checkout, never share a server or a web root:
#   an X server (Xvfb on a display it finds free itself) when no display works,
#   the loopback servers whose start scripts live in tests/servers/ (each prints
#   VAR=value lines to export).
# MOVIRA_NGINX_DIR, MOVIRA_PULSE_DIR and MOVIRA_RTSP_DIR, when set, name a directory of the
# caller's instead: a server running there is reused and left running.
# The run's directory is removed when the tests pass and kept (its server logs)
# when they fail.

MOVIRA_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/movira-run.XXXXXX")
export MOVIRA_RUN_DIR
movira_stops=()

movira_stop_run() {
  local status=$? stop
  for stop in "${movira_stops[@]}"; do eval "$stop" >/dev/null 2>&1 || true; done
  if [ "$status" = 0 ]; then
    rm -rf "$MOVIRA_RUN_DIR"
  else
    echo "test-env: this run's server logs are in $MOVIRA_RUN_DIR" >&2
  fi
}
trap movira_stop_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  # -displayfd: Xvfb takes the first free display and writes its number once it accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp \
    3>"$MOVIRA_RUN_DIR/xvfb-display" >"$MOVIRA_RUN_DIR/xvfb.log" 2>&1 &
  movira_stops+=("kill $!")
  for _ in $(seq 300); do [ -s "$MOVIRA_RUN_DIR/xvfb-display" ] && break; sleep 0.1; done
  if [ -s "$MOVIRA_RUN_DIR/xvfb-display" ]; then
    export DISPLAY=":$(head -n1 "$MOVIRA_RUN_DIR/xvfb-display")"
  else
    unset DISPLAY
    echo "test-env: Xvfb did not start (see $MOVIRA_RUN_DIR/xvfb.log); tests that need a display skip" >&2
  fi
fi

movira_start_server() {  # start script, variable that names its directory, directory in the run's
  local starter=$1 var=$2 dir assignment
  if [ -n "${!var:-}" ]; then
    dir=${!var}
  else
    dir=$MOVIRA_RUN_DIR/$3
    mkdir -p "$dir"
    movira_stops+=("$var='$dir' bash '$PWD/$starter' stop")
  fi
  while IFS= read -r assignment; do
    case "$assignment" in *=*) export "$assignment" ;; esac
  done < <(env "$var=$dir" bash "$starter")
}
movira_start_server tests/servers/nginx.sh MOVIRA_NGINX_DIR nginx
movira_start_server tests/servers/pulseaudio.sh MOVIRA_PULSE_DIR pulse
movira_start_server tests/servers/rtsp.sh MOVIRA_RTSP_DIR rtsp
