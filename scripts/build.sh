#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>:
#   release  the normal build (warnings are errors)
#   programs the shipped programs of the normal build, without tests or
#            benchmarks (what the main job runs; no test packages needed)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer (the thread-safety tests only)
#   fuzz     the libFuzzer targets of fuzz/ (clang), nothing else
#   i386     the client, the core and their tests for 32-bit x86 (-m32); its
#            tests start tvx-server from the release build, made here first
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
  i386)    flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386.cmake"
                  -DTVX_BENCH=OFF -DTVX_HOST_BIN_DIR="$top/build/release/bin") ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
configure() {
  cmake -S "$top" -B "$top/build/$1" "${generator[@]}" -DTVX_WERROR=ON "${@:2}" >/dev/null
}
if [ "$config" = i386 ]; then
  # The server is a 64-bit program; the 32-bit client's tests talk to the
  # release build's.
  [ -f "$top/build/release/CMakeCache.txt" ] || configure release -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$top/build/release" -j "$(nproc)" --target tvx-server
fi
configure "$config" "${flags[@]}"
cmake --build "$top/build/$config" -j "$(nproc)" "${targets[@]}"
