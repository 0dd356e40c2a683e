#!/usr/bin/env bash
# Installs every Debian package that the build and the tests need. Idempotent.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libswresample-dev
  libsdl2-dev libcurl4-openssl-dev libjsoncpp-dev libsoundtouch-dev
  libx11-dev libxcb1-dev libxcomposite-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  ffmpeg xvfb xauth x11-utils nginx libnginx-mod-rtmp pulseaudio
  python3 procps psmisc iproute2
)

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
