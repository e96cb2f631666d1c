#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz/ and runs
# one of them, or all in turn, for as long as asked:
#   scripts/fuzz.sh TARGET|all [SECONDS] [libFuzzer options...]
# TARGET is fuzz_frame_decoder, fuzz_data_receiver, fuzz_command_receiver,
# fuzz_login, fuzz_dump_files or fuzz_trigger_detector; SECONDS defaults to 60 per target. New
# inputs go to build-fuzz/tests/fuzz/corpus/TARGET (the seed corpus in
# tests/fuzz/corpus stays as it is), crashing inputs to
# build-fuzz/tests/fuzz/artifacts/. Exits non-zero when a target crashes.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(fuzz_frame_decoder fuzz_data_receiver fuzz_command_receiver fuzz_login fuzz_dump_files fuzz_trigger_detector)
usage() { echo "usage: $0 TARGET|all [SECONDS] [libFuzzer options...]; targets: ${targets[*]}" >&2; exit 2; }
[ $# -ge 1 ] || usage
which=$1
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
[[ $seconds =~ ^[0-9]+$ ]] || usage
if [ "$which" = all ]; then
  selected=("${targets[@]}")
else
  [[ " ${targets[*]} " == *" $which "* ]] || usage
  selected=("$which")
fi

build=${DAQ_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DDAQ_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${DAQ_JOBS:-$(nproc)}" --target "${selected[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
out=$(cd "$build" && pwd)/tests/fuzz
for target in "${selected[@]}"; do
  echo "=== $target for $seconds s ==="
  mkdir -p "$out/corpus/$target" "$out/artifacts"
  "$out/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$target-" "$@" "$out/corpus/$target" "$PWD/tests/fuzz/corpus/$target"
done
