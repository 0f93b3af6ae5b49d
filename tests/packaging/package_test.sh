#!/usr/bin/env bash
# The Debian packages, built from this build by scripts/package.sh: their
# layout, control fields, conffile and maintainer scripts, lintian,
# systemd-analyze on both services, and one whole unit run by the packaged
# client with its unit's own command line, user and directory layout,
# against the packaged tvx-server started with its unit's command line and
# the packaged configuration file. When strace is at hand, every system
# call that server makes is checked against its unit's filter.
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
expected_server="-rw-r--r-- root/root ./etc/tvx-server/tvx-server.conf
-rw-r--r-- root/root ./lib/systemd/system/tvx-server.service
-rw-r--r-- root/root ./usr/share/doc/tvx-server/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tvx-server/copyright
-rw-r--r-- root/root ./usr/share/doc/tvx-server/core-unit-format.md
-rw-r--r-- root/root ./usr/share/doc/tvx-server/operator.md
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
check "the server depends on adduser (its user)" grep -qE "(^|, )adduser(,|$)" <<<"$(field "$server_deb" Depends)"

# The configuration file is the server package's one conffile (an upgrade
# keeps the operator's edits), and it is not in md5sums, which dpkg keeps
# for packaged files only. Each package has its own maintainer scripts.
control_file() { dpkg-deb --ctrl-tarfile "$1" | tar -xOf - "./$2" 2>/dev/null; }
check "the server's conffile" test "$(control_file "$server_deb" conffiles)" = /etc/tvx-server/tvx-server.conf
check "the client has no conffile" test -z "$(control_file "$client_deb" conffiles)"
check "the conffile is not in md5sums" test -z "$(control_file "$server_deb" md5sums | grep ' etc/' || true)"
for script in postinst prerm postrm; do
  check "the client's $script" cmp -s <(control_file "$client_deb" "$script") "$top/packaging/tvx5.$script"
  check "the server's $script" cmp -s <(control_file "$server_deb" "$script") "$top/packaging/tvx-server.$script"
done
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
value() { sed -n "s/^$1=//p" "${2:-$unit}"; }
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

# The server's unit: its own user, the state directory the configuration
# file names, the configuration file, SIGHUP for a reload, and hardening.
server_unit=$root/lib/systemd/system/tvx-server.service
conf=$root/etc/tvx-server/tvx-server.conf
sv() { value "$1" "$server_unit"; }
check "the server runs as tvx-server" test "$(sv User):$(sv Group)" = tvx-server:tvx-server
check "the server's state is tvx-server" test "$(sv StateDirectory)" = tvx-server
check "the server runs in /var/lib/tvx-server" test "$(sv WorkingDirectory)" = /var/lib/tvx-server
check "the configuration file keeps the state there" grep -qx "state = /var/lib/tvx-server" "$conf"
check "the server reads its configuration file" \
  test "$(sv ExecStart)" = "/usr/sbin/tvx-server --config /etc/tvx-server/tvx-server.conf"
check "a reload is SIGHUP" test "$(sv ExecReload)" = '/bin/kill -HUP $MAINPID'
check "the server stops by SIGTERM" test "$(sv KillSignal)" = SIGTERM
check "the server restarts on failure" test "$(sv Restart)" = on-failure
check "the server may bind port 80 and nothing more" \
  test "$(sv AmbientCapabilities):$(sv CapabilityBoundingSet)" = CAP_NET_BIND_SERVICE:CAP_NET_BIND_SERVICE
check "the server writes its state and log directories only" \
  test "$(sv ReadWritePaths)" = "/var/lib/tvx-server /var/log/tvx-server"
for hardening in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateDevices=yes PrivateTmp=yes \
                 SystemCallFilter=@system-service "SystemCallFilter=~@privileged @resources" UMask=0077; do
  check "the server's unit has $hardening" grep -qx "$hardening" "$server_unit"
done

# systemd-analyze checks that the programs exist: the units are verified
# with their programs at the unpacked paths.
mkdir "$tmp/units"
sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$tmp/units/tvx5@.service"
sed "s|^ExecStart=/usr/sbin/|ExecStart=$root/usr/sbin/|" "$server_unit" >"$tmp/units/tvx-server.service"
check "systemd-analyze verify" systemd-analyze verify --man=no "$tmp/units/tvx5@1.service"
check "systemd-analyze verify (server)" systemd-analyze verify --man=no "$tmp/units/tvx-server.service"

# The unit's own command lines, for instance 1, with the unpacked program.
exec_start=$(value ExecStart)
start_check=$(value ExecStartPre)
# start_check_of N: the unit's start check of instance N, run where it runs.
start_check_of() { (cd "$tmp/var/lib/tvx5/$1" && eval "${start_check//%i/$1}"); }
check "the unit runs /usr/bin/tvx5" test "${exec_start%% *}" = /usr/bin/tvx5
read -r -a command <<<"$root$exec_start"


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

# As root the programs run as nobody, as the services run as their own users.
as_service=()
owner=$(id -u)
if [ "$owner" -eq 0 ]; then
  as_service=("$(command -v setpriv)" --reuid=nobody --regid=nogroup --clear-groups --)
  owner=$(id -u nobody)
fi

# The packaged server as its unit starts it, with the packaged
# configuration file; the options after it give this test's ports and
# directories and the packaged core signed with the development key (which
# is what a development package's client runs). As root it runs as nobody,
# as the service runs as its own user.
read -r -a server_command <<<"$(sv ExecStart)"
server_command=("${server_command[@]//\/usr\/sbin\//$root/usr/sbin/}")
server_command=("${server_command[@]//\/etc\/tvx-server\//$root/etc/tvx-server/}")
mkdir -m 0755 "$tmp/server"
chown "$owner" "$tmp/server"
install -m 0644 "$top/deploy/dev-core-key.pem" "$tmp/server/dev-core-key.pem"
install -m 0644 "$top/deploy/dev-core-key.pub" "$tmp/server/dev-core-key.pub"
traced=()
if command -v strace >/dev/null && strace -f -qq -o /dev/null true 2>/dev/null; then
  traced=(strace -f -qq -o "$tmp/server.syscalls" --)
fi
mkfifo "$tmp/server.out"
(cd "$tmp/server" && exec "${traced[@]}" "${as_service[@]}" "${server_command[@]}" --state "$tmp/server/state" \
  --core "$root/usr/bin/TvxCore" --key "$tmp/server/dev-core-key.pem" --listen 127.0.0.1 --primary 0 \
  --secondary 0 --admin-port 0 --unit-steps 200 --log "$tmp/server/log") >"$tmp/server.out" &
server_pid=$!
exec 3<"$tmp/server.out"
read -r banner <&3
read -r _ _ _ _ _ primary _ secondary _ admin <<<"$banner"
check "the server reports its ports" test -n "$primary" -a -n "$secondary" -a -n "$admin"
if [ ${#traced[@]} -ne 0 ]; then
  # The traced server is the tracer's child: it is the one to signal.
  tracer_pid=$server_pid
  server_pid=$(cat "/proc/$tracer_pid/task/$tracer_pid/children")
  server_pid=${server_pid%% *}
fi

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
check "the server gave the unit to machine ID 1" grep -q " work 200 .* unit 1 of workunit 1 to user .* machine 1$" "$tmp/server/log"
check "the server acknowledged the result" grep -q " result 200 .* ack 400: unit 1$" "$tmp/server/log"
check "the client's files belong to the service user" \
  test -z "$(find "$home" ! -uid "$owner" -print -quit)"

# The admin views, so that the trace holds them too.
admin_get() {
  exec 4<>"/dev/tcp/127.0.0.1/$admin"
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$1" >&4
  head -n 1 <&4 | tr -d '\r'
  exec 4<&-
}
check "the server is healthy" test "$(admin_get /health)" = "HTTP/1.1 200 OK"
check "the server gives its metrics" test "$(admin_get /metrics)" = "HTTP/1.1 200 OK"

kill -TERM "$server_pid"
server_status=0
if [ ${#traced[@]} -ne 0 ]; then
  # The tracer ends with the server's status once the server has ended.
  wait "$tracer_pid" || server_status=$?
else
  wait "$server_pid" || server_status=$?
fi
server_pid=
exec 3<&-
check "the server stopped cleanly" test "$server_status" -eq 0

# The system calls the server made, against its unit's filter: the calls
# of @system-service without those of @privileged and @resources.
if [ ${#traced[@]} -ne 0 ]; then
  calls_of() {
    systemd-analyze syscall-filter "$1" | awk 'NR > 1 && NF && $1 !~ /^#/ { print $1 }' |
      while read -r call; do
        case $call in @*) calls_of "$call" ;; *) echo "$call" ;; esac
      done
  }
  allowed=$(comm -23 <(calls_of @system-service | sort -u) <( { calls_of @privileged; calls_of @resources; } | sort -u))
  # The first calls are those of the tracer and setpriv starting the
  # program, before the service's filter would apply: from the server's
  # execve on, the calls are the server's own.
  made=$(sed -n '/ execve("[^"]*\/tvx-server"/,$ s/^[0-9]\{1,\} \{1,\}\([a-z_0-9]\{1,\}\)(.*/\1/p' \
           "$tmp/server.syscalls" | sort -u)
  check "the trace holds the server's calls" grep -qxE 'accept4?' <<<"$made"
  outside=$(comm -23 <(echo "$made") <(echo "$allowed" | sort -u))
  check "every system call of the server is one its unit allows (outside: ${outside//$'\n'/ })" test -z "$outside"
else
  echo "note: no strace here, the server's system calls were not checked against its unit's filter"
fi

if [ "$failures" -ne 0 ]; then
  for file in "$tmp/client.out" "$home/TVXlog.txt" "$tmp/server/log"; do
    [ -f "$file" ] && { echo "--- $file"; tail -n 40 "$file"; } >&2
  done
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "packages, lintian, systemd-analyze and a whole unit: all checks passed"
