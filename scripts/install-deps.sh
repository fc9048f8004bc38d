#!/usr/bin/env bash
# Installs the Debian packages the build needs; does nothing when all are present.
set -euo pipefail
# clang with its fuzzing and sanitizer runtime builds the fuzz targets and the
# thread-safety-checked build.
packages=(cmake ninja-build g++ clang libclang-rt-14-dev libboost-dev
          libboost-program-options-dev libasio-dev libssl-dev libgtest-dev libgmock-dev
          libbenchmark-dev ccache libisal-dev
          nftables vde-switch vde-wirefilter iputils-ping)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
