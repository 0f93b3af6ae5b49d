#!/usr/bin/env bash
# The main job: installs what is missing, builds the client and runs it.
# Until the start-up sequence exists this shows the client's usage screen
# (tvx5 -help); later it works one unit against the reference deployment.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
"$top/scripts/build.sh" release
"$top/build/release/bin/tvx5" -help </dev/null
