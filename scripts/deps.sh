#!/usr/bin/env bash
# Installs the Debian packages one command needs, skipping the ones already
# present:
#   scripts/deps.sh PROFILE...
# Each script asks for its own profile (run.sh: run, test.sh: test, ...), so
# that a job installs only what it uses: the main job needs neither the test
# frameworks nor the proxy nor clang. Packages named NAME:i386 (the 32-bit x86
# build, scripts/build.sh i386) come from Debian's multiarch archive: the
# i386 architecture is added only when one of them is missing.
set -euo pipefail

# profile  packages (besides those of `build`, which every profile has)
profiles='
build    g++ cmake ninja-build make pkg-config libbz2-dev libssl-dev libboost-dev libsqlite3-dev libpq-dev
run      curl
test     libgtest-dev libgmock-dev libbenchmark-dev tinyproxy squid nginx sqlite3 postgresql groff python3 lintian systemd dpkg-dev chromium
bench    libgtest-dev libgmock-dev libbenchmark-dev bzip2 curl nginx wrk postgresql
fuzz     clang libclang-rt-dev python3 openssl
i386     g++-multilib libbz2-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libssl-dev:i386
'

packages_of() {
  local wanted=$1 name rest
  while read -r name rest; do
    [ -n "$name" ] || continue
    if [ "$name" = "$wanted" ]; then
      echo "$rest"
      return 0
    fi
  done <<<"$profiles"
  return 1
}

if [ $# -eq 0 ]; then set -- build; fi
packages=()
for profile in build "$@"; do
  if ! list=$(packages_of "$profile"); then
    echo "deps.sh: unknown profile: $profile (profiles: $(awk 'NF{printf "%s ", $1}' <<<"$profiles"))" >&2
    exit 2
  fi
  read -r -a words <<<"$list"
  packages+=("${words[@]}")
done

missing=()
for p in "${packages[@]}"; do
  case " ${missing[*]-} " in *" $p "*) continue ;; esac
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  case " ${missing[*]} " in
    *:i386\ *)
      if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $sudo dpkg --add-architecture i386
      fi ;;
  esac
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
