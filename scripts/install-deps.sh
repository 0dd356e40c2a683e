#!/usr/bin/env bash
# Installs the Debian packages that building and playing need. Idempotent.
#   scripts/install-deps.sh           what building the tree and playing need (scripts/play-sample.sh)
#   scripts/install-deps.sh --tests   also the loopback servers that the tests start
#                                     (nginx with RTMP, HTTPS and RTMPS, PulseAudio,
#                                     GStreamer's RTSP server) and the tools they use
# ca-certificates is the system's trust store, against which HTTPS and RTMPS
# servers are checked.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libsdl2-dev libcurl4-openssl-dev libjsoncpp-dev libsoundtouch-dev
  libx11-dev libxcb1-dev libxcomposite-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg xvfb xauth x11-utils
  ca-certificates
)
# The test libraries stay in the first list: the tree builds its tests by default.
TEST_PACKAGES=(
  nginx libnginx-mod-rtmp libnginx-mod-stream openssl pulseaudio
  clang libclang-rt-14-dev
  python3 procps psmisc iproute2
  python3-gi gir1.2-gst-rtsp-server-1.0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly gstreamer1.0-libav
)

case "${1:-}" in
  "") ;;
  --tests) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
  *) echo "usage: $0 [--tests]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
