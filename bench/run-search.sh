#!/usr/bin/env bash
# Search latency against the numpy reference on the same synthetic candidates, for 100 000 and
# 1 000 000 candidates: median and p95 of 50 queries, the scoped search over one folder of
# 1000, cache build time, bytes per candidate, one read pass over the scoring columns (the
# memory-bandwidth floor) and whether the hits are identical. bench/search_peer.py builds the
# reference's cache, times it and writes the candidates, queries and hits that search_bench
# then searches itself.
# Usage: bench/run-search.sh BUILD_DIR   (SEARCH_SIZES="100000 1000000" by default)
set -uo pipefail
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$HERE/build}"
SIZES="${SEARCH_SIZES:-100000 1000000}"
REFERENCE="${KELO_REFERENCE_DIR:-$(cd "$HERE/.." && pwd)/shared/reference}"
[ -f "$REFERENCE/search.py" ] || REFERENCE="$(cd "$HERE/../.." 2>/dev/null && pwd)/shared/reference"
TOOL="$BUILD/search_bench"
if [ ! -f "$REFERENCE/search.py" ]; then
  echo "search: no reference search.py beside the project (set KELO_REFERENCE_DIR); skipped"
  exit 0
fi
/usr/bin/python3 -c "import numpy" 2>/dev/null || { echo "search: /usr/bin/python3 lacks numpy (python3-numpy); skipped"; exit 0; }
[ -x "$TOOL" ] || { echo "search: $TOOL missing (cmake --build $BUILD --target benchmarks)"; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelo-search-bench-XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
status=0
for N in $SIZES; do
  echo "-- $N candidates"
  rm -rf "$WORK/data"
  /usr/bin/python3 "$HERE/bench/search_peer.py" "$REFERENCE" "$N" "$WORK/data" --repeat 50 || { status=1; continue; }
  "$TOOL" "$WORK/data" || status=1
done
exit $status
