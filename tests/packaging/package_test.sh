#!/usr/bin/env bash
# The Debian packages, built from this build by scripts/package.sh: their
# layout and control fields, lintian, systemd-analyze on the service
# template, and one whole unit run by the packaged client with the unit's
# own command line, user and directory layout, against the packaged
# tvx-server.
#   package_test.sh SOURCE_DIR BUILD_DIR
# The client gets a private /tmp/tvx through the tests' launcher; as root it
# runs as user nobody, as the service runs as its own user. Everything the
# test starts is stopped by it, by process ID.
set -euo pipefail
top=$1
build=$2
launcher=$build/tests/tvx-private-tmp

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if ! "$@"; then fail "$what"; fi; }

if ! why=$("$launcher" --check 2>&1); then
  echo "SKIP: no private /tmp/tvx on this machine: $why"
  exit 77
fi

tmp=$(mktemp -d /tmp/tvx-package-test.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
chmod 0755 "$tmp"

# A build with the development key is not packaged unless asked for.
kind=$(cat "$build/core-key-kind.txt")
if [ "$kind" = development ]; then
  if bash "$top/scripts/package.sh" "$build" "$tmp/refused" >"$tmp/refused.out" 2>&1; then
    fail "package.sh packaged a client with the development key without --dev"
  fi
  check "the refusal names the development key" grep -q "development core key" "$tmp/refused.out"
  check "nothing was packaged" test -z "$(find "$tmp/refused" -name '*.deb' 2>/dev/null)"
  dev=(--dev)
  suffix='~dev'
else
  dev=()
  suffix=
fi

bash "$top/scripts/package.sh" "${dev[@]}" "$build" "$tmp/debs" >"$tmp/package.out" 2>&1 || {
  cat "$tmp/package.out" >&2; echo "FAIL: package.sh" >&2; exit 1; }
version=$(sed -n 's/^set(TVX_VERSION "\([0-9.]*\)\(.*\)")$/\1~\2/p' "$top/CMakeLists.txt")$suffix
arch=$(dpkg --print-architecture)
client_deb=$tmp/debs/tvx5_${version}_${arch}.deb
server_deb=$tmp/debs/tvx-server_${version}_${arch}.deb
check "the client package is $client_deb" test -f "$client_deb"
check "the server package is $server_deb" test -f "$server_deb"

# Layout: exactly these files, with these modes.
listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort; }
expected_client="-rw-r--r-- root/root ./lib/systemd/system/tvx5@.service
-rw-r--r-- root/root ./usr/share/doc/tvx5/README.md
-rw-r--r-- root/root ./usr/share/doc/tvx5/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tvx5/client-files.md
-rw-r--r-- root/root ./usr/share/doc/tvx5/copyright
-rw-r--r-- root/root ./usr/share/doc/tvx5/trust.md
-rw-r--r-- root/root ./usr/share/doc/tvx5/tvx5-status.md
-rw-r--r-- root/root ./usr/share/doc/tvx5/volunteer.md
-rw-r--r-- root/root ./usr/share/man/man1/tvx5-status.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tvx5.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/tvx5-setup.8.gz
-rwxr-xr-x root/root ./usr/bin/tvx5
-rwxr-xr-x root/root ./usr/bin/tvx5-status
-rwxr-xr-x root/root ./usr/sbin/tvx5-setup"
expected_server="-rw-r--r-- root/root ./usr/share/doc/tvx-server/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tvx-server/copyright
-rw-r--r-- root/root ./usr/share/doc/tvx-server/core-unit-format.md
-rw-r--r-- root/root ./usr/share/doc/tvx-server/tvx-server.md
-rw-r--r-- root/root ./usr/share/man/man1/TvxCore.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tvx-bundle.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tvx-keygen.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tvx-mkunit.1.gz
-rw-r--r-- root/root ./usr/share/man/man8/tvx-server.8.gz
-rwxr-xr-x root/root ./usr/bin/TvxCore
-rwxr-xr-x root/root ./usr/bin/tvx-bundle
-rwxr-xr-x root/root ./usr/bin/tvx-keygen
-rwxr-xr-x root/root ./usr/bin/tvx-mkunit
-rwxr-xr-x root/root ./usr/sbin/tvx-server"
check "client package layout" diff <(echo "$expected_client" | sort) <(listing "$client_deb")
check "server package layout" diff <(echo "$expected_server" | sort) <(listing "$server_deb")

# Control fields: the version, the libraries the programs need, and a
# development package that says it is one.
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$client_deb" "$server_deb"; do
  check "$deb version" test "$(field "$deb" Version)" = "$version"
  for library in libbz2-1.0 libc6; do
    check "$deb depends on $library" grep -qE "(^|, )$library( |,|$)" <<<"$(field "$deb" Depends)"
  done
  if [ "$kind" = development ]; then
    check "$deb says it is a development build" grep -q "DEVELOPMENT BUILD" <<<"$(field "$deb" Description)"
  else
    check "$deb does not say development" test -z "$(field "$deb" Description | grep DEVELOPMENT || true)"
  fi
done
check "the client depends on adduser (its user)" grep -qE "(^|, )adduser(,|$)" <<<"$(field "$client_deb" Depends)"
check "the client does not depend on OpenSSL" test -z "$(field "$client_deb" Depends | grep -o libssl || true)"

if lintian --tag-display-limit 0 "$client_deb" "$server_deb" >"$tmp/lintian.out" 2>&1; then :; fi
if grep -q '^E:' "$tmp/lintian.out"; then
  grep '^E:' "$tmp/lintian.out" >&2
  fail "lintian errors"
fi

root=$tmp/root
dpkg-deb -x "$client_deb" "$root"
dpkg-deb -x "$server_deb" "$root"

unit=$root/lib/systemd/system/tvx5@.service
value() { sed -n "s/^$1=//p" "$unit"; }
check "the unit runs as tvx" test "$(value User)" = tvx
check "the unit's state is tvx5/%i" test "$(value StateDirectory)" = "tvx5/%i"
check "the unit runs in /var/lib/tvx5/%i" test "$(value WorkingDirectory)" = "/var/lib/tvx5/%i"
check "the unit restarts on failure" test "$(value Restart)" = on-failure
check "the unit stops by SIGTERM" test "$(value KillSignal)" = SIGTERM
check "the unit keeps the machine's /tmp (the guard is shared)" test -z "$(value PrivateTmp)"
check "the unit may write /tmp (the guard directory)" grep -qx "ReadWritePaths=/tmp" "$unit"
for hardening in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateDevices=yes; do
  check "the unit has $hardening" grep -qx "$hardening" "$unit"
done

# systemd-analyze checks that the programs exist: the unit is verified with
# its program at the unpacked path.
mkdir "$tmp/units"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$tmp/units/tvx5@.service"
check "systemd-analyze verify" systemd-analyze verify --man=no "$tmp/units/tvx5@1.service"

# The unit's own command lines, for instance 1, with the unpacked program.
exec_start=$(value ExecStart)
start_check=$(value ExecStartPre)
# start_check_of N: the unit's start check of instance N, run where it runs.
start_check_of() { (cd "$tmp/var/lib/tvx5/$1" && eval "${start_check//%i/$1}"); }
check "the unit runs /usr/bin/tvx5" test "${exec_start%% *}" = /usr/bin/tvx5
read -r -a command <<<"$root$exec_start"

# As root the client runs as nobody, as the service runs as its own user.
as_service=()
owner=$(id -u)
if [ "$owner" -eq 0 ]; then
  as_service=("$(command -v setpriv)" --reuid=nobody --regid=nogroup --clear-groups --)
  owner=$(id -u nobody)
fi

# Unconfigured, the instance refuses to start and says why.
mkdir -p "$tmp/var/lib/tvx5/2" "$tmp/var/lib/tvx5/9"
if start_check_of 2 2>"$tmp/pre.err"; then
  fail "the unit's start check let an unconfigured instance start"
fi
check "the start check names tvx5-setup" grep -q "client.cfg is missing: run tvx5-setup 2 first" "$tmp/pre.err"
touch "$tmp/var/lib/tvx5/9/client.cfg"
if start_check_of 9 2>"$tmp/pre.err"; then
  fail "the unit's start check let instance 9 (no such machine ID) start"
fi
check "the start check names the machine IDs" grep -q "1 to 8" "$tmp/pre.err"

# The packaged server, serving the packaged core signed with the
# development key (which is what a development package's client runs).
mkdir "$tmp/server"
mkfifo "$tmp/server.out"
"$root/usr/sbin/tvx-server" --state "$tmp/server/state" --core "$root/usr/bin/TvxCore" \
  --key "$top/deploy/dev-core-key.pem" --listen 127.0.0.1 --primary 0 --secondary 0 \
  --unit-steps 200 --log "$tmp/server/log" >"$tmp/server.out" &
server_pid=$!
exec 3<"$tmp/server.out"
read -r banner <&3
read -r _ _ _ _ _ primary _ secondary <<<"$banner"
check "the server reports its ports" test -n "$primary" -a -n "$secondary"

home=$tmp/var/lib/tvx5/1
mkdir -p "$home"
printf '[settings]\nusername=Anonymous\nteam=0\nasknet=no\nmachineid=1\nbigpackets=no\n\n[http]\nactive=no\nhost=localhost\nport=8080\nusepasswd=no\n\n[deployment]\nprimary=127.0.0.1:%s\nsecondary=127.0.0.1:%s\n\n' \
  "$primary" "$secondary" >"$home/client.cfg"
chmod 0600 "$home/client.cfg"
chown -R "$owner" "$home"
start_check_of 1 || fail "the unit's start check refused a configured instance"

guard=$tmp/guard
mkdir -m 1777 "$guard"
status=0
(cd "$home" && exec "$launcher" "$guard" "${as_service[@]}" "${command[@]}" -oneunit </dev/null >"$tmp/client.out" 2>&1) || status=$?
check "the client ended with status 0 (was $status)" test "$status" -eq 0
check "the client returned its unit" grep -q "Results successfully sent" "$home/TVXlog.txt"
check "the server gave the unit to machine ID 1" grep -q " work 200 .* unit 1 to user .* machine 1$" "$tmp/server/log"
check "the server acknowledged the result" grep -q " result 200 .* ack 400: unit 1$" "$tmp/server/log"
check "the client's files belong to the service user" \
  test -z "$(find "$home" ! -uid "$owner" -print -quit)"

kill -TERM "$server_pid"
server_status=0
wait "$server_pid" || server_status=$?
server_pid=
exec 3<&-
check "the server stopped cleanly" test "$server_status" -eq 0

if [ "$failures" -ne 0 ]; then
  for file in "$tmp/client.out" "$home/TVXlog.txt" "$tmp/server/log"; do
    [ -f "$file" ] && { echo "--- $file"; tail -n 40 "$file"; } >&2
  done
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages, lintian, systemd-analyze and a whole unit: all checks passed"
