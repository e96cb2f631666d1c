#!/usr/bin/env bash
# The main job: installs what is missing, builds daq-sim and daq-acquire,
# starts daq-sim on loopback with a random password, runs daq-acquire for a
# few seconds on all twelve channels into an output directory of its own,
# prints the summary and stops the simulator.
#
#   scripts/run-main-job.sh [seconds]        (default 5)
#
# Environment: DAQ_BUILD_DIR (default build), DAQ_OUTPUT_DIR (default
# daq-output/run-<date>-<time> of the acquisition's start), DAQ_HOST (default
# 127.0.0.1; daq-sim needs port 25555 and 25556 free there).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-5}
host=${DAQ_HOST:-127.0.0.1}
build=${DAQ_BUILD_DIR:-build}

# Only what building and running daq-sim and daq-acquire need; scripts/test.sh installs the rest.
if [ -x scripts/setup.sh ]; then scripts/setup.sh --main; fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "== configuring $build (the programs only: the tests and benchmarks are scripts/test.sh's)"
  # Shown only when it fails.
  configure_log=$(mktemp "${TMPDIR:-/tmp}/daq-configure.XXXXXX")
  if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAQ_BUILD_TOOLS=ON -DDAQ_BUILD_TESTS=OFF \
      -DDAQ_BUILD_BENCH=OFF >"$configure_log" 2>&1; then
    cat "$configure_log" >&2
    rm -f "$configure_log"
    echo "run-main-job: configuring $build failed (above)" >&2
    exit 1
  fi
  rm -f "$configure_log"
fi
echo "== building daq-sim, daq-acquire and daq-ctl in $build"
cmake --build "$build" -j"$(nproc)" --target daq-sim daq-acquire daq-ctl
sim="$build/tools/daq-sim/daq-sim"
acquire="$build/tools/daq-acquire/daq-acquire"

# A fresh password per run, handed to both programs through their environment only.
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

# daq-sim logs into a temporary file: the run directory is made only once it
# listens, and the log is copied there when it has stopped.
sim_log=$(mktemp "${TMPDIR:-/tmp}/daq-sim-log.XXXXXX")
sim_pid=""
out=""
stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
  if [ -n "$out" ] && [ -f "$sim_log" ]; then cp "$sim_log" "$out/daq-sim.log" || true; fi
}
trap 'stop_sim; rm -f "$sim_log"' EXIT

echo "== starting daq-sim on $host (command port 25555, data port 25556)"
DAQ_SIM_PASSWORD=$password "$sim" --address "$host" 2>"$sim_log" &
sim_pid=$!
for _ in $(seq 1 200); do
  grep -q "listening on" "$sim_log" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$sim_log" >&2
    echo "run-main-job: daq-sim could not start on $host (its log is above); nothing was acquired and no run" \
      "directory was made." >&2
    exit 1
  fi
  sleep 0.05
done
if ! grep -q "listening on" "$sim_log"; then
  cat "$sim_log" >&2
  echo "run-main-job: daq-sim did not start listening on $host within 10 s; no run directory was made." >&2
  exit 1
fi

# The run directory is named after the acquisition's start, which is now.
if [ -n "${DAQ_OUTPUT_DIR:-}" ]; then
  out=$DAQ_OUTPUT_DIR
else
  out=daq-output/run-$(date +%Y%m%d-%H%M%S)
  base=$out
  for n in $(seq 2 100); do [ -e "$out" ] || break; out=$base-$n; done
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

echo "== running daq-acquire for $seconds s on all twelve channels into $out"
status=0
DAQ_PASSWORD=$password "$acquire" --host "$host" --channels all --seconds "$seconds" --output "$out" || status=$?

stop_sim
files=$(find "$out" -maxdepth 1 -name 'data_ch*.txt' | wc -l)
echo "== $files dump files in $out (run record: run.json, daq-sim log: daq-sim.log, library log: daq_sdk.log)"
exit "$status"
