#!/usr/bin/env bash
# Builds the fuzz configuration (build/fuzz) and runs every fuzz target for
# the given number of seconds (default 60) on its seed corpus, a few targets
# at a time (default 4). Inputs a run finds interesting are kept under
# build/fuzz/runs/<target>/corpus and reused by the next run; an input that
# makes a target fail is written to build/fuzz/runs/<target>/ with the
# run's log. Exits non-zero when any target failed.
#   scripts/fuzz.sh [seconds] [jobs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
jobs=${2:-4}
"$top/scripts/deps.sh" fuzz
"$top/scripts/build.sh" fuzz

. "$top/scripts/fuzz_limits.sh"

# The targets that write files save them crash-safely, with a flush to disk
# each time; in memory that costs nothing.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

runs="$top/build/fuzz/runs"
run_one() {
  local bin=$1 name
  name=$(basename "$bin")
  local work="$runs/$name"
  mkdir -p "$work/corpus"
  if "$bin" -max_total_time="$seconds" -max_len="$(max_len "$name")" -timeout=30 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
      "$work/corpus" "$top/fuzz/corpus/$name" >"$work/log" 2>&1; then
    echo "ok      $name ($(ls "$work/corpus" | wc -l) inputs in its corpus)"
  else
    echo "FAILED  $name: see $work/log"
    ls "$work" | grep -E '^(crash|leak|timeout|oom)-' | sed "s|^|        $work/|" || true
    return 1
  fi
}

status=0
pids=()
for bin in "$top"/build/fuzz/fuzz/*_fuzz; do
  run_one "$bin" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
