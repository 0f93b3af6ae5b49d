#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts the reference
# project server on free loopback ports, and lets a fresh client fetch one
# unit, download and verify the reference core, run it and return the
# result. The server is stopped by its process id on every way out; the
# volunteer directory is kept for a look at the log, queue and status page.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh" run
"$top/scripts/build.sh" programs
bin="$top/build/programs/bin"

run=$(mktemp -d "${TMPDIR:-/tmp}/tvx-run-XXXXXX")
volunteer="$run/volunteer"
state="$run/server-state"
mkdir -p "$volunteer"

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT
trap 'exit 130' INT TERM

"$bin/tvx-server" --state "$state" --core "$bin/TvxCore" --key "$top/deploy/dev-core-key.pem" \
  --listen 127.0.0.1 --primary 0 --secondary 0 --admin-port 0 --ports-file "$run/ports" \
  --log "$run/server.log" >"$run/server.out" 2>&1 &
server_pid=$!

# The ports file is written before the server says it listens.
for _ in $(seq 1 300); do
  if grep -q 'listening' "$run/server.out" 2>/dev/null; then break; fi
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "tvx-server did not start:" >&2
    cat "$run/server.out" >&2
    exit 1
  fi
  sleep 0.1
done
read -r primary secondary admin < <(sed -n 's/.*primary \([0-9]*\) secondary \([0-9]*\) admin \([0-9]*\).*/\1 \2 \3/p' "$run/server.out")
if [ -z "${primary:-}" ] || [ -z "${secondary:-}" ] || [ -z "${admin:-}" ]; then
  echo "tvx-server did not report its ports" >&2
  exit 1
fi
echo "tvx-server listening on 127.0.0.1 ports $primary and $secondary (state in $state)"

# What the configuration dialogue would have written, plus where the
# deployment's assignment servers are, so that the client asks nothing.
# Machine ID 8 keeps clear of a volunteer's own clients, which start at 1.
cat >"$volunteer/client.cfg" <<CFG
[settings]
username=Anonymous
team=0
asknet=no
machineid=8
bigpackets=no

[http]
active=no
host=localhost
port=8080
usepasswd=no

[deployment]
primary=127.0.0.1:$primary
secondary=127.0.0.1:$secondary

CFG
chmod 600 "$volunteer/client.cfg"

echo "Running tvx5 -oneunit in $volunteer"
status=0
(cd "$volunteer" && timeout --signal=INT --kill-after=30 900 "$bin/tvx5" -oneunit </dev/null) || status=$?

echo
if [ "$status" -ne 0 ]; then
  echo "tvx5 ended with status $status" >&2
  exit 1
fi
if ! grep -q '"results_accepted":1' < <(curl -fsS "http://127.0.0.1:$admin/status"); then
  echo "the server has not accepted a result" >&2
  exit 1
fi
echo "One unit fetched, computed and returned."
echo "  log:         $volunteer/TVXlog.txt"
echo "  work queue:  $volunteer/queue.dat"
echo "  status page: $volunteer/MyTarvex.html"
echo "  server log:  $run/server.log"
