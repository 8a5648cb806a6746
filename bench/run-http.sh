#!/usr/bin/env bash
# Request rate of the web service on loopback, measured with wrk (32 connections, 2 threads,
# DURATION seconds per route) against /api/index-status and /api/version, beside Python's
# threading HTTP server answering the same routes (the peer). Prints requests per second,
# p99 latency, failed requests (socket errors and non-2xx answers) and the service's resident
# memory at rest and at the end of the load.
# Usage: bench/run-http.sh BUILD_DIR   (HTTP_BENCH_SECONDS=10 by default)
set -uo pipefail
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$HERE/build}"
DURATION="${HTTP_BENCH_SECONDS:-10}"
command -v wrk >/dev/null || { echo "http: wrk missing (Debian package wrk); skipped"; exit 0; }
[ -x "$BUILD/kelo" ] || { echo "http: $BUILD/kelo missing"; exit 1; }

WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelo-http-bench-XXXXXX")"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$WORK"; }
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }
rss_mb() { awk '/VmRSS/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }

# wrk's summary as: requests/s, p99 in ms, failures.
measure() {
  local out
  out="$(wrk -t2 -c32 -d"${DURATION}s" --latency "$1" 2>&1)"
  local rps p99 errors non2xx
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; printf "%.2f", v}' <<<"$out")"
  errors="$(awk '/Socket errors/ {gsub(/,/,""); print $4+$6+$8+$10}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  echo "${rps:-0} ${p99:-0} $(( ${errors:-0} + ${non2xx:-0} ))"
}

KELO_PORT="$(free_port)"
KELO_DATA_DIR="$WORK/data" AUTO_INDEX_INTERVAL_SECONDS=0 "$BUILD/kelo" serve --host 127.0.0.1 --port "$KELO_PORT" \
  >"$WORK/kelo.out" 2>/dev/null &
kelo_pid=$!
pids+=("$kelo_pid")
PEER_PORT="$(free_port)"
/usr/bin/python3 "$HERE/bench/http_peer.py" "$PEER_PORT" 2>/dev/null &
pids+=($!)
wait_port "$KELO_PORT" && wait_port "$PEER_PORT" || { echo "http: a server did not start"; exit 1; }
sleep 1
echo "kelo resident memory at rest: $(rss_mb "$kelo_pid") MB"

status=0
peak=0
for route in /api/index-status /api/version; do
  read -r k_rps k_p99 k_fail < <(measure "http://127.0.0.1:$KELO_PORT$route")
  now="$(rss_mb "$kelo_pid")"
  peak="$(awk -v a="$peak" -v b="$now" 'BEGIN {print (b>a)?b:a}')"
  read -r p_rps p_p99 p_fail < <(measure "http://127.0.0.1:$PEER_PORT$route")
  ratio="$(awk -v a="$k_rps" -v b="$p_rps" 'BEGIN {if (b>0) printf "%.1f", a/b; else print "n/a"}')"
  echo "$route: kelo ${k_rps} req/s, p99 ${k_p99} ms, ${k_fail} failed | python ${p_rps} req/s, p99 ${p_p99} ms, ${p_fail} failed | ratio ${ratio}x"
  [ "$k_fail" = "0" ] || status=1
done
echo "kelo resident memory after the load: ${peak} MB (end of the heavier route: $(rss_mb "$kelo_pid") MB)"
exit $status
