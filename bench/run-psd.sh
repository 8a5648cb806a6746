#!/usr/bin/env bash
# Fingerprinting a 1 GB-class PSB with and without an embedded thumbnail, against
# python3-psd-tools opening the same file's composite: wall time and peak memory of each,
# and their ratios. The documents are written to a temporary folder and deleted after.
# Usage: bench/run-psd.sh BUILD_DIR   (PSD_BENCH_WIDTH / PSD_BENCH_HEIGHT change the size;
# PSD_BENCH_PEER_LIMIT_KB caps the peer's address space so it cannot exhaust the machine)
set -euo pipefail
BUILD="${1:-build}"
BIN="$BUILD/psd_bench"
W="${PSD_BENCH_WIDTH:-19000}"
H="${PSD_BENCH_HEIGHT:-18000}"
PEER_LIMIT_KB="${PSD_BENCH_PEER_LIMIT_KB:-4500000}"
[ -x "$BIN" ] || { echo "run-psd: $BIN missing (build the benchmarks target)"; exit 1; }

DIR="$(mktemp -d /tmp/kelo-psd-bench.XXXXXX)"
trap 'rm -rf "$DIR"' EXIT

"$BIN" generate "$DIR/plain.psb" "$W" "$H"
"$BIN" generate "$DIR/thumbnail.psb" "$W" "$H" thumbnail
echo "document: ${W}x${H} RGB 8-bit PSB, PackBits, $(du -m "$DIR/plain.psb" | cut -f1) MB on disk"

# Prints "SECONDS PEAK_KB STATUS" for one command.
measure() {
  local status=0
  /usr/bin/time -f "%e %M" -o "$DIR/time" "$@" > "$DIR/out" 2>&1 || status=$?
  echo "$(cat "$DIR/time" | tail -1) $status"
}

PEER='ulimit -v "$1"; exec /usr/bin/python3 -c "import sys; from psd_tools import PSDImage; print(PSDImage.open(sys.argv[1]).composite().size)" "$2"'

for doc in plain thumbnail; do
  read -r ours_s ours_kb ours_rc <<< "$(measure "$BIN" fingerprint "$DIR/$doc.psb")"
  [ "$ours_rc" = 0 ] || { echo "kelo failed on $doc:"; cat "$DIR/out"; exit 1; }
  read -r peer_s peer_kb peer_rc <<< "$(measure bash -c "$PEER" peer "$PEER_LIMIT_KB" "$DIR/$doc.psb")"
  echo "$doc: kelo fingerprint ${ours_s}s, peak $((ours_kb / 1024)) MB"
  if [ "$peer_rc" = 0 ]; then
    echo "$doc: psd-tools composite ${peer_s}s, peak $((peer_kb / 1024)) MB"
    awk -v a="$ours_s" -v b="$peer_s" -v c="$ours_kb" -v d="$peer_kb" \
      'BEGIN { printf "%s: time ratio kelo/psd-tools %.3f, memory ratio %.3f\n", "'"$doc"'", (a > 0 ? a : 0.01) / b, c / d }'
  else
    echo "$doc: psd-tools failed within ${PEER_LIMIT_KB} KB of address space after ${peer_s}s (peak $((peer_kb / 1024)) MB): $(tail -1 "$DIR/out")"
  fi
done
