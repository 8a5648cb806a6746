#!/bin/bash
# The extended match against the fingerprint search, measured in the same run:
#  1. retrieval quality: ../shared/quality on the real corpus, the product searched with and
#     without `--extended` (the same index, built once per system run), for QUALITY_SEEDS
#     (default: the query set's default seed); the tables land in WORK/<seed>/with.md and
#     WORK/<seed>/without.md and are printed;
#  2. index cost per file with and without local features (corpus photos);
#  3. search latency and memory at EXTENDED_PICTURES (default 100 000) pictures derived from
#     the quality library's index, against the fingerprint search on the same queries.
# Needs KELO_CORPUS (default ~/.cache/kelo-corpus) and Debian's python3 with PIL and numpy.
set -uo pipefail
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$HERE/build}"
CORPUS="${KELO_CORPUS:-$HOME/.cache/kelo-corpus}"
QUALITY="${KELO_QUALITY_DIR:-$(cd "$HERE/.." && pwd)/shared/quality}"
[ -f "$QUALITY/run_quality.py" ] || QUALITY="/work/shared/quality"
WORK="${BENCH_WORK:-$HOME/.cache/kelo-quality}"
SEEDS="${QUALITY_SEEDS:-default}"
PICTURES="${EXTENDED_PICTURES:-100000}"
if [ ! -d "$CORPUS/photos" ]; then echo "extended: no corpus at $CORPUS (build-corpus.sh); skipped"; exit 0; fi
if [ ! -f "$QUALITY/run_quality.py" ]; then echo "extended: no quality benchmark beside the project; skipped"; exit 0; fi
cmake --build "$BUILD" --target kelo extended_bench -j2 >/dev/null || exit 1
# The runs take a quarter of an hour each; a build meanwhile would replace the executable under
# them (every later query then fails), so they use a copy of their own.
BIN_DIR="$(mktemp -d)"
trap 'rm -rf "$BIN_DIR"' EXIT
cp "$BUILD/kelo" "$BIN_DIR/kelo" || exit 1
status=0
for seed in $SEEDS; do
  dir="$WORK/seed-$seed"
  if [ ! -f "$dir/queries.tsv" ]; then
    args=(); [ "$seed" = default ] || args=(--seed "$seed")
    /usr/bin/python3 "$QUALITY/make_queries.py" --corpus "$CORPUS" --out "$dir" "${args[@]}" >/dev/null || { status=1; continue; }
  fi
  for mode in without with; do
    extra=""; [ "$mode" = with ] && extra="--extended"
    ( cd "$QUALITY" && KELO_BIN="$BIN_DIR/kelo" KELO_SEARCH_ARGS="$extra" /usr/bin/python3 run_quality.py --work "$dir" \
        --systems kelo-cli --workers 2 --json "$dir/$mode.json" --markdown "$dir/$mode.md" >/dev/null 2>&1 ) || status=1
    echo "== seed $seed, $mode the extended match"
    sed -n '/^| edit | n/,/^$/p' "$dir/$mode.md"
    sed -n '/^| edit | kelo-cli/,/^$/p' "$dir/$mode.md"
  done
done

dir="$WORK/seed-$(echo $SEEDS | cut -d' ' -f1)"
find "$CORPUS/photos" -name '*.jpg' | sort | head -120 > "$dir/cost-photos.txt"
"$BUILD/extended_bench" --index-cost "$dir/cost-photos.txt" || status=1
awk -F'\t' 'NR > 1 && ($2 == "detail20" || $2 == "hflip" || $2 == "tall_band" || $2 == "down50" || $2 == "distractor") \
  { n[$2]++; if (n[$2] <= 12) print "'"$dir"'/" $1 "\t" substr($3, 9) }' "$dir/queries.tsv" > "$dir/speed-queries.txt"
"$BUILD/extended_bench" "$dir/kelo-cli/index.sqlite3" "$PICTURES" "$dir/speed-queries.txt" "/tmp/kelo-extended-bench.sqlite3" \
  || status=1
rm -f /tmp/kelo-extended-bench.sqlite3*
exit $status
