#!/usr/bin/env bash
# Cross-builds daq_sdk for 64-bit Windows with mingw-w64 (Release, in
# build-windows-release/) and packs the zip for Windows users:
#   build-windows-release/packages/daq_sdk-<version>-windows-x64.zip
# with include/, bin/ (daq_sdk.dll, daq-acquire.exe, daq-ctl.exe),
# lib/ (import library, daq_sdk.def) and README.txt.
#
#   scripts/build-windows.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --windows

build=${1:-build-windows-release}
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DDAQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/packages/daq_sdk-*-windows-x64.zip)
echo "build-windows: $zip"
