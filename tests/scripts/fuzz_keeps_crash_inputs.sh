#!/usr/bin/env bash
# scripts/fuzz with a stand-in target that finds a crash: the run fails, and the crash
# input is kept in the artifacts' fuzz folder and named in the output.
set -euo pipefail
fuzz=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/fuzz_stand_in" <<'TARGET'
#!/bin/sh
# Writes one crash input where libFuzzer would, then fails as a crash does.
for arg; do
  case $arg in -artifact_prefix=*) prefix=${arg#-artifact_prefix=} ;; esac
done
printf 'boom' >"${prefix}crash-0123abcd"
echo "Test unit written to ${prefix}crash-0123abcd"
exit 1
TARGET
chmod +x "$work/fuzz_stand_in"
rc=0
TARLUME_FUZZ_TARGETS="$work/fuzz_stand_in" TARLUME_ARTIFACTS="$work/artifacts" "$fuzz" 1 >"$work/out" 2>&1 || rc=$?
cat "$work/out"
kept="$work/artifacts/fuzz/fuzz_stand_in-crash-0123abcd"
[ "$rc" -ne 0 ] || { echo "FAIL: the run passed"; exit 1; }
[ "$(cat "$kept" 2>/dev/null)" = boom ] || { echo "FAIL: no crash input at $kept"; exit 1; }
grep -qF "input kept to reproduce: $kept" "$work/out" || { echo "FAIL: the output does not name $kept"; exit 1; }
echo "ok"
