#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: in the normal build,
# then under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# thread-safety tests under ThreadSanitizer, then a short run of every fuzz
# target, then the client's tests in the 32-bit x86 build. Each stage says
# how long it took. Exits non-zero on any failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" test fuzz i386

jobs=$(nproc)
status=0
run() {
  local config=$1 started=$SECONDS; shift
  echo "=== $config build"
  "$top/scripts/build.sh" "$config"
  echo "=== $config tests"
  (cd "$top/build/$config" && ctest --output-on-failure -j "$jobs" "$@") || status=1
  echo "=== $config took $((SECONDS - started)) s"
}

# PostgreSQL is installed above: its tests must run here, not skip.
export TVX_REQUIRE_POSTGRES=1
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run release
run asan
if compgen -G "$top/tests/*/*_race_test.cpp" >/dev/null; then
  run tsan -L race
fi
echo "=== fuzz smoke"
started=$SECONDS
"$top/scripts/fuzz_smoke.sh" "$jobs" || status=1
echo "=== fuzz smoke took $((SECONDS - started)) s"
# The 32-bit tests start the release build's tvx-server; the ctest summary
# stays the last thing the command prints.
run i386
exit $status
