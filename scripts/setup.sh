#!/usr/bin/env bash
# Installs what building and testing daq_sdk needs, where it is missing.
# Debian packages only; needs root (or sudo) when something is missing.
set -euo pipefail

packages=(cmake g++ make pkg-config libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev locales clang libclang-rt-14-dev)
# The Python package and its tests (Debian's /usr/bin/python3).
packages+=(python3 python3-numpy python3-matplotlib python3-scipy python3-h5py python3-soundfile
  python3-pytest python3-pytest-forked python3-pytest-timeout)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
