#!/usr/bin/env bash
# Builds the normal configuration and runs every benchmark program in
# bench/. Each one measures the project against a reference tool in the same
# run and prints the ratio; nothing here passes or fails on speed.
#   scripts/bench.sh            all benchmarks
#   scripts/bench.sh hash http  only those whose name starts with a word given
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" bench
"$top/scripts/build.sh" release >/dev/null
for program in "$top"/build/release/bench/*_bench; do
  name=$(basename "$program")
  if [ $# -gt 0 ]; then
    wanted=0
    for word in "$@"; do case "$name" in "$word"*) wanted=1 ;; esac; done
    [ "$wanted" = 1 ] || continue
  fi
  echo "=== $name"
  "$program"
done
