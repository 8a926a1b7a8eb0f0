#!/usr/bin/env bash
# Packet sealing and opening (1424-byte payloads) against an in-process OpenSSL GCM
# stream of the same bytes in the same run (BM_EvpBulkEncrypt: one context, 1424 bytes
# per update, no nonce, associated data or tag per packet), so that a busy machine still
# gives an honest ratio. `openssl speed` is shown beside it for reference only: it pays a
# cost per call that the in-process stream does not. Goal: seal >= 2 x the stream.
# Builds the release bench if needed; pin it (taskset -c N bench/seal_vs_openssl.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# SEAL_BENCH picks another build, e.g. one with -DTARLUME_PACKET_CIPHER=openssl.
bench=${SEAL_BENCH:-build/release/bench/seal_bench}
[ -x "$bench" ] || scripts/build release

# Medians of three repetitions, in bytes per second; the context (with the packet
# cipher the build chose) goes to standard error.
context=$(mktemp)
trap 'rm -f "$context"' EXIT
csv=$("$bench" --benchmark_filter='^BM_(EpochSeal|EpochOpen|EvpBulkEncrypt)$' \
  --benchmark_repetitions=3 --benchmark_format=csv 2>"$context")
cipher=$(sed -n 's/^packet cipher: //p' "$context")
median() {
  awk -F, -v name="\"$1_median\"" '$1 == name { printf "%.0f", $6 }' <<<"$csv"
}
seal=$(median BM_EpochSeal)
open=$(median BM_EpochOpen)
bulk=$(median BM_EvpBulkEncrypt)

# "AES-256-GCM  1995157.86k": thousands of bytes per second.
speed=$(openssl speed -evp aes-256-gcm -bytes 1424 -seconds 3 2>/dev/null |
  awk '$1 == "AES-256-GCM" { sub(/k$/, "", $2); printf "%.0f", $2 * 1000 }')

if [ -z "$seal" ] || [ -z "$open" ] || [ -z "$bulk" ] || [ -z "$speed" ]; then
  echo "seal_vs_openssl: could not read the figures" >&2
  exit 1
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
gb() { awk -v a="$1" 'BEGIN { printf "%.3f GB/s", a / 1e9 }'; }
printf '%-34s %14s B/s  %s\n' \
  "EpochKeys::seal, 1424 B" "$seal" "$(gb "$seal")" \
  "EpochKeys::open, 1424 B" "$open" "$(gb "$open")" \
  "in-process OpenSSL GCM stream" "$bulk" "$(gb "$bulk")" \
  "openssl speed aes-256-gcm 1424 B" "$speed" "$(gb "$speed")"
echo "packet cipher: ${cipher:-unknown}"
met() { awk -v a="$1" -v b="$2" 'BEGIN { print (a >= 2 * b) ? "met" : "missed" }'; }
echo "seal / in-process stream: $(ratio "$seal" "$bulk") (goal 2: $(met "$seal" "$bulk"))"
echo "open / in-process stream: $(ratio "$open" "$bulk")"
echo "seal / openssl speed (reference): $(ratio "$seal" "$speed")"
