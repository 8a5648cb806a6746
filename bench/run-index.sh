#!/bin/bash
# Index benchmarks, each figure against its peer measured in the same run:
#  1. a first full run over the corpus photos (copied to a local folder) with INDEX_WORKERS
#     1 and 2, against the Pillow reference's fingerprints per second on the same files and
#     against decoding alone with djpeg;
#  2. an unchanged incremental re-check of a generated tree of 100 000 small images in
#     10 000 folders, against listing the same tree with `find DIR -type f | wc -l`.
# Needs KELO_CORPUS (default ~/.cache/kelo-corpus); TREE_FILES / TREE_DIRS shrink part 2.
set -euo pipefail
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${BUILD:-$HERE/build}"
CORPUS="${KELO_CORPUS:-$HOME/.cache/kelo-corpus}"
WORK="${BENCH_WORK:-/tmp/kelo-index-bench}"
TREE_FILES="${TREE_FILES:-100000}"
TREE_DIRS="${TREE_DIRS:-10000}"
REF="${KELO_REFERENCE_DIR:-$(cd "$HERE/.." && pwd)/shared/reference}"
[ -f "$REF/bench_fingerprint.py" ] || REF="$(cd "$HERE/../.." 2>/dev/null && pwd)/shared/reference"

cmake --build "$BUILD" --target index_bench -j2 >/dev/null
BENCH="$BUILD/index_bench"
ratio() { /usr/bin/python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
field() { /usr/bin/python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }

rm -rf "$WORK"
mkdir -p "$WORK"

if [ -d "$CORPUS/photos" ]; then
  PHOTOS="$WORK/photos"
  cp -r "$CORPUS/photos" "$PHOTOS"
  N=$(find "$PHOTOS" -type f | wc -l)
  echo "== first full run over $N corpus photos (local copy)"
  for W in 1 2; do
    rm -rf "$WORK/data"
    OUT=$(KELO_DATA_DIR="$WORK/data" INDEX_WORKERS=$W "$BENCH" full "$PHOTOS" "$WORK/data/index.sqlite3")
    echo "kelo  workers=$W: $OUT"
    eval "KELO_FPS_$W=$(field "$OUT" files_per_second)"
    eval "KELO_CPU_$W=$(field "$OUT" cpu_seconds)"
  done
  for W in 1 2; do
    OUT=$(/usr/bin/python3 "$REF/bench_fingerprint.py" "$PHOTOS" --workers $W | tail -1)
    echo "pillow workers=$W: $OUT"
    eval "REF_FPS_$W=$(field "$OUT" files_per_second)"
  done
  DJPEG_START=$(date +%s.%N)
  DJPEG_CPU=$( { /usr/bin/time -f "%U %S" bash -c 'find "$1" -type f -print0 | xargs -0 -n1 djpeg -outfile /dev/null 2>/dev/null || true' _ "$PHOTOS" ; } 2>&1 | tail -1 | awk '{print $1+$2}')
  echo "djpeg (decode only, one process per file): cpu ${DJPEG_CPU}s for $N files"
  echo "ratio kelo/pillow files per second, 1 worker:  $(ratio "$KELO_FPS_1" "$REF_FPS_1")"
  echo "ratio kelo/pillow files per second, 2 workers: $(ratio "$KELO_FPS_2" "$REF_FPS_2")"
  echo "ratio kelo cpu per file / djpeg cpu per file (1 worker): $(ratio "$KELO_CPU_1" "$DJPEG_CPU")"
else
  echo "corpus photos not found under $CORPUS: skipping the photo benchmark"
fi

echo "== generated tree: $TREE_FILES small images in $TREE_DIRS folders"
TREE="$WORK/tree"
/usr/bin/python3 - "$TREE" "$TREE_FILES" "$TREE_DIRS" <<'PY'
import io, os, sys
from PIL import Image
root, files, dirs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
per = max(1, files // dirs)
made = 0
for d in range(dirs):
    folder = os.path.join(root, f"d{d // 100:03d}", f"f{d:05d}")
    os.makedirs(folder, exist_ok=True)
    for i in range(per):
        if made >= files:
            break
        buf = io.BytesIO()
        Image.new("RGB", (24, 16), ((made * 7) % 256, (made * 13) % 256, (made // 256) % 256)).save(buf, "PNG")
        with open(os.path.join(folder, f"img{i:02d}.png"), "wb") as f:
            f.write(buf.getvalue())
        made += 1
PY
rm -rf "$WORK/data"
FIRST=$(KELO_DATA_DIR="$WORK/data" "$BENCH" full "$TREE" "$WORK/data/index.sqlite3")
echo "kelo first full run: $FIRST"
sync
RECHECK=$(KELO_DATA_DIR="$WORK/data" "$BENCH" new "$TREE" "$WORK/data/index.sqlite3")
echo "kelo unchanged re-check: $RECHECK"
FIND_START=$(date +%s.%N)
FOUND=$(find "$TREE" -type f | wc -l)
FIND_END=$(date +%s.%N)
FIND_SEC=$(/usr/bin/python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$FIND_START" "$FIND_END")
echo "find -type f | wc -l: $FOUND files in ${FIND_SEC}s"
echo "ratio re-check time / find time: $(ratio "$(field "$RECHECK" seconds)" "$FIND_SEC")"
rm -rf "$WORK"
