# Sourced by scripts/test.sh: brings up what the tests need and exports it.
# An X server (Xvfb) when no display is set, and the loopback servers whose
# start scripts live in tests/servers/ (each prints VAR=value lines to export).

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  for n in $(seq 90 120); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x720x24 -nolisten tcp >/tmp/movira-xvfb.log 2>&1 &
    MOVIRA_XVFB_PID=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    break
  done
  trap '[ -n "${MOVIRA_XVFB_PID:-}" ] && kill "$MOVIRA_XVFB_PID" 2>/dev/null' EXIT
fi

for starter in tests/servers/*.sh; do
  [ -f "$starter" ] || continue
  while IFS= read -r assignment; do
    case "$assignment" in *=*) export "$assignment" ;; esac
  done < <(bash "$starter")
done
