#!/bin/sh
# Compares our -lh4- stream sizes with the independent encoder's on the reference corpus.
# usage: tools/lh4_corpus_sizes.sh [BUILD_DIR] [CORPUS_DIR]   (needs lhasa to recover the original files)
set -eu
build=${1:-build}
corpus=${2:-$(dirname "$0")/../tests/data/lh4-corpus}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "| Input | Original bytes | Independent encoder | kalibrex-pack | Ratio (ours / theirs) |"
echo "|---|---:|---:|---:|---:|"
total_theirs=0
total_ours=0
for stream in "$corpus"/*.lh4; do
  name=$(basename "$stream" .lh4)
  archive="$corpus/${name%.*}.lzh"
  lhasa pq "$archive" > "$work/original"
  theirs=$(wc -c < "$stream")
  set -- $("$build/kalibrex-pack" compress "$work/original" --out "$work/ours")
  original=$1
  ours=$2
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b == 0) print "-"; else printf "%.3f", a / b }')
  echo "| $name | $original | $theirs | $ours | $ratio |"
  total_theirs=$((total_theirs + theirs))
  total_ours=$((total_ours + ours))
done
ratio=$(awk -v a="$total_ours" -v b="$total_theirs" 'BEGIN { printf "%.3f", a / b }')
echo "| all | | $total_theirs | $total_ours | $ratio |"
