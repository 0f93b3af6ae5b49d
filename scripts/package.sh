#!/usr/bin/env bash
# Makes the Debian packages from the release build:
#   bash scripts/package.sh [--dev] [BUILD_DIR [OUT_DIR]]
# BUILD_DIR defaults to build/release (configured and built here when
# missing), OUT_DIR to build/packages. It writes two packages:
#   tvx5        the client, tvx5-status, the tvx5@.service template and
#               tvx5-setup, for volunteers
#   tvx-server  tvx-server, TvxCore, tvx-mkunit, tvx-keygen, tvx-bundle,
#               the tvx-server.service unit and its configuration file
#               /etc/tvx-server/tvx-server.conf, for operators
# A client built with the published development core key runs any core
# signed with that key, which anyone can do: such a build is packaged only
# with --dev, as a development package (version suffix ~dev, and its
# description says so). The last lines printed are the packages' paths.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

dev=no
if [ "${1:-}" = --dev ]; then dev=yes; shift; fi
build=${1:-$top/build/release}
out=${2:-$top/build/packages}
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
case "$out" in /*) ;; *) out=$PWD/$out ;; esac

for tool in dpkg-deb dpkg-shlibdeps strip gzip; do
  command -v "$tool" >/dev/null || { echo "package.sh: $tool is missing (scripts/deps.sh test)" >&2; exit 1; }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
  "$top/scripts/build.sh" release
fi
kind=$(cat "$build/core-key-kind.txt" 2>/dev/null || true)
case "$kind" in
  project) ;;
  development)
    if [ "$dev" != yes ]; then
      echo "package.sh: $build carries the published development core key (deploy/dev-core-key.pub):" >&2
      echo "  a client built with it runs cores anyone can sign. Configure the build with" >&2
      echo "  -DTVX_CORE_KEY=<the project's key record>, or ask for a development package with --dev." >&2
      exit 1
    fi ;;
  *) echo "package.sh: $build/core-key-kind.txt says neither development nor project: is $build configured?" >&2
     exit 1 ;;
esac
if [ "$kind" = project ] && [ "$dev" = yes ]; then
  echo "package.sh: --dev asked, but $build carries a project key: packaging it as a development package anyway" >&2
fi

cmake --build "$build" -j "$(nproc)" --target tvx5 tvx5-status tvx-server TvxCore tvx-mkunit tvx-keygen tvx-bundle

project_version=$(sed -n 's/^set(TVX_VERSION "\(.*\)")$/\1/p' "$top/CMakeLists.txt")
# Debian versions start with a digit and sort "~" before anything: 5.04beta
# becomes 5.04~beta, which a later 5.04 replaces.
version=$(sed 's/^\([0-9][0-9.]*\)\(.\+\)$/\1~\2/' <<<"$project_version")
if [ "$dev" = yes ]; then version=$version~dev; fi
arch=$(dpkg --print-architecture)
maintainer="Tarvex developers <developers@tarvex.example.org>"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# stage COMPONENT PACKAGE: the component's files, as a Debian package lays them out.
stage() {
  local component=$1 package=$2 root=$work/$2
  DESTDIR=$root cmake --install "$build" --component "$component" --prefix /usr >/dev/null
  # Debian 12 keeps packages' units in /lib/systemd/system.
  if [ -d "$root/usr/lib/systemd" ]; then
    mkdir -p "$root/lib"
    mv "$root/usr/lib/systemd" "$root/lib/systemd"
    rmdir --ignore-fail-on-non-empty "$root/usr/lib"
  fi
  local file
  for file in "$root"/usr/bin/* "$root"/usr/sbin/*; do
    [ -f "$file" ] || continue
    if head -c 4 "$file" | grep -q ELF; then
      strip --remove-section=.comment --remove-section=.note --strip-unneeded "$file"
    fi
  done
  find "$root/usr/share/man" -type f -exec gzip -9n {} +
  local doc=$root/usr/share/doc/$package
  mkdir -p "$doc"
  install -m 0644 "$top/packaging/copyright" "$doc/copyright"
  {
    echo "$package ($version) unstable; urgency=medium"
    echo
    echo "  * Packaged from Tarvex $project_version (core key: $kind)."
    echo
    echo " -- $maintainer  $(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(git -C "$top" log -1 --format=%ct 2>/dev/null || date +%s)}")"
  } | gzip -9n >"$doc/changelog.gz"
  find "$root" -type d -exec chmod 0755 {} +
  find "$root/usr/share" -type f -exec chmod 0644 {} +
}

# depends PACKAGE EXTRA: the package's Depends line, from its programs'
# libraries.
depends() {
  local root=$work/$1 extra=$2 elves=() file
  for file in "$root"/usr/bin/* "$root"/usr/sbin/*; do
    [ -f "$file" ] && head -c 4 "$file" | grep -q ELF && elves+=("$file")
  done
  mkdir -p "$work/shlibs-$1/debian"
  printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$1" "$1" >"$work/shlibs-$1/debian/control"
  local line
  line=$(cd "$work/shlibs-$1" && dpkg-shlibdeps -O "${elves[@]}" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  if [ -n "$extra" ]; then line="$extra, $line"; fi
  echo "$line"
}

# control PACKAGE DEPENDS SUMMARY DESCRIPTION
control() {
  local package=$1 root=$work/$1
  mkdir -p "$root/DEBIAN"
  local description=$4
  if [ "$dev" = yes ]; then
    description+=$'\n .\n DEVELOPMENT BUILD: made from a build whose client carries the published\n development core key, so that client runs cores anyone can sign. For\n testing only.'
  fi
  {
    echo "Package: $package"
    echo "Version: $version"
    echo "Architecture: $arch"
    echo "Maintainer: $maintainer"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)"
    echo "Depends: $2"
    echo "Section: science"
    echo "Priority: optional"
    echo "Homepage: https://tarvex.invalid/"
    echo "Description: $3"
    echo "$description"
  } >"$root/DEBIAN/control"
  # Conffiles are not listed in md5sums: dpkg keeps their sums itself.
  (cd "$root" && find . \( -path ./DEBIAN -o -path ./etc \) -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
}

stage client tvx5
stage server tvx-server
# The server's service, its configuration file (a conffile: an upgrade
# keeps the operator's changes) and the operator's guide.
server_root=$work/tvx-server
install -D -m 0644 "$top/packaging/tvx-server.service" "$server_root/lib/systemd/system/tvx-server.service"
install -D -m 0644 "$top/packaging/tvx-server.conf" "$server_root/etc/tvx-server/tvx-server.conf"
install -D -m 0644 "$top/docs/operator.md" "$server_root/usr/share/doc/tvx-server/operator.md"
mkdir -p "$server_root/DEBIAN"
echo /etc/tvx-server/tvx-server.conf >"$server_root/DEBIAN/conffiles"
chmod 0644 "$server_root/DEBIAN/conffiles"
# Each package's maintainer scripts make and remove its own system user.
for package in tvx5 tvx-server; do
  for script in postinst prerm postrm; do
    mkdir -p "$work/$package/DEBIAN"
    install -m 0755 "$top/packaging/$package.$script" "$work/$package/DEBIAN/$script"
  done
done

control tvx5 "$(depends tvx5 adduser)" "volunteer computing client (one service instance per CPU)" \
" Tarvex is a volunteer computing client: it fetches work units from the
 project's servers, runs the science core on them and returns the results.
 .
 This package holds the console client tvx5, tvx5-status, the service
 template tvx5@.service (one instance per machine ID, running as user tvx
 in /var/lib/tvx5/<ID>) and tvx5-setup, the first configuration of an
 instance."
control tvx-server "$(depends tvx-server adduser)" "reference project server, science core and key tools" \
" The operator's side of Tarvex: tvx-server (assignment, work, collection
 and core download server in one process), the reference science core
 TvxCore and its work unit maker tvx-mkunit, and tvx-keygen and tvx-bundle,
 which make the core signing key and signed core bundles.
 .
 The service tvx-server.service runs the server as user tvx-server with
 its database in /var/lib/tvx-server, configured by
 /etc/tvx-server/tvx-server.conf. It is not started on installation: the
 operator names the project's key record and bundles first."

mkdir -p "$out"
built=()
for package in tvx5 tvx-server; do
  deb=$out/${package}_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$work/$package" "$deb" >/dev/null
  built+=("$deb")
done
printf '%s\n' "${built[@]}"
