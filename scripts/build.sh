#!/usr/bin/env bash
# Configures and builds one configuration into build/<name>:
#   release  the normal build (warnings are errors)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
config=${1:-release}
case "$config" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTVX_SANITIZE=ON -DTVX_BENCH=OFF) ;;
  tsan)    flags=(-DCMAKE_BUILD_TYPE=Debug -DTVX_TSAN=ON -DTVX_BENCH=OFF) ;;
  *) echo "unknown configuration: $config" >&2; exit 2 ;;
esac
generator=()
if command -v ninja >/dev/null 2>&1; then generator=(-G Ninja); fi
cmake -S "$top" -B "$top/build/$config" "${generator[@]}" -DTVX_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$top/build/$config" -j "$(nproc)"
