#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Idempotent and non-interactive; safe to run on every CI start.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3 openssl
  libspdlog-dev libfmt-dev
  libprotobuf-dev protobuf-compiler
  libboost-dev libboost-system-dev libboost-thread-dev libboost-filesystem-dev
  libboost-program-options-dev libboost-date-time-dev
  libwebsocketpp-dev libssl-dev libcurl4-openssl-dev
  libjsoncpp-dev nlohmann-json3-dev liblodepng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxrandr-dev libxres-dev libxext-dev libxdamage-dev libxfixes-dev libxcomposite-dev libxtst-dev libxkbfile-dev xvfb x11-xserver-utils
  libx264-dev libx265-dev libavcodec-dev libavutil-dev
  libpulse-dev pulseaudio pulseaudio-utils
  clang libclang-rt-14-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev libnice-dev
  # The engine's elements; the benchmark's plain sender also takes ximagesrc
  # (-good) and x264enc (-ugly) from them.
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-nice chromium
  # A second WebRTC player for the tests, run by Debian's own python3.
  python3-aiortc
  # A real game with a window smaller than the screen, for the window tests.
  ltris
)

# One question to dpkg for all of them: a built checkout starts at once.
declare -A installed=()
while IFS=$'\t' read -r name status; do
  [ "$status" = "install ok installed" ] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
