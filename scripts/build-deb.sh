#!/usr/bin/env bash
# Builds the Debian package daq-sdk_<version>_<arch>.deb from a build of its
# own: Release, prefix /usr (the library in the multiarch directory), only
# what the package installs (no tests, no benchmarks), with manual pages;
# cpack strips the programs and the library.
#
#   scripts/build-deb.sh [build-dir]        (default build-deb)
#
# Prints the path of the .deb on its last line.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-deb}

# Debian's hardening flags (fortified functions, stack protector, read-only
# relocations bound at start), as dpkg-buildflags gives them to every package.
if command -v dpkg-buildflags >/dev/null; then
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  # CMake reads no CPPFLAGS: the preprocessor's flags go with the compilers'.
  export CFLAGS="${CFLAGS:-} ${CPPFLAGS:-}" CXXFLAGS="${CXXFLAGS:-} ${CPPFLAGS:-}"
fi
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_INSTALL_PREFIX:PATH=/usr$' "$build/CMakeCache.txt"; then
  echo "build-deb: $build was configured for another prefix; give an empty or new directory" >&2
  exit 1
fi
echo "== configuring $build (Release, prefix /usr, no tests or benchmarks)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DDAQ_SANITIZE= \
  -DDAQ_BUILD_TESTS=OFF -DDAQ_BUILD_BENCH=OFF -DDAQ_BUILD_TOOLS=ON -DDAQ_MAN_PAGES=ON >/dev/null
echo "== building $build"
cmake --build "$build" -j"${DAQ_JOBS:-$(nproc)}"
echo "== packing"
rm -f "$build"/packages/daq-sdk_*.deb
(cd "$build" && cpack -G DEB) | grep -v '^CPack: - Install' || true
deb=$(find "$build/packages" -maxdepth 1 -name 'daq-sdk_*.deb' -print -quit)
[ -n "$deb" ] || { echo "build-deb: cpack made no .deb" >&2; exit 1; }
echo "$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
