#!/usr/bin/env bash
# Builds the container fuzz target (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs it
# for a bounded time over the committed seed corpus.
#   tests/fuzz/run_fuzz.sh [SECONDS]      (default 60; build in $KALIBREX_FUZZ_BUILD, default build-fuzz/)
# New inputs go to a scratch directory; the committed corpus only changes by hand. A failing input is left in the
# build directory as crash-*, timeout-* or oom-*: fix the cause, then add the input to tests/fuzz/corpus/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
build="${KALIBREX_FUZZ_BUILD:-$root/build-fuzz}"

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# -close_fd_mask=3: the decoder's '.' and table reports would drown libFuzzer's own lines, which it keeps.
"$build/container_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
  -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/" "$scratch" "$here/corpus"
