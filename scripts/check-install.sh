#!/usr/bin/env bash
# Installs daq_sdk into a temporary prefix, checks what was installed, builds
# the example against it twice (CMake's find_package(daq_sdk) and pkg-config)
# and runs both builds and the installed daq-acquire against the installed
# daq-sim.
#
#   scripts/check-install.sh [build-dir]
#
# Then packs the build as a .deb (CPack) and checks it: its files, that apt
# can install it here (simulated: the machine is left as it is), and the
# example built and run against the package's unpacked tree.
#
# Without a build directory a fresh build (no tests, no benchmarks) is made in
# the temporary directory. A given build directory must not be a sanitizer
# build: the example is built with plain flags.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/daq-check-install.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

if [ $# -ge 1 ]; then
  build=$(cd "$1" && pwd)
else
  build=$work/build
  echo "check-install: building into $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DDAQ_BUILD_TESTS=OFF -DDAQ_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" >/dev/null

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

pc=$(find "$prefix" -name daq_sdk.pc -print -quit)
[ -n "$pc" ] || fail "no daq_sdk.pc installed"
libdir=$(dirname "$(dirname "$pc")")
for f in "$prefix/include/daq_sdk.h" "$prefix/include/daq_sdk_ext.h" "$libdir/libdaq_sdk.so" "$prefix/bin/daq-sim" "$prefix/bin/daq-acquire" \
         "$prefix/bin/daq-ctl" \
         "$libdir/cmake/daq_sdk/daq_sdkConfig.cmake" "$libdir/cmake/daq_sdk/daq_sdkConfigVersion.cmake" \
         "$libdir/cmake/daq_sdk/daq_sdkTargets.cmake"; do
  [ -e "$f" ] || fail "missing after install: ${f#"$prefix"/}"
done
echo "check-install: installed into $prefix"

echo "check-install: example through find_package(daq_sdk)"
cmake -S "$root/examples" -B "$work/example-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/example-cmake" >/dev/null

echo "check-install: example through pkg-config"
mkdir -p "$work/example-make"
PKG_CONFIG_PATH="$libdir/pkgconfig" make -s -C "$root/examples" OUT="$work/example-make" >/dev/null

# A loopback address of its own, so that a simulator on 127.0.0.1 does not matter.
host="127.86.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
export DAQ_SIM_PASSWORD
DAQ_SIM_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
"$prefix/bin/daq-sim" --address "$host" 2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$work/sim.log" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.log" >&2; fail "daq-sim did not start"; }
  sleep 0.05
done
grep -q "listening on" "$work/sim.log" || fail "daq-sim did not start listening"

# The examples run in $work: they leave their dump files in the working directory.
for example in "$work/example-cmake/daq_example" "$work/example-make/daq_example"; do
  (cd "$work" && DAQ_PASSWORD=$DAQ_SIM_PASSWORD "$example" "$host") >"$work/example.out" 2>&1 ||
    { cat "$work/example.out" >&2; fail "$example failed against the installed daq-sim"; }
  grep -q "^record 9: " "$work/example.out" || { cat "$work/example.out" >&2; fail "$example read no records"; }
done
echo "check-install: both example builds read records from the installed daq-sim"

DAQ_PASSWORD=$DAQ_SIM_PASSWORD "$prefix/bin/daq-acquire" --host "$host" --seconds 0.5 --output "$work/acquire" \
  >"$work/acquire.out" 2>&1 || { cat "$work/acquire.out" >&2; fail "the installed daq-acquire failed"; }
grep -q "^  total " "$work/acquire.out" || { cat "$work/acquire.out" >&2; fail "the installed daq-acquire printed no summary"; }
echo "check-install: the installed daq-acquire ran against the installed daq-sim"
DAQ_PASSWORD=$DAQ_SIM_PASSWORD "$prefix/bin/daq-ctl" --host "$host" io-set 2 1 2>"$work/ctl.err" &&
  level=$(DAQ_PASSWORD=$DAQ_SIM_PASSWORD "$prefix/bin/daq-ctl" --host "$host" io-get 2 2>>"$work/ctl.err") &&
  [ "$level" = 1 ] || { cat "$work/ctl.err" >&2; fail "the installed daq-ctl did not set and read I/O port 2"; }
echo "check-install: the installed daq-ctl set and read an I/O port of the installed daq-sim"

# The Python package: where Debian's Python finds it under the prefix, loading
# the installed library (not the build tree's), reading from the installed daq-sim.
if [ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import numpy' 2>/dev/null; then
  package=$(find "$prefix" -path '*/dist-packages/daq_sdk/__init__.py' -print -quit)
  [ -n "$package" ] || fail "the Python package was not installed"
  [ -x "$prefix/bin/daq-py" ] || fail "daq-py was not installed"
  (cd "$work" && "$prefix/bin/daq-py" --version >/dev/null) || fail "the installed daq-py does not run"
  [ -x "$prefix/bin/daq-view" ] || fail "daq-view was not installed"
  (cd "$work" && "$prefix/bin/daq-view" --version >/dev/null) || fail "the installed daq-view does not run"
  for f in index.html view.js view.css; do
    [ -f "$(dirname "$package")/view/static/$f" ] || fail "the page file view/static/$f was not installed"
  done
  (cd "$work" && env -u DAQ_SDK_LIB PYTHONPATH="$(dirname "$(dirname "$package")")" DAQ_PASSWORD=$DAQ_SIM_PASSWORD \
    PREFIX="$prefix" HOST="$host" /usr/bin/python3 -c '
import os, daq_sdk, daq_sdk._library as library
assert library.path.startswith(os.environ["PREFIX"]), library.path
with daq_sdk.connect(os.environ["HOST"], 25556, "daq", os.environ["DAQ_PASSWORD"], dump=False) as device:
    device.power(True)
    records = device.read(0, 10, min_records=10, timeout=10)
assert len(daq_sdk.samples(records)) == 160, len(records)
') >"$work/python.out" 2>&1 || { cat "$work/python.out" >&2; fail "the installed Python package failed"; }
  echo "check-install: the installed Python package read records from the installed daq-sim"
else
  echo "check-install: Python package not checked: /usr/bin/python3 with numpy is missing (scripts/setup.sh installs it)"
fi
# The Debian package of the same build.
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.out" 2>&1) || { cat "$work/cpack.out" >&2; fail "cpack -G DEB failed"; }
deb=$(find "$work/deb" -maxdepth 1 -name 'daq-sdk_*.deb' -print -quit)
[ -n "$deb" ] || fail "cpack made no .deb"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/deb.list"
for f in ./usr/include/daq_sdk.h ./usr/include/daq_sdk_ext.h ./usr/lib/libdaq_sdk.so.1 ./usr/bin/daq-sim \
         ./usr/bin/daq-acquire ./usr/bin/daq-ctl ./usr/bin/daq-view ./usr/lib/pkgconfig/daq_sdk.pc ./usr/lib/cmake/daq_sdk/daq_sdkConfig.cmake; do
  grep -qx "$f" "$work/deb.list" || fail "the .deb lacks ${f#./}"
done
grep -q '/dist-packages/daq_sdk/__init__.py$' "$work/deb.list" || fail "the .deb lacks the Python package"
dpkg-deb -f "$deb" Depends | grep -q libcjson1 || fail "the .deb does not depend on libcjson1"
apt-get install --simulate -qq "$deb" >"$work/apt.out" 2>&1 || { cat "$work/apt.out" >&2; fail "apt cannot install $deb"; }
dpkg-deb -x "$deb" "$work/debroot"
mkdir -p "$work/example-deb"
PKG_CONFIG_PATH="$work/debroot/usr/lib/pkgconfig" make -s -C "$root/examples" OUT="$work/example-deb" >/dev/null ||
  fail "the example does not build against the .deb's files"
(cd "$work" && DAQ_PASSWORD=$DAQ_SIM_PASSWORD LD_LIBRARY_PATH="$work/debroot/usr/lib" "$work/example-deb/daq_example" "$host") \
  >"$work/example-deb.out" 2>&1 || { cat "$work/example-deb.out" >&2; fail "the example built against the .deb failed"; }
grep -q "^record 9: " "$work/example-deb.out" || fail "the example built against the .deb read no records"
echo "check-install: $(basename "$deb") holds the library, headers, programs, CMake, pkg-config and Python files; apt can install it"
echo "check-install: ok"
