#!/usr/bin/env bash
# Searches through the web service on loopback: wrk posts a multipart search with a real
# query picture to `kelo serve` for ROUTE_BENCH_SECONDS (10 by default) at 1, 8 and 32
# connections, over a generated index of ROUTE_BENCH_CANDIDATES candidates (100 000 by
# default). Prints searches per second, p50 and p99 latency and failed requests at each
# level; the peer is the same work in one process on the same index and query (the
# upload's fingerprints and tiles, then the region-aware search), whose median gives the
# HTTP layer's share of a search (request, multipart parsing, the route's checks, its log
# record and the JSON answer), in wall time at one connection and in CPU time per search
# (the service's CPU time over the searches it answered), which is the steadier figure on a
# shared machine. Also the service's resident memory at rest, after the first search (cache
# built) and after the load.
# Usage: bench/run-search-route.sh BUILD_DIR
set -uo pipefail
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$HERE/build}"
DURATION="${ROUTE_BENCH_SECONDS:-10}"
CANDIDATES="${ROUTE_BENCH_CANDIDATES:-100000}"
LEVELS="${ROUTE_BENCH_CONNECTIONS:-1 8 32}"
command -v wrk >/dev/null || { echo "search route: wrk missing (scripts/install-deps installs it); skipped"; exit 0; }
/usr/bin/python3 -c "import PIL" 2>/dev/null || { echo "search route: /usr/bin/python3 lacks PIL (python3-pil); skipped"; exit 0; }
cmake --build "$BUILD" --target kelo search_db_tool -j2 >/dev/null || exit 1
KELO="$BUILD/kelo"
TOOL="$BUILD/search_db_tool"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelo-search-route-XXXXXX")"
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; [ -n "${ROUTE_BENCH_KEEP:-}" ] || rm -rf "$WORK"; }
trap cleanup EXIT
mkdir -p "$WORK/data" "$WORK/library" "$WORK/cache"

# The library's configuration and a signed-in session (the sessions file keeps only the
# token's digest), then the query picture and the body wrk sends.
/usr/bin/python3 "$HERE/bench/bench_session.py" "$WORK" || exit 1
/usr/bin/python3 - "$WORK" <<'PY'
import secrets, sys
from PIL import Image
work = sys.argv[1]
im = Image.new("RGB", (640, 480))
im.putdata([((x * 7 + y) % 256, (y * 3) % 256, (x * y) % 256) for y in range(480) for x in range(640)])
im.save(f"{work}/query.jpg", quality=90)
# The multipart body wrk sends, as a browser would send it.
boundary = "----kelobench" + secrets.token_hex(8)
body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"image\"; filename=\"query.jpg\"\r\n"
        f"Content-Type: image/jpeg\r\n\r\n").encode() + open(f"{work}/query.jpg", "rb").read()
for name, value in (("limit", "10"), ("min_score", "80")):
    body += f"\r\n--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n{value}".encode()
body += f"\r\n--{boundary}--\r\n".encode()
open(f"{work}/body", "wb").write(body)
open(f"{work}/boundary", "w").write(boundary)
PY
DB="$WORK/data/image_index.sqlite3"
"$TOOL" make "$DB" "$CANDIDATES" "$WORK/query.jpg" "$WORK/library" >/dev/null || { echo "search route: index not made"; exit 1; }
cat "$DB" >/dev/null  # file cache warm

cat >"$WORK/search.lua" <<'LUA'
local f = assert(io.open(os.getenv("ROUTE_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. os.getenv("ROUTE_BOUNDARY")
wrk.headers["Cookie"] = "kelo_session=" .. os.getenv("ROUTE_TOKEN")
LUA

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }
ms_of() { awk '{v=$1; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; printf "%.2f", v}' <<<"$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b>0) printf "%.2f", a/b; else print "n/a"}'; }

# The peer: the route's work in one process, run before and after the load so that a
# change in the machine's other load shows.
peer() {
  local out
  out="$("$TOOL" route "$DB" "$WORK/query.jpg" "$WORK/library" 41)" || { echo "search route: in-process run failed" >&2; return 1; }
  /usr/bin/python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(r["features_median_ms"], r["search_median_ms"], r["route_work_median_ms"], r["cpu_ms_per_search"], r["first_search_ms"], "yes" if r["top_is_query"] else "NO")' "$out"
}
read -r IP_FEATURES IP_SEARCH IP_WORK IP_CPU IP_FIRST IP_TOP < <(peer) || exit 1
echo "candidates: $CANDIDATES; machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) before the run"
echo "in process: fingerprints and tiles of the upload ${IP_FEATURES} ms + search ${IP_SEARCH} ms = ${IP_WORK} ms wall," \
     "${IP_CPU} ms CPU per search (medians of 41; first search with the cache build ${IP_FIRST} ms; query found first: ${IP_TOP})"

PORT="$(free_port)"
KELO_DATA_DIR="$WORK/data" AUTO_INDEX_INTERVAL_SECONDS=0 "$KELO" serve --host 127.0.0.1 --port "$PORT" \
  >"$WORK/serve.out" 2>"$WORK/access.log" &
server=$!
wait_port "$PORT" || { echo "search route: the service did not start"; exit 1; }
sleep 1
echo "kelo resident memory at rest: $(rss_mb "$server") MB"
URL="http://127.0.0.1:$PORT/api/search"
TOKEN="$(cat "$WORK/token")"
# One search by hand: it must answer 200 with the query's own row first (and it waits for
# the warm-up's cache build, so the load below measures warm searches).
first="$(curl -s -w '\n%{http_code}' -H "Cookie: kelo_session=$TOKEN" -F "image=@$WORK/query.jpg" "$URL")"
code="${first##*$'\n'}"
top="$(/usr/bin/python3 -c 'import json,sys; r=json.loads(sys.argv[1])["results"]; print(r[0]["path"] if r else "")' "${first%$'\n'*}" 2>/dev/null)"
case "$top" in
  "$WORK/library/projects/p0/set0/img_7.jpg") ;;
  *) echo "search route: the first search answered $code, top hit '${top}'"; exit 1 ;;
esac
echo "kelo resident memory after the first search (cache built): $(rss_mb "$server") MB"

TICK="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
answered() { grep -c '"POST /api/search' "$WORK/access.log"; }
# Waits until the service has answered what was still in flight when wrk stopped.
settle() {
  local before=-1 now
  now="$(answered)"
  while [ "$now" != "$before" ]; do before="$now"; sleep 1; now="$(answered)"; done
}

status=0
peak=0
for c in $LEVELS; do
  settle
  cpu0="$(cpu_ticks "$server")"
  n0="$(answered)"
  threads=$(( c < 2 ? c : 2 ))
  out="$(ROUTE_BODY="$WORK/body" ROUTE_BOUNDARY="$(cat "$WORK/boundary")" ROUTE_TOKEN="$TOKEN" \
         wrk -t"$threads" -c"$c" -d"${DURATION}s" --timeout 30s --latency -s "$WORK/search.lua" "$URL" 2>&1)"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(ms_of "$(awk '$1=="50%" {print $2}' <<<"$out")")"
  p99="$(ms_of "$(awk '$1=="99%" {print $2}' <<<"$out")")"
  errors="$(awk '/Socket errors/ {gsub(/,/,""); print $4+$6+$8+$10}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  failed=$(( ${errors:-0} + ${non2xx:-0} ))
  now="$(rss_mb "$server")"
  settle
  cpu="$(awk -v t="$(( $(cpu_ticks "$server") - cpu0 ))" -v n="$(( $(answered) - n0 ))" -v k="$TICK" \
        'BEGIN {if (n>0) printf "%.2f", 1000*t/k/n; else print 0}')"
  peak="$(awk -v a="$peak" -v b="$now" 'BEGIN {print (b>a)?b:a}')"
  share() { awk -v h="$1" -v w="$2" 'BEGIN {if (h>0) printf "%.0f", 100*(h-w)/h; else print "n/a"}'; }
  echo "$c connection(s): ${rps:-0} searches/s, p50 ${p50} ms, p99 ${p99} ms, ${failed} failed;" \
       "p50 / in-process route work $(ratio "$p50" "$IP_WORK")x; service CPU ${cpu} ms per search," \
       "$(ratio "$cpu" "$IP_CPU")x the in-process CPU (HTTP layer $(share "$cpu" "$IP_CPU") % of a search's CPU)"
  if [ "$c" = "1" ]; then
    echo "  at 1 connection the HTTP layer is $(share "$p50" "$IP_WORK") % of a search's wall time" \
         "(p50 / in-process search alone $(ratio "$p50" "$IP_SEARCH")x)"
  fi
  [ "$failed" = "0" ] && [ -n "$rps" ] || { status=1; echo "$out"; }
done
echo "kelo resident memory after the load: ${peak} MB at most between levels, $(rss_mb "$server") MB at the end"
read -r A_FEATURES A_SEARCH A_WORK A_CPU _ _ < <(peer) || exit 1
echo "in process again after the load: ${A_WORK} ms wall (search ${A_SEARCH} ms), ${A_CPU} ms CPU per search;" \
     "load average $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
