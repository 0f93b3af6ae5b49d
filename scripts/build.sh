#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>:
#   release  the normal build (warnings are errors)
#   programs the shipped programs of the normal build, without tests or
#            benchmarks (what the main job runs; no test packages needed)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer (the thread-safety tests only)
#   fuzz     the libFuzzer targets of fuzz/ (clang), nothing else
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
targets=()
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  programs) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_TESTS=OFF -DTVX_BENCH=OFF) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTVX_SANITIZE=ON -DTVX_BENCH=OFF) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTVX_TSAN=ON -DTVX_BENCH=OFF)
           # Only the thread-safety tests (*_race_test.cpp) run under this
           # sanitizer, so only they and the programs they start are built.
           # Each layer's are one program, tests/<layer>_race_tests.
           targets=(--target tvx5 tvx-server TvxCore tvx-mkunit tvx-private-tmp)
           for layer in "$top"/tests/*/; do
             compgen -G "$layer*_race_test.cpp" >/dev/null || continue
             targets+=(--target "$(basename "$layer")_race_tests")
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
