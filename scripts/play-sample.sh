#!/usr/bin/env bash
# Installs the packages, builds the library and the player program, and plays
# the sample (a tone and a moving test picture) for a few seconds. Under a
# virtual X server when no display is set, so it runs on a headless machine.
#   scripts/play-sample.sh [extra movira-player arguments, e.g. a URL]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target movira-player
args=(--duration "${PLAY_SECONDS:-6}" "$@")
# No sound card is needed: SDL's dummy driver paces the sound unless one is chosen.
export SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec build/tools/player/movira-player "${args[@]}"
fi
exec xvfb-run -a -s "-screen 0 1280x720x24" build/tools/player/movira-player "${args[@]}"
