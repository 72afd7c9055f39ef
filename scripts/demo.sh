#!/usr/bin/env bash
# Installs what is needed, builds, and runs the demo: kalibrex-demo updates the simulated drive by itself.
# With a display it opens its window; without one it reports in the terminal.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
export KALIBREX_ASPI_LAYER="$PWD/build/libaspi-sim.so"
export KALIBREX_DRIVE_C="${KALIBREX_DRIVE_C:-$PWD/build/demo-drive-c}"
set +e
build/kalibrex-demo "$@"
code=$?
set -e
echo "kalibrex-demo exited with $code (the low 8 bits of the exit code)"
exit "$code"
