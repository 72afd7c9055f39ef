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
  lhasa 7zip time valgrind
  clang libclang-rt-14-dev
  libxcursor-dev libxinerama-dev libarchive-dev dpkg-dev groff-base
  # The Debian packages are checked with lintian; kalibrex-pack bundle strips the program with binutils.
  lintian binutils
  dbus-daemon python3-dbus python3-gi
  qemu-system-x86 busybox-static
  # The bundle test's minimal Debian root (no X), and the fleet role's test.
  mmdebstrap ansible-core
  # The 32-bit Windows build (MinGW-w64) and its tests under Wine, which runs 32-bit programs as i386.
  g++-mingw-w64-i686 wine wine32:i386 fonts-wine
  # GoogleTest's source, to build the layer tests for Windows.
  googletest
)

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# wine32 is an i386 package: the architecture must be known before the package can be.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture"
  $sudo dpkg --add-architecture i386
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
