#!/usr/bin/env bash
# Runs one Windows program under wine, for ctest (CMAKE_CROSSCOMPILING_EMULATOR)
# and the scripts:  scripts/wine-run.sh <wine-prefix> <program.exe> [arguments...]
#                   scripts/wine-run.sh <wine-prefix> --stop   (ends its wineserver)
#
# The prefix lives under the build tree, never in the user's home. The first
# call creates it and starts one persistent wineserver together with wine's
# helper processes, all detached from the caller's output (stdio on
# /dev/null, the lock descriptor closed): helpers that inherit a test's
# output make ctest wait for them, and a fresh wineserver started by many
# parallel tests at once can hang one of them.
set -euo pipefail

prefix=${1:?wine prefix}
shift
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
export WINEPREFIX=$prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko installers; no desktop integration.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

wine_program=wine
[ -x /usr/lib/wine/wine64 ] && wine_program=/usr/lib/wine/wine64
wineserver_program=wineserver
[ -x /usr/lib/wine/wineserver64 ] && wineserver_program=/usr/lib/wine/wineserver64

# The server runs in the foreground of its own session, so that its process
# id is known: a later call sees whether it still runs.
server_running() {
  local pid
  pid=$(cat "$prefix/.server-pid" 2>/dev/null) || return 1
  kill -0 "$pid" 2>/dev/null
}
start_server() {
  # -p: the server stays when the last program ends; -d0: no debug output.
  setsid "$wineserver_program" -f -p -d0 </dev/null >/dev/null 2>&1 9>&- &
  echo $! >"$prefix/.server-pid"
  # Starts wine's helper processes (services, device manager) now, detached,
  # so that no program of a caller gets them as children of its output.
  "$wine_program" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
}

if [ "${1:-}" = --stop ]; then
  if server_running; then "$wineserver_program" -k || true; fi
  rm -f "$prefix/.server-pid"
  exit 0
fi

{
  flock 9
  if ! server_running; then
    # A new prefix is set up by the first program wine runs in it.
    start_server
  fi
} 9>"$prefix/.lock"

exec "$wine_program" "$@"
