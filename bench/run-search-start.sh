#!/usr/bin/env bash
# The search that is ready at once, against the numpy reference in the same run, over
# generated index databases of 100 000 and 1 000 000 candidates (SEARCH_START_SIZES):
#  - a cold `kelo search` (new process, file cache warm): without a column snapshot (the
#    first search ever builds it) and with one (every later start);
#  - the first `kelo search` after an index run re-indexed 100 files (new process, stale
#    snapshot);
#  - in one process: the first search, warm searches, and the first search after 100 files
#    were re-indexed;
#  - the reference (`search.py --db … --query …`, a new process each time) on the same
#    databases, and whether the hits (path and score) are identical.
# Wall time, CPU time (user + system) and peak memory (maximum resident set) of each process
# come from /usr/bin/time; on a shared machine the CPU time is the steadier figure.
# Usage: bench/run-search-start.sh BUILD_DIR
set -uo pipefail
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$HERE/build}"
SIZES="${SEARCH_START_SIZES:-100000 1000000}"
CHANGED="${SEARCH_START_CHANGED:-100}"
REFERENCE="${KELO_REFERENCE_DIR:-$(cd "$HERE/.." && pwd)/shared/reference}"
[ -f "$REFERENCE/search.py" ] || REFERENCE="$(cd "$HERE/../.." 2>/dev/null && pwd)/shared/reference"
if [ ! -f "$REFERENCE/search.py" ]; then
  echo "search start: no reference search.py beside the project (set KELO_REFERENCE_DIR); skipped"
  exit 0
fi
/usr/bin/python3 -c "import numpy, PIL" 2>/dev/null || { echo "search start: /usr/bin/python3 lacks numpy or PIL; skipped"; exit 0; }
cmake --build "$BUILD" --target kelo search_db_tool -j2 >/dev/null || exit 1
KELO="$BUILD/kelo"
TOOL="$BUILD/search_db_tool"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelo-search-start-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
export KELO_DATA_DIR="$WORK/data"
QUERY="$WORK/query.png"
/usr/bin/python3 - "$QUERY" <<'PY'
import sys
from PIL import Image
im = Image.new("RGB", (640, 480))
im.putdata([((x * 7 + y) % 256, (y * 3) % 256, (x * y) % 256) for y in range(480) for x in range(640)])
im.save(sys.argv[1])
PY

# Runs a command under /usr/bin/time; sets SECONDS_TAKEN (wall), CPU (user + system, with
# "s cpu"), PEAK_MB and writes its output to $1.
measure() {
  local out="$1"; shift
  /usr/bin/time -f "%e %M %U %S" -o "$WORK/time" "$@" >"$out" 2>"$WORK/stderr" || { cat "$WORK/stderr" >&2; return 1; }
  local user sys
  read -r SECONDS_TAKEN KB user sys <"$WORK/time"
  PEAK_MB=$((KB / 1024))
  CPU="$(/usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1]) + float(sys.argv[2]):.2f}s cpu')" "$user" "$sys")"
}

# Hits as "path score" lines: kelo prints "NN. score%  path", the reference JSON lines.
kelo_hits() { sed -E 's/^[0-9]+\. +([0-9.]+)%  (.*)$/\2 \1/' "$1"; }
reference_hits() {
  /usr/bin/python3 -c 'import json,sys
for line in open(sys.argv[1]):
    line = line.strip()
    if line.startswith("{"):
        r = json.loads(line); print(r["path"], "%.1f" % r["score"])' "$1"
}
same() { if diff -q <(kelo_hits "$1") <(reference_hits "$2") >/dev/null; then echo identical; else echo DIFFERENT; fi; }
ratio() { /usr/bin/python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.3f}' if b else 'n/a')" "$1" "$2"; }

status=0
for N in $SIZES; do
  echo "-- $N candidates"
  DB="$WORK/index-$N.sqlite3"
  rm -f "$DB"* && "$TOOL" make "$DB" "$N" "$QUERY" >/dev/null || { status=1; continue; }
  cat "$DB" >/dev/null  # file cache warm

  rm -f "$DB.search-cache"
  measure "$WORK/k0" "$KELO" --db "$DB" search "$QUERY" || { status=1; continue; }
  echo "kelo cold, no snapshot yet (builds and writes it): ${SECONDS_TAKEN}s (${CPU}), ${PEAK_MB} MB"
  measure "$WORK/k1" "$KELO" --db "$DB" search "$QUERY" || { status=1; continue; }
  K_COLD=$SECONDS_TAKEN; K_COLD_MB=$PEAK_MB
  echo "kelo cold, with snapshot:                        ${K_COLD}s (${CPU}), ${K_COLD_MB} MB"
  measure "$WORK/r1" /usr/bin/python3 "$REFERENCE/search.py" --db "$DB" --query "$QUERY" || { status=1; continue; }
  R_COLD=$SECONDS_TAKEN
  echo "reference cold:                                  ${R_COLD}s, ${PEAK_MB} MB; hits $(same "$WORK/k1" "$WORK/r1")"
  echo "ratio kelo/reference cold wall time: $(ratio "$K_COLD" "$R_COLD")"

  "$TOOL" change "$DB" "$CHANGED" || { status=1; continue; }
  measure "$WORK/k2" "$KELO" --db "$DB" search "$QUERY" || { status=1; continue; }
  K_CHANGED=$SECONDS_TAKEN
  echo "kelo first after $CHANGED re-indexed files:       ${K_CHANGED}s (${CPU}), ${PEAK_MB} MB (cold with snapshot +$(/usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1])-float(sys.argv[2]):.2f}')" "$K_CHANGED" "$K_COLD")s)"
  measure "$WORK/r2" /usr/bin/python3 "$REFERENCE/search.py" --db "$DB" --query "$QUERY" || { status=1; continue; }
  echo "reference after the change:                      ${SECONDS_TAKEN}s (${CPU}), ${PEAK_MB} MB; hits $(same "$WORK/k2" "$WORK/r2")"
  echo "ratio kelo/reference wall time after the change: $(ratio "$K_CHANGED" "$SECONDS_TAKEN")"

  measure "$WORK/ip" "$TOOL" inprocess "$DB" "$QUERY" "$CHANGED" || { status=1; continue; }
  echo "kelo in one process: $(cat "$WORK/ip"), ${PEAK_MB} MB"
done
exit $status
