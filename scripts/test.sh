#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the normal build with all tests (the kernel rig on its
# own, after the others, so that its guests do not slow the timed end-to-end runs), the 32-bit Windows build with
# its tests under Wine, then the AddressSanitizer + UndefinedBehaviorSanitizer build with the unit and end-to-end
# tests, then the two fuzz targets (decoder; package check and show) for 45 s each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh build
(cd build && ctest --output-on-failure -j2 -LE kernel)
(cd build && ctest --output-on-failure -L kernel)

# The Windows program from the same sources, tested under Wine wherever MinGW-w64 and Wine are installed.
if command -v i686-w64-mingw32-g++-posix > /dev/null && command -v wine > /dev/null; then
  KALIBREX_HOST_PACK="$PWD/build/kalibrex-pack" scripts/build-windows.sh build-windows
  (cd build-windows && ctest --output-on-failure -j2 -L windows)
else
  echo "MinGW-w64 or Wine is not installed: the Windows program is neither built nor tested"
fi

scripts/build.sh build-asan -DKALIBREX_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$PWD/../tests/lsan_suppressions.txt" \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2 -LE 'gui|kernel')

if [ -x tests/fuzz/run_fuzz.sh ]; then
  tests/fuzz/run_fuzz.sh 45
fi
