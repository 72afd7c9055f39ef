#!/usr/bin/env bash
# Times the program's segment decoder, Debian's lhasa and 7-Zip on the same 2 MB -lh4- stream, in one run, and
# prints their speeds and the ratios.
#   bench/compare_decoders.sh [BUILD_DIR]     (default build/; RUNS=15 timed runs per extractor)
# The extractors are separate processes: their times include start-up, so the one-byte archive is timed too and
# its time subtracted for a second, start-up-free figure. Both figures are printed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${RUNS:-15}"
for tool in lhasa 7zz; do
  command -v "$tool" > /dev/null || { echo "$tool is not installed (Debian packages lhasa, 7zip)" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --build "$build" --target decode_bench > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }

"$build/decode_bench" --repeat 30 --lzh "$work/image.lzh" --raw "$work/image.bin" --tiny-lzh "$work/one.lzh" \
  2> /dev/null | tee "$work/ours.txt"
ours="$(awk '/^MB\/s:/ {print $2}' "$work/ours.txt")"
size="$(stat -c %s "$work/image.bin")"

lhasa pq "$work/image.lzh" | cmp -s - "$work/image.bin" || { echo "lhasa decodes other bytes" >&2; exit 1; }
7zz e -so "$work/image.lzh" 2> /dev/null | cmp -s - "$work/image.bin" || { echo "7zz decodes other bytes" >&2; exit 1; }

# Best wall time of $runs runs, in nanoseconds.
best_ns() {
  local best="" start end
  for ((i = 0; i < runs; i++)); do
    start="$(date +%s%N)"
    "$@" > /dev/null 2>&1
    end="$(date +%s%N)"
    if [ -z "$best" ] || [ $((end - start)) -lt "$best" ]; then best=$((end - start)); fi
  done
  echo "$best"
}

report() {
  local name="$1" full="$2" tiny="$3"
  awk -v name="$name" -v full="$full" -v tiny="$tiny" -v size="$size" -v ours="$ours" 'BEGIN {
    wall = size / (full / 1e9) / 1e6
    net = (full > tiny) ? size / ((full - tiny) / 1e9) / 1e6 : 0
    printf "%-6s best %.2f ms (start-up %.2f ms): %.1f MB/s wall, %.1f MB/s without start-up\n", name, full / 1e6, tiny / 1e6, wall, net
    printf "%-6s ratio ours/%s: %.2f wall, %.2f without start-up\n", "", name, ours / wall, (net > 0 ? ours / net : 0)
  }'
}

report lhasa "$(best_ns lhasa pq "$work/image.lzh")" "$(best_ns lhasa pq "$work/one.lzh")"
report 7zz "$(best_ns 7zz e -so "$work/image.lzh")" "$(best_ns 7zz e -so "$work/one.lzh")"
