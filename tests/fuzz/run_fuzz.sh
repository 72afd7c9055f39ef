#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs each for a
# bounded time over its committed seed corpus: container_fuzz over corpus/, package_fuzz over corpus_package/.
#   tests/fuzz/run_fuzz.sh [SECONDS]      (per target, default 45; build in $KALIBREX_FUZZ_BUILD, default build-fuzz/)
# New inputs go to a scratch directory; the committed corpora only change by hand. A failing input is left in the
# build directory as crash-*, timeout-* or oom-*: fix the cause, then add the input to the target's corpus.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-45}"
build="${KALIBREX_FUZZ_BUILD:-$root/build-fuzz}"

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$build" -j"$(nproc)"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
for target in container_fuzz:corpus package_fuzz:corpus_package; do
  name="${target%%:*}"
  corpus="$here/${target#*:}"
  mkdir -p "$scratch/$name"
  echo "== $name, $seconds s over $corpus"
  # -close_fd_mask=3: the decoder's '.' and table reports, and show's text, would drown libFuzzer's own lines.
  "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$build/$name-" "$scratch/$name" "$corpus"
done
