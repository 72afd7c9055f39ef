#!/usr/bin/env bash
# Builds the 32-bit Windows programs with MinGW-w64 (i686) into build-windows/ (or the directory given), passing
# further arguments to CMake: kalibrex.exe, kalibrex-demo.exe, the drive layers (wnaspi32.dll) and the helpers
# of the Windows tests. kalibrex-demo.exe is stamped by the packaging tool of this machine: the one named by
# KALIBREX_HOST_PACK, else one built first into <dir>/host.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-windows}"
shift || true

if ! command -v i686-w64-mingw32-g++-posix > /dev/null; then
  echo "MinGW-w64 for i686 is not installed (g++-mingw-w64-i686): run scripts/install-deps.sh" >&2
  exit 1
fi

host_pack="${KALIBREX_HOST_PACK:-}"
if [ -z "$host_pack" ]; then
  cmake -S . -B "$dir/host" -DCMAKE_BUILD_TYPE=Release -DKALIBREX_WITH_FLTK=OFF > /dev/null
  cmake --build "$dir/host" --target kalibrex-pack -j"$(nproc)"
  host_pack="$PWD/$dir/host/kalibrex-pack"
fi

cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release \
  -DKALIBREX_HOST_PACK="$host_pack" "$@" > /dev/null
cmake --build "$dir" -j"$(nproc)"
