#!/usr/bin/env bash
# Installs what building and testing daq_sdk needs, where it is missing.
# Debian packages only; needs root (or sudo) when something is missing.
#   scripts/setup.sh             the Linux build
#   scripts/setup.sh --windows   also the Windows cross build and wine (about 1.2 GB)
set -euo pipefail

packages=(cmake g++ make pkg-config libcjson-dev libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libtomlplusplus-dev libhdf5-dev libsndfile1-dev locales clang libclang-rt-14-dev)
# The Python package and its tests (Debian's /usr/bin/python3).
packages+=(python3 python3-numpy python3-matplotlib python3-scipy python3-h5py python3-soundfile
  python3-pytest python3-pytest-forked python3-pytest-timeout)
# daq-view, and its page's tests in a real headless browser.
packages+=(python3-aiohttp chromium chromium-driver python3-selenium)
# The file formats' own tools, with which the tests read recordings back.
packages+=(hdf5-tools sox)
apt_options=()
if [ "${1:-}" = --windows ]; then
  # posix thread variant: GCC's std::thread needs it. dpkg-dev unpacks the
  # cJSON source package (scripts/fetch-debian-source.sh).
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine dpkg-dev)
  apt_options+=(--no-install-recommends)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another installation may hold the package database: wait for it.
$sudo apt-get -o DPkg::Lock::Timeout=1800 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=1800 install -y -qq "${apt_options[@]}" "${missing[@]}"
