#!/usr/bin/env bash
# scripts/run-desktop against the programs built here (it then neither installs nor
# builds):
#   run_desktop_test.sh home PROGRAM PEER
#     without a display: the screenshot is kept, and the run registered nothing in the
#     home it was started with and left no temporary home behind.
#   run_desktop_test.sh handover PROGRAM PEER
#     --demo while a Tarlume Desktop runs: a stand-in for the program says it handed the
#     link over and ends, and the instance's download of it starts once the stand-in has
#     ended; the script keeps the test peer until that download has ended.
set -euo pipefail
case_name=$1 program=$2 peer=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"

case $case_name in
home)
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp/home" XDG_CONFIG_HOME= XDG_DATA_HOME= \
    TARLUME_SCREENSHOT="$tmp/shot.png" TARLUME_RUN_DESKTOP_PROGRAM="$program" \
    "$root/scripts/run-desktop")
  echo "$out"
  test -s "$tmp/shot.png" || { echo "no screenshot" >&2; exit 1; }
  if [ -n "$(ls -A "$tmp/home")" ]; then
    echo "the run wrote into the home it was started with:" >&2
    find "$tmp/home" >&2
    exit 1
  fi
  used=$(sed -n 's/.*with a temporary home in //p' <<<"$out")
  [ -n "$used" ] || { echo "the run named no temporary home" >&2; exit 1; }
  [ ! -e "$used" ] || { echo "the temporary home $used was left behind" >&2; exit 1; }
  ;;
handover)
  mkdir -p "$tmp/in" "$tmp/state"
  mkfifo "$tmp/worker-ended"
  cat >"$tmp/running-instance" <<STAND_IN
#!/bin/sh
# The link is the last argument; the running instance downloads it once this start
# has ended (at most 30 s of waiting).
for a; do link=\$a; done
( for _ in \$(seq 1 300); do kill -0 \$\$ 2>/dev/null || break; sleep 0.1; done
  printf '{"ticket":"%s","local":"%s","transport":"udp"}' "\$link" "$tmp/in" |
    XDG_STATE_HOME="$tmp/state" "$program" --transfer-worker >"$tmp/outcome" 2>/dev/null
  echo ended >"$tmp/worker-ended" ) >/dev/null 2>&1 </dev/null &
echo "tarlume-desktop: handed over to the Tarlume Desktop that already runs"
STAND_IN
  chmod +x "$tmp/running-instance"
  out=$(DISPLAY=:stand-in TARLUME_RUN_DESKTOP_PROGRAM="$tmp/running-instance" TARLUME_RUN_DESKTOP_PEER="$peer" \
    "$root/scripts/run-desktop" --demo)
  echo "$out"
  grep -q "the download has ended" <<<"$out" || { echo "the script did not wait for the download" >&2; exit 1; }
  # The stand-in's worker says it has ended through a pipe; the test's timeout bounds the wait.
  read -r _ <"$tmp/worker-ended"
  cat "$tmp/outcome"
  grep -q '"ok":true' "$tmp/outcome" || { echo "the download did not arrive" >&2; exit 1; }
  ;;
*)
  echo "usage: run_desktop_test.sh home|handover PROGRAM PEER" >&2
  exit 2
  ;;
esac
