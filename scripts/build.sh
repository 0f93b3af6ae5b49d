#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>:
#   release  the normal build (warnings are errors)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer (the thread-safety tests only)
#   fuzz     the libFuzzer targets of fuzz/ (clang), nothing else
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
targets=()
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTVX_SANITIZE=ON -DTVX_BENCH=OFF) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTVX_TSAN=ON -DTVX_BENCH=OFF)
           # Only the thread-safety tests (*_race_test.cpp) run under this
           # sanitizer, so only they and the programs they start are built.
           targets=(--target tvx5 tvx-server TvxCore tvx-mkunit)
           for source in "$top"/tests/*/*_race_test.cpp; do
             [ -e "$source" ] || continue
             targets+=(--target "$(basename "$(dirname "$source")")_$(basename "$source" .cpp)")
           done ;;
  fuzz)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang
                  -DCMAKE_CXX_COMPILER=clang++ -DTVX_FUZZ=ON -DTVX_TESTS=OFF -DTVX_BENCH=OFF)
           targets=(--target tvx_fuzz_all) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$top" -B "$top/build/$config" "${generator[@]}" -DTVX_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$top/build/$config" -j "$(nproc)" "${targets[@]}"
