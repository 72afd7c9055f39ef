#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the normal build with all tests, then the
# AddressSanitizer + UndefinedBehaviorSanitizer build with the unit and end-to-end tests, then the Windows build
# with its tests under Wine, then the decoder fuzzer for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh build
(cd build && ctest --output-on-failure -j2)

scripts/build.sh build-asan -DKALIBREX_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2 -LE gui)

# The 32-bit Windows build, and its tests under Wine.
scripts/build-windows.sh build-windows
(cd build-windows && ctest --output-on-failure -j2 -L windows)

if [ -x tests/fuzz/run_fuzz.sh ]; then
  tests/fuzz/run_fuzz.sh 60
fi
