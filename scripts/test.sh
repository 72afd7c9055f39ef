#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the normal build with all tests (the kernel rig on its
# own, after the others, so that its guests do not slow the timed end-to-end runs), then the AddressSanitizer +
# UndefinedBehaviorSanitizer build with the unit and end-to-end tests, then the two fuzz targets (decoder;
# package check and show) for 45 s each.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

scripts/build.sh build
(cd build && ctest --output-on-failure -j2 -LE kernel)
(cd build && ctest --output-on-failure -L kernel)

scripts/build.sh build-asan -DKALIBREX_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j2 -LE 'gui|kernel')

if [ -x tests/fuzz/run_fuzz.sh ]; then
  tests/fuzz/run_fuzz.sh 45
fi
