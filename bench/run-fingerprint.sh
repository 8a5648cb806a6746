#!/usr/bin/env bash
# Fingerprints per second on the corpus's real photos, against the reference implementation
# (Pillow, one worker) and against decoding the same JPEGs alone with djpeg. CPU seconds
# (user + system) are compared, so a busy machine changes the figures less than the ratios.
# Usage: bench/run-fingerprint.sh BUILD_DIR   (corpus: $KELO_CORPUS or ~/.cache/kelo-corpus)
set -uo pipefail
BUILD="${1:-build}"
CORPUS="${KELO_CORPUS:-$HOME/.cache/kelo-corpus}"
PHOTOS="$CORPUS/photos"
REFERENCE="${KELO_REFERENCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/shared/reference}"
[ -d "$REFERENCE" ] || REFERENCE="$(cd "$(dirname "$0")/../../.." 2>/dev/null && pwd)/shared/reference"
TOOL="$BUILD/fingerprint_bench"
if [ ! -d "$PHOTOS" ]; then
  echo "fingerprint: no corpus at $CORPUS (build one with shared/corpus/build-corpus.sh and set KELO_CORPUS); skipped"
  exit 0
fi
[ -x "$TOOL" ] || { echo "fingerprint: $TOOL missing (cmake --build $BUILD --target benchmarks)"; exit 1; }
command -v djpeg >/dev/null || { echo "fingerprint: djpeg missing (libjpeg-turbo-progs)"; exit 1; }

LIST="$(mktemp)"; trap 'rm -f "$LIST"' EXIT
find "$PHOTOS" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) | sort > "$LIST"
FILES=$(wc -l < "$LIST")

# CPU seconds of a command, its output discarded.
cpu_seconds() {
  local out t
  out="$(mktemp)"
  /usr/bin/time -o "$out" -f "%U %S" "$@" > /dev/null 2>/dev/null
  t=$(tail -1 "$out"); rm -f "$out"
  awk -v t="$t" 'BEGIN { split(t, a, " "); printf "%.3f", a[1] + a[2] }'
}

ours=$(cpu_seconds xargs -a "$LIST" -d '\n' "$TOOL")
decode=$(cpu_seconds xargs -a "$LIST" -d '\n' "$TOOL" --decode-only)
djpeg=$(cpu_seconds xargs -a "$LIST" -d '\n' -n 1 djpeg -outfile /dev/null)
pillow=""
if [ -f "$REFERENCE/bench_fingerprint.py" ]; then
  pillow=$(cpu_seconds /usr/bin/python3 "$REFERENCE/bench_fingerprint.py" "$PHOTOS" --workers 1)
fi

awk -v n="$FILES" -v ours="$ours" -v decode="$decode" -v djpeg="$djpeg" -v pillow="$pillow" 'BEGIN {
  printf "fingerprint: %d photos (JPEG), CPU seconds: ours %.2f, our decoding alone %.2f, djpeg %.2f", n, ours, decode, djpeg
  if (pillow != "") printf ", reference (Pillow, 1 worker) %.2f", pillow
  printf "\n"
  printf "fingerprint: %.1f fingerprints per CPU second\n", n / ours
  if (pillow != "") printf "fingerprint: %.2fx the reference per core (target >= 2)\n", pillow / ours
  printf "fingerprint: %.2fx the time of djpeg decoding alone (target <= 1.25)\n", ours / djpeg
  printf "fingerprint: %.2fx the time of our own decoding alone\n", ours / decode
}'
