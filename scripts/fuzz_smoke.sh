#!/usr/bin/env bash
# The short fuzz runs of the test command: builds the fuzz configuration
# (build/fuzz) and runs every target once over a copy of its seed corpus for
# a fixed number of inputs (scripts/fuzz_limits.sh) with a fixed seed, a few
# targets at a time (default 2), so that a parser that breaks on its seeds
# or on their near neighbours fails the tests. A failing target's log and
# input are kept under build/fuzz/smoke/<target>/. Exits non-zero when any
# target failed. The long, exploring runs are scripts/fuzz.sh.
#   scripts/fuzz_smoke.sh [jobs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-2}
"$top/scripts/build.sh" fuzz >/dev/null
. "$top/scripts/fuzz_limits.sh"

# The targets that write files save them crash-safely, with a flush to disk
# each time; in memory that costs nothing.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tvx-fuzz-smoke-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
kept="$top/build/fuzz/smoke"
rm -rf "$kept"

run_one() {
  local bin=$1 name work started
  name=$(basename "$bin")
  work="$scratch/$name"
  mkdir -p "$work/corpus"
  cp "$top/fuzz/corpus/$name"/* "$work/corpus/"
  started=$SECONDS
  if "$bin" -runs="$(smoke_runs "$name")" -seed=1 -max_len="$(max_len "$name")" -timeout=30 \
      -rss_limit_mb=2048 -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1; then
    echo "ok      $name ($(smoke_runs "$name") runs, $((SECONDS - started)) s)"
  else
    mkdir -p "$kept/$name"
    cp "$work/log" "$kept/$name/"
    find "$work" -maxdepth 1 -type f -name '*-*' -exec cp {} "$kept/$name/" \;
    echo "FAILED  $name: log and input in $kept/$name/"
    tail -n 30 "$work/log" | sed 's/^/        /'
    return 1
  fi
}

status=0
pids=()
for bin in "$top"/build/fuzz/fuzz/*_fuzz; do
  [ -d "$top/fuzz/corpus/$(basename "$bin")" ] || { echo "FAILED  $(basename "$bin"): no seed corpus"; status=1; continue; }
  run_one "$bin" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
