#!/usr/bin/env bash
# Builds daq_sdk and runs the whole test suite three times: a normal build,
# an AddressSanitizer + UndefinedBehaviorSanitizer build, and the
# concurrency tests under ThreadSanitizer. Then runs each fuzz target over its
# seed corpus plus a few seconds of new inputs (DAQ_FUZZ_SECONDS, default 8),
# checks the installed package, and cross-builds the Windows DLL and runs its
# tests under wine (DAQ_SKIP_WINDOWS=1 leaves that out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_suite() { # build-dir label sanitizer [ctest arguments...]
  local dir=$1 label=$2 sanitize=$3
  shift 3
  echo "=== $label ==="
  # Tests and benchmarks on, also in a build directory the main job configured without them.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAQ_SANITIZE="$sanitize" -DDAQ_BUILD_TESTS=ON \
    -DDAQ_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest -j"$jobs" --output-on-failure "$@")
}

run_suite build "normal build" ""
run_suite build-asan "address + undefined sanitizers" "address,undefined"
run_suite build-tsan "thread sanitizer, concurrency tests" "thread" -L concurrency

fuzz_seconds=${DAQ_FUZZ_SECONDS:-8}
echo "=== fuzz targets: seed corpus plus $fuzz_seconds s of new inputs each ==="
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAQ_BUILD_FUZZ=ON \
  -DDAQ_FUZZ_SECONDS="$fuzz_seconds" >/dev/null
cmake --build build-fuzz -j"$jobs"
(cd build-fuzz && ctest -j"$jobs" --output-on-failure -L fuzz)

if [ -x scripts/check-install.sh ]; then
  echo "=== installed package ==="
  scripts/check-install.sh build
fi

if [ "${DAQ_SKIP_WINDOWS:-0}" != 1 ]; then
  echo "=== Windows build, tests under wine ==="
  scripts/setup.sh --windows
  windows_dir=build-windows
  # One wineserver serves every test; it is ended when the tests are done.
  trap 'scripts/wine-run.sh "$windows_dir/wine-prefix" --stop' EXIT
  cmake -S . -B "$windows_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAQ_LINUX_BUILD_DIR="$PWD/build" >/dev/null
  # The prefix is made before the build, whose test discovery runs under wine.
  scripts/wine-run.sh "$windows_dir/wine-prefix" cmd.exe /c exit
  cmake --build "$windows_dir" -j"$jobs"
  (cd "$windows_dir" && ctest -j"$jobs" --output-on-failure)
  # The zip for Windows users, from the same build.
  (cd "$windows_dir" && cpack -G ZIP >/dev/null)
  /usr/bin/python3 - "$windows_dir"/packages/daq_sdk-*-windows-x64.zip <<'CHECK'
import sys, zipfile
names = {name.split("/", 1)[1] for name in zipfile.ZipFile(sys.argv[1]).namelist() if "/" in name}
wanted = {"README.txt", "bin/daq_sdk.dll", "bin/daq-acquire.exe", "bin/daq-ctl.exe", "include/daq_sdk.h",
          "include/daq_sdk_ext.h", "lib/libdaq_sdk.dll.a", "lib/daq_sdk.def", "lib/pkgconfig/daq_sdk.pc",
          "lib/cmake/daq_sdk/daq_sdkConfig.cmake", "python/daq_sdk/__init__.py", "python/daq_sdk/_installed.py",
          "share/doc/daq_sdk/examples/daq_example.c", "share/doc/daq_sdk/examples/daq_ext_example.c"}
missing = sorted(wanted - names)
sys.exit("the Windows zip lacks: " + ", ".join(missing) if missing else 0)
CHECK
  echo "Windows zip: $(ls "$windows_dir"/packages/daq_sdk-*-windows-x64.zip)"
fi
