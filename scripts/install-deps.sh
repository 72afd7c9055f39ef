#!/usr/bin/env bash
# Installs what building, running and testing Kalibrex needs on Debian 12 (only what is missing).
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libfltk1.3-dev xfonts-base fonts-dejavu-core
  python3
  xvfb xauth x11-apps x11-utils imagemagick xdotool
  lhasa 7zip time
  clang libclang-rt-14-dev
  libxcursor-dev libxinerama-dev libarchive-dev dpkg-dev groff-base
  dbus-daemon python3-dbus python3-gi
  qemu-system-x86 busybox-static
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
