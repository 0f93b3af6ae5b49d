#!/usr/bin/env bash
# Installs the Debian packages on this machine and checks them for real:
#   sudo bash scripts/package-check.sh [DEB_DIR]
# It changes the machine, so it is not one of the tests: run it as root on a
# fresh Debian 12. Without DEB_DIR it builds the shipped programs
# (build/programs) and a development package of them; the local server signs
# its core with the development key, which only a development client runs.
#   1. apt-get installs tvx5 and tvx-server from the .deb files;
#   2. the configuration file is edited and the server package installed
#      again, as an upgrade does: the edit stays;
#   3. tvx-server runs as its service runs it (no systemd needed): the
#      command of the installed tvx-server.service with the installed
#      /etc/tvx-server/tvx-server.conf, as user tvx-server in
#      /var/lib/tvx-server; options after the unit's own give it free ports
#      on 127.0.0.1 and the installed TvxCore to serve;
#   4. instance 1's start check and command, read from the installed
#      tvx5@.service, run as user tvx in /var/lib/tvx5/1, with a private
#      /tmp so that the machine's /tmp/tvx is left alone, until one unit is
#      returned; the server's reload command then starts a new log file;
#   5. apt-get removes tvx-server, which keeps its configuration file, its
#      database and its user;
#   6. apt-get purges both packages and nothing of them is left: no files,
#      no users or groups tvx and tvx-server, no /var/lib/tvx5,
#      /var/lib/tvx-server, /var/log/tvx-server or /etc/tvx-server.
# Ends with status 0 when every step held.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "package-check.sh: run it as root (it installs and purges packages)" >&2
  exit 2
fi
if getent passwd tvx >/dev/null || [ -e /var/lib/tvx5 ] || dpkg -s tvx5 >/dev/null 2>&1 ||
   getent passwd tvx-server >/dev/null || [ -e /var/lib/tvx-server ] || [ -e /etc/tvx-server ] ||
   dpkg -s tvx-server >/dev/null 2>&1; then
  echo "package-check.sh: tvx5 or tvx-server, their users or directories are here already: run it on a machine without them" >&2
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
server_unit=/lib/systemd/system/tvx-server.service
conf=/etc/tvx-server/tvx-server.conf
[ -f "$server_unit" ] || fail "$server_unit is not installed"
[ -f "$conf" ] || fail "$conf is not installed"
dpkg-query -W -f '${Conffiles}\n' tvx-server | grep -q "^ $conf " || fail "$conf is not a conffile of tvx-server"
getent passwd tvx-server >/dev/null || fail "the package made no user tvx-server"
[ "$(getent passwd tvx-server | cut -d: -f3)" -lt 1000 ] || fail "tvx-server is not a system user"
getent group tvx-server >/dev/null || fail "the package made no group tvx-server"
value() { sed -n "s/^$1=//p" "${2:-$unit}"; }

step "the operator edits the configuration file; installing the package again keeps the edit"
echo "# edited by package-check" >>"$conf"
uid=$(id -u tvx-server)
DEBIAN_FRONTEND=noninteractive dpkg -i --force-confold "$server_deb" >/dev/null
tail -n 1 "$conf" | grep -qx "# edited by package-check" || fail "installing tvx-server again lost the operator's edit of $conf"
[ "$(id -u tvx-server 2>/dev/null)" = "$uid" ] || fail "installing tvx-server again changed its user"

step "tvx-server as user tvx-server, with its unit's own command and configuration file"
server_user=$(value User "$server_unit")
server_home=$(value WorkingDirectory "$server_unit")
read -r -a server_command <<<"$(value ExecStart "$server_unit")"
[ "$server_user" = tvx-server ] || fail "the server's unit runs as $server_user, not tvx-server"
[ "$server_home" = /var/lib/tvx-server ] || fail "the server's unit runs in $server_home"
# What the service manager does for StateDirectory= and LogsDirectory=.
install -d -o tvx-server -g tvx-server -m 0750 /var/lib/tvx-server /var/log/tvx-server
# The development key, where the service user may read it.
chmod 0711 "$work"
install -d -m 0755 "$work/key"
install -m 0644 "$top/deploy/dev-core-key.pem" "$top/deploy/dev-core-key.pub" "$work/key/"
server_log=/var/log/tvx-server/requests.log
mkfifo "$work/server.out"
(cd "$server_home" && umask 0077 && exec setpriv --reuid=tvx-server --regid=tvx-server --init-groups -- \
  "${server_command[@]}" --core /usr/bin/TvxCore --key "$work/key/dev-core-key.pem" \
  --listen 127.0.0.1 --primary 0 --secondary 0 --admin-port 0 --unit-steps 200 --log "$server_log") \
  >"$work/server.out" &
server_pid=$!
exec 3<"$work/server.out"
read -r banner <&3
read -r _ _ _ _ _ primary _ secondary _ <<<"$banner"
echo "$banner"
[ -n "$primary" ] || fail "tvx-server did not start from its unit's command and configuration file"

step "instance 1 as user tvx, with the unit's own command"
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
grep -q " result 200 .* ack 400: unit 1$" "$server_log" || fail "the server did not acknowledge a result"
[ -z "$(find "$home" ! -user tvx -print -quit)" ] || fail "files in $home not owned by tvx"
[ -f /var/lib/tvx-server/state.db ] || fail "the server keeps no database in /var/lib/tvx-server"
[ -z "$(find /var/lib/tvx-server /var/log/tvx-server ! -user tvx-server -print -quit)" ] ||
  fail "files of the server not owned by tvx-server"

step "the server's reload, after a log rotation"
mv "$server_log" "$server_log.1"
reload=$(value ExecReload "$server_unit")
eval "${reload//\$MAINPID/$server_pid}"
# The server opens the new file when it takes the signal; it is bounded
# here at ten seconds.
for _ in $(seq 100); do
  grep -q "log reopened" "$server_log" 2>/dev/null && break
  sleep 0.1
done
grep -q "log reopened" "$server_log" 2>/dev/null || fail "the reload did not start a new log file"

kill -TERM "$server_pid"
wait "$server_pid" || fail "tvx-server did not stop cleanly"
server_pid=
exec 3<&-

step "remove tvx-server"
DEBIAN_FRONTEND=noninteractive apt-get remove -y tvx-server
[ -f "$conf" ] || fail "removing tvx-server took its configuration file"
[ -f /var/lib/tvx-server/state.db ] || fail "removing tvx-server took its database"
getent passwd tvx-server >/dev/null || fail "removing tvx-server took its user"
[ -e /usr/sbin/tvx-server ] && fail "/usr/sbin/tvx-server is still there after the removal"

step "purge"
DEBIAN_FRONTEND=noninteractive apt-get purge -y tvx5 tvx-server
for package in tvx5 tvx-server; do
  if dpkg-query -W -f '${db:Status-Status}\n' "$package" 2>/dev/null | grep -qv '^not-installed$'; then
    fail "$package is still known to dpkg"
  fi
done
for name in tvx tvx-server; do
  getent passwd "$name" >/dev/null && fail "the user $name is still there"
  getent group "$name" >/dev/null && fail "the group $name is still there"
done
for path in /usr/bin/tvx5 /usr/bin/tvx5-status /usr/sbin/tvx5-setup "$unit" /usr/sbin/tvx-server \
            /usr/bin/TvxCore /usr/bin/tvx-mkunit /usr/bin/tvx-keygen /usr/bin/tvx-bundle \
            /usr/share/doc/tvx5 /usr/share/doc/tvx-server /usr/share/man/man1/tvx5.1.gz \
            /var/lib/tvx5 "$server_unit" /etc/tvx-server /var/lib/tvx-server /var/log/tvx-server; do
  [ -e "$path" ] && fail "$path is still there"
done
compgen -G '/etc/systemd/system/*.wants/tvx5@*' >/dev/null && fail "an instance is still enabled"

if [ "$failures" -ne 0 ]; then
  echo "package-check.sh: $failures check(s) failed" >&2
  exit 1
fi
echo "package-check.sh: installed, served and returned a unit as users tvx-server and tvx, purged without a trace"
