#!/usr/bin/env bash
# End to end on Windows: the Windows daq-acquire.exe under wine and the
# Linux daq-acquire read the same stream from one native daq-sim; every dump
# file of the Windows run must hold the Linux file's bytes with each line end
# stored as CR LF (Windows text files).
#
# Then the C examples, built for Windows, read from the same simulator, and
# a program that returns from main with its connection open ends normally,
# and daq-ctl.exe sets and reads back an I/O port.
#
#   acquire_end_to_end.sh <wine-run.sh> <wine-prefix> <daq-acquire.exe> <linux daq-sim> <linux daq-acquire> <daq_example.exe> \
#                         <exit_with_connection.exe> <daq-ctl.exe> <daq_ext_example.exe>
set -euo pipefail
wine_run=$1 prefix=$2 windows_acquire=$3 sim=$4 linux_acquire=$5 example=$6 exit_open=$7 ctl=$8 ext_example=$9

work=$(mktemp -d "${TMPDIR:-/tmp}/daq_e2e_XXXXXX")
sim_pids=()
cleanup() {
  for pid in "${sim_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Loopback addresses of this test's own (the command port is fixed).
host="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
ctl_host="127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))"
password="e2e-$RANDOM$RANDOM"
export DAQ_SIM_PASSWORD=$password DAQ_PASSWORD=$password
# One bounded run per session: every acquisition gets the same samples.
"$sim" --address "$host" --max-frames 2000 --fast --sessions 6 2>"$work/daq-sim.log" &
sim_pids+=($!)
# A simulator of its own for daq-ctl: the system closes the sockets of the
# program that exits with its connection open a little later.
"$sim" --address "$ctl_host" --sessions 2 2>"$work/daq-sim-ctl.log" &
sim_pids+=($!)
for log in daq-sim daq-sim-ctl; do
  for _ in $(seq 100); do
    grep -q "listening" "$work/$log.log" 2>/dev/null && break
    sleep 0.05
  done
done

"$linux_acquire" --host "$host" --records 1000 --no-progress --output "$work/linux" >"$work/linux.out" 2>&1 ||
  { cat "$work/linux.out" "$work/daq-sim.log"; exit 1; }
"$wine_run" "$prefix" "$windows_acquire" --host "$host" --records 1000 --no-progress --output "$work/windows" \
  >"$work/windows.out" 2>&1 || { cat "$work/windows.out" "$work/daq-sim.log"; exit 1; }

failures=0
for channel in $(seq 0 11); do
  linux_file=$(ls "$work/linux"/data_ch${channel}_*.txt)
  windows_file=$(ls "$work/windows"/data_ch${channel}_*.txt)
  lines=$(wc -l <"$linux_file")
  if [ "$lines" -ne 16000 ]; then
    echo "channel $channel: the Linux run holds $lines lines, not 16000"; failures=$((failures + 1))
  fi
  if ! sed 's/$/\r/' "$linux_file" | cmp -s - "$windows_file"; then
    echo "channel $channel: $windows_file differs from $linux_file (LF stored as CR LF)"; failures=$((failures + 1))
  fi
done
[ "$failures" -eq 0 ] || { cat "$work/windows.out"; exit 1; }
echo "12 dump files of daq-acquire.exe equal the Linux build's"

# RF64 and W64 recordings (libsndfile built for Windows) hold the same counts
# as the Linux dump files; HDF5 is refused there with a usage error.
"$wine_run" "$prefix" "$windows_acquire" --host "$host" --records 1000 --no-progress --format rf64,w64 \
  --rate 10000 --output "$work/windows-sound" >"$work/windows-sound.out" 2>&1 ||
  { cat "$work/windows-sound.out" "$work/daq-sim.log"; exit 1; }
/usr/bin/python3 - "$work/linux" "$work/windows-sound" <<'PY' || { cat "$work/windows-sound.out"; exit 1; }
import glob, sys
import numpy as np
import soundfile
linux, windows = sys.argv[1:]
for channel in range(12):
    text = open(glob.glob(f"{linux}/data_ch{channel}_*.txt")[0]).read().split()
    counts = np.array([int(v, 16) for v in text], dtype=np.int64)
    counts = np.where(counts >= 0x800000, counts - 0x1000000, counts)
    for fmt in ("rf64", "w64"):
        samples, rate = soundfile.read(f"{windows}/recording_ch{channel:02d}.{fmt}", dtype="int32")
        if rate != 10000 or not np.array_equal(samples >> 8, counts):
            sys.exit(f"channel {channel}: the {fmt} file of daq-acquire.exe differs from the Linux dump file")
PY
echo "RF64 and W64 files of daq-acquire.exe hold the Linux build's samples"
if "$wine_run" "$prefix" "$windows_acquire" --host "$host" --format h5 --output "$work/windows-h5" \
  >"$work/windows-h5.out" 2>&1; then
  echo "daq-acquire.exe --format h5 was not refused"; exit 1
fi
grep -q "cannot write h5 files" "$work/windows-h5.out" ||
  { echo "daq-acquire.exe --format h5 was refused without saying why"; cat "$work/windows-h5.out"; exit 1; }
echo "daq-acquire.exe --format h5 is refused with a message"
publish_status=0
"$wine_run" "$prefix" "$windows_acquire" --host "$host" --publish "mqtt://$host:1883/lab" --output "$work/windows-mqtt" \
  >"$work/windows-mqtt.out" 2>&1 || publish_status=$?
[ "$publish_status" -eq 2 ] && grep -q "publish is not available in this build" "$work/windows-mqtt.out" ||
  { echo "daq-acquire.exe --publish was not refused with exit 2 and a message ($publish_status)"
    cat "$work/windows-mqtt.out"; exit 1; }
[ ! -e "$work/windows-mqtt" ] || { echo "daq-acquire.exe --publish made its output directory"; exit 1; }
echo "daq-acquire.exe --publish is refused with a message"

mkdir "$work/example"
(cd "$work/example" && "$wine_run" "$prefix" "$example" "$host") >"$work/example.out" 2>&1 ||
  { cat "$work/example.out" "$work/daq-sim.log"; exit 1; }
grep -q . "$work/example.out" || { echo "the example printed nothing"; exit 1; }
echo "daq_example.exe ran against daq-sim"
(cd "$work/example" && "$wine_run" "$prefix" "$ext_example" "$host" 25556 daq 1) >"$work/ext-example.out" 2>&1 ||
  { cat "$work/ext-example.out" "$work/daq-sim.log"; exit 1; }
grep -q "^total: [1-9][0-9]* records" "$work/ext-example.out" ||
  { echo "daq_ext_example.exe read no records"; cat "$work/ext-example.out"; exit 1; }
echo "daq_ext_example.exe ran against daq-sim"

mkdir "$work/exit-open"
(cd "$work/exit-open" && timeout 30 "$wine_run" "$prefix" "$exit_open" "$host" 25556) >"$work/exit-open.out" 2>&1 ||
  { echo "a program returning with its connection open did not end normally ($?)"; cat "$work/exit-open.out"; exit 1; }
record=$(grep -o '^record [0-9a-f]*' "$work/exit-open.out" | cut -d' ' -f2)
[ -n "$record" ] || { echo "exit_with_connection.exe read no record"; cat "$work/exit-open.out"; exit 1; }
head -n 1 "$work/exit-open"/data_ch0_*.txt | grep -q "^$record" ||
  { echo "its dump file does not begin with the record it printed"; exit 1; }
echo "exit_with_connection.exe ended normally with its connection open"

"$wine_run" "$prefix" "$ctl" --host "$ctl_host" io-set 2 1 >"$work/ctl.out" 2>&1 ||
  { echo "daq-ctl.exe io-set failed"; cat "$work/ctl.out"; exit 1; }
level=$("$wine_run" "$prefix" "$ctl" --host "$ctl_host" io-get 2 2>>"$work/ctl.out" | tr -d '\r') ||
  { echo "daq-ctl.exe io-get failed"; cat "$work/ctl.out"; exit 1; }
[ "$level" = 1 ] || { echo "daq-ctl.exe io-get 2 printed '$level', not 1"; cat "$work/ctl.out"; exit 1; }
echo "daq-ctl.exe set and read back I/O port 2"
