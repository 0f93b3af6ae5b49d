#!/usr/bin/env bash
# Installs the Debian packages on this machine and checks them for real:
#   sudo bash scripts/package-check.sh [DEB_DIR]
# It changes the machine, so it is not one of the tests: run it as root on a
# fresh Debian 12. Without DEB_DIR it builds the shipped programs
# (build/programs) and a development package of them; the local server signs
# its core with the development key, which only a development client runs.
#   1. apt-get installs tvx5 and tvx-server from the .deb files;
#   2. a tvx-server on 127.0.0.1 serves the installed TvxCore;
#   3. instance 1's start check and command, read from the installed
#      tvx5@.service, run as user tvx in /var/lib/tvx5/1 (no systemd
#      needed), with a private /tmp so that the machine's /tmp/tvx is left
#      alone, until one unit is returned;
#   4. apt-get purges both packages and nothing of them is left: no files,
#      no user or group tvx, no /var/lib/tvx5.
# Ends with status 0 when every step held.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check.sh: run it as root (it installs and purges packages)" >&2
  exit 2
fi
if getent passwd tvx >/dev/null || [ -e /var/lib/tvx5 ] || dpkg -s tvx5 >/dev/null 2>&1; then
  echo "package-check.sh: tvx5, its user tvx or /var/lib/tvx5 is here already: run it on a machine without them" >&2
  exit 2
fi

if [ $# -ge 1 ]; then
  debs=$(cd "$1" && pwd)
else
  "$top/scripts/deps.sh" build
  apt-get install -y --no-install-recommends dpkg-dev >/dev/null
  "$top/scripts/build.sh" programs
  debs=$top/build/packages
  rm -f "$debs"/tvx5_*.deb "$debs"/tvx-server_*.deb
  kind=$(cat "$top/build/programs/core-key-kind.txt")
  dev=()
  if [ "$kind" = development ]; then dev=(--dev); fi
  bash "$top/scripts/package.sh" "${dev[@]}" "$top/build/programs" "$debs"
fi
client_deb=$(ls "$debs"/tvx5_*.deb)
server_deb=$(ls "$debs"/tvx-server_*.deb)

work=$(mktemp -d -p /var/tmp tvx-package-check.XXXXXX)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "=== $*"; }

step "install $(basename "$client_deb") $(basename "$server_deb")"
# apt-get wants a path it cannot mistake for a package name.
DEBIAN_FRONTEND=noninteractive apt-get install -y "$client_deb" "$server_deb"
getent passwd tvx >/dev/null || fail "the package made no user tvx"
[ "$(getent passwd tvx | cut -d: -f3)" -lt 1000 ] || fail "tvx is not a system user"
getent group tvx >/dev/null || fail "the package made no group tvx"
for program in /usr/bin/tvx5 /usr/bin/tvx5-status /usr/sbin/tvx5-setup /usr/sbin/tvx-server \
               /usr/bin/TvxCore /usr/bin/tvx-mkunit /usr/bin/tvx-keygen /usr/bin/tvx-bundle; do
  [ -x "$program" ] || fail "$program is not installed"
done
unit=/lib/systemd/system/tvx5@.service
[ -f "$unit" ] || fail "$unit is not installed"

step "tvx-server on 127.0.0.1"
mkfifo "$work/server.out"
/usr/sbin/tvx-server --state "$work/state" --core /usr/bin/TvxCore --key "$top/deploy/dev-core-key.pem" \
  --listen 127.0.0.1 --primary 0 --secondary 0 --admin-port 0 --unit-steps 200 --log "$work/server.log" >"$work/server.out" &
server_pid=$!
exec 3<"$work/server.out"
read -r banner <&3
read -r _ _ _ _ _ primary _ secondary _ <<<"$banner"
echo "$banner"

step "instance 1 as user tvx, with the unit's own command"
value() { sed -n "s/^$1=//p" "$unit"; }
user=$(value User)
home=$(value WorkingDirectory)
home=${home//%i/1}
start_check=$(value ExecStartPre)
start_check=${start_check//%i/1}
read -r -a command <<<"$(value ExecStart)"
[ "$user" = tvx ] || fail "the unit runs as $user, not tvx"
[ "$home" = /var/lib/tvx5/1 ] || fail "the unit runs in $home, not /var/lib/tvx5/1"
# What the service manager does for StateDirectory=tvx5/%i.
install -d -m 0755 /var/lib/tvx5
install -d -o tvx -g tvx -m 0750 "$home"
as_tvx() { setpriv --reuid=tvx --regid=tvx --init-groups -- "$@"; }
# shellcheck disable=SC2016 # expanded by the inner shell
if (cd "$home" && as_tvx sh -c 'eval "$1"' sh "$start_check") 2>/dev/null; then
  fail "the unit's start check let an unconfigured instance start"
fi
(cd "$home" && as_tvx sh -c 'umask 077 && cat > client.cfg') <<EOC
[settings]
username=Anonymous
team=0
asknet=no
machineid=1
bigpackets=no

[deployment]
primary=127.0.0.1:$primary
secondary=127.0.0.1:$secondary

EOC
# The start check and the client run as tvx, as the service runs them; the
# private /tmp keeps the machine's /tmp/tvx as it was.
status=0
# shellcheck disable=SC2016 # expanded by the inner shell
(cd "$home" && unshare --mount --propagation private sh -c '
  mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 125
  setpriv --reuid=tvx --regid=tvx --init-groups -- sh -c "eval \"\$1\"" sh "$1" || exit 126
  shift
  exec setpriv --reuid=tvx --regid=tvx --init-groups -- "$@" -oneunit' \
  sh "$start_check" "${command[@]}" </dev/null) || status=$?
[ "$status" -eq 0 ] || fail "the client ended with status $status"
grep -q "Results successfully sent" "$home/TVXlog.txt" || fail "the client did not return its unit"
grep -q " result 200 .* ack 400: unit 1$" "$work/server.log" || fail "the server did not acknowledge a result"
[ -z "$(find "$home" ! -user tvx -print -quit)" ] || fail "files in $home not owned by tvx"

kill -TERM "$server_pid"
wait "$server_pid" || fail "tvx-server did not stop cleanly"
server_pid=
exec 3<&-

step "purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y tvx5 tvx-server
for package in tvx5 tvx-server; do
  if dpkg-query -W -f '${db:Status-Status}\n' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    fail "$package is still known to dpkg"
  fi
done
getent passwd tvx >/dev/null && fail "the user tvx is still there"
getent group tvx >/dev/null && fail "the group tvx is still there"
[ -e /var/lib/tvx5 ] && fail "/var/lib/tvx5 is still there"
for path in /usr/bin/tvx5 /usr/bin/tvx5-status /usr/sbin/tvx5-setup "$unit" /usr/sbin/tvx-server \
            /usr/bin/TvxCore /usr/bin/tvx-mkunit /usr/bin/tvx-keygen /usr/bin/tvx-bundle \
            /usr/share/doc/tvx5 /usr/share/doc/tvx-server /usr/share/man/man1/tvx5.1.gz; do
  [ -e "$path" ] && fail "$path is still there"
done
compgen -G '/etc/systemd/system/*.wants/tvx5@*' >/dev/null && fail "an instance is still enabled"

if [ "$failures" -ne 0 ]; then
  echo "package-check.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "package-check.sh: installed, returned a unit as user tvx, purged without a trace"
