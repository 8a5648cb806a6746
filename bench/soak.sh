#!/usr/bin/env bash
# Soak benchmark on loopback: the service under mixed load from several clients for
# SOAK_SECONDS (1800 by default) while index runs follow a changing library. See
# bench/soak.py for what it sends and prints. Usage: bench/soak.sh BUILD_DIR
set -uo pipefail
HERE="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$HERE/build}"
SECONDS_TOTAL="${SOAK_SECONDS:-1800}"
CLIENTS="${SOAK_CLIENTS:-6}"
[ -x "$BUILD/kelo" ] || { echo "soak: $BUILD/kelo missing"; exit 1; }
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelo-soak-XXXXXX")"
server=""
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$WORK"' EXIT

mkdir -p "$WORK/data" "$WORK/library"
# A starting library of generated pictures, its configuration, and a signed-in session
# (the file keeps only the token's digest).
/usr/bin/python3 "$HERE/bench/bench_session.py" "$WORK" || exit 1
/usr/bin/python3 - "$WORK" <<'PY'
import random, sys
from PIL import Image
work = sys.argv[1]
for i in range(300):
    rnd = random.Random(i)
    img = Image.new("RGB", (640, 480), tuple(rnd.randrange(256) for _ in range(3)))
    for _ in range(20):
        x, y = rnd.randrange(600), rnd.randrange(440)
        img.paste(tuple(rnd.randrange(256) for _ in range(3)), (x, y, x + rnd.randrange(10, 200), y + rnd.randrange(10, 200)))
    img.save(f"{work}/library/p{i:04d}.jpg", quality=88)
PY
port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
KELO_DATA_DIR="$WORK/data" AUTO_INDEX_INTERVAL_SECONDS=60 "$BUILD/kelo" serve --host 127.0.0.1 --port "$port" \
  >"$WORK/serve.log" 2>"$WORK/access.log" &
server=$!
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
# The first full index, so searches have something to find.
curl -s -o /dev/null -X POST -H "Cookie: kelo_session=$(cat "$WORK/token")" -H 'Content-Type: application/json' \
  -d '{}' "http://127.0.0.1:$port/api/reindex" || true
sleep 5
/usr/bin/python3 "$HERE/bench/soak.py" "http://127.0.0.1:$port" "$server" "$WORK/library" "$(cat "$WORK/token")" \
  "$SECONDS_TOTAL" "$CLIENTS"
