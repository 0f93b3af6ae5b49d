#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the reference
# deployment need, skipping the ones already present.
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libbz2-dev bzip2
  libssl-dev openssl
  libboost-dev
  tinyproxy curl python3
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The 32-bit x86 build (scripts/build.sh i386), asked for with
# `scripts/deps.sh i386`: the multilib compiler and the i386 builds of the
# libraries the client and its tests link, from Debian's multiarch archive.
# The i386 architecture is added, and the package lists fetched, only when
# something is missing.
i386_packages=(
  g++-multilib
  libbz2-dev:i386 libgtest-dev:i386 libgmock-dev:i386 libssl-dev:i386
)
install_i386_packages() {
  local p missing=() sudo=""
  for p in "${i386_packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  echo "Installing (i386): ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
for group in "$@"; do
  case "$group" in
    i386) install_i386_packages ;;
    *) echo "deps.sh: unknown package group $group" >&2; exit 2 ;;
  esac
done
