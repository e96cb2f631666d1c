#!/usr/bin/env bash
# The main job: installs what is missing, builds daq-sim and daq-acquire,
# starts daq-sim on loopback with a random password, runs daq-acquire for a
# few seconds on all twelve channels into an output directory of its own,
# prints the summary and stops the simulator.
#
#   scripts/run-main-job.sh [seconds]        (default 5)
#
# Environment: DAQ_BUILD_DIR (default build), DAQ_OUTPUT_DIR (default
# daq-output/run-<date>-<time>), DAQ_HOST (default 127.0.0.1; daq-sim needs
# port 25555 and 25556 free there).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-5}
host=${DAQ_HOST:-127.0.0.1}
build=${DAQ_BUILD_DIR:-build}
out=${DAQ_OUTPUT_DIR:-daq-output/run-$(date +%Y%m%d-%H%M%S)}

if [ -x scripts/setup.sh ]; then scripts/setup.sh; fi

echo "== building daq-sim, daq-acquire and daq-ctl in $build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAQ_BUILD_TOOLS=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target daq-sim daq-acquire daq-ctl >/dev/null
sim="$build/tools/daq-sim/daq-sim"
acquire="$build/tools/daq-acquire/daq-acquire"

mkdir -p "$out"
out=$(cd "$out" && pwd)
# A fresh password per run, handed to both programs through their environment only.
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')

sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}
trap stop_sim EXIT

echo "== starting daq-sim on $host (command port 25555, data port 25556); log: $out/daq-sim.log"
DAQ_SIM_PASSWORD=$password "$sim" --address "$host" 2>"$out/daq-sim.log" &
sim_pid=$!
for _ in $(seq 1 200); do
  grep -q "listening on" "$out/daq-sim.log" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$out/daq-sim.log" >&2
    echo "daq-sim could not start on $host; if the ports are taken, try DAQ_HOST=127.0.0.2 $0" >&2
    exit 1
  fi
  sleep 0.05
done
grep -q "listening on" "$out/daq-sim.log" || { echo "daq-sim did not start listening" >&2; exit 1; }

echo "== running daq-acquire for $seconds s on all twelve channels"
status=0
DAQ_PASSWORD=$password "$acquire" --host "$host" --channels all --seconds "$seconds" --output "$out" || status=$?

stop_sim
files=$(find "$out" -maxdepth 1 -name 'data_ch*.txt' | wc -l)
echo "== $files dump files in $out (run record: run.json, daq-sim log: daq-sim.log, library log: daq_sdk.log)"
exit "$status"
