#!/usr/bin/env bash
# Builds the Debian package from this build folder and checks it: its files, its unit, its
# dependencies; then runs the installed layout (the packaged program with its marker, in a
# temporary root) and asks it for /api/version.
# Usage: tests/package/check-package.sh BUILD_DIR
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/kelo-package-XXXXXX")"
server=""
cleanup() { [ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$BUILD" && cpack -G DEB -B "$WORK/out" >"$WORK/cpack.log" 2>&1) || { cat "$WORK/cpack.log"; fail "cpack"; }
deb="$(ls "$WORK"/out/kelo_*.deb)"
contents="$(dpkg-deb -c "$deb")"
for f in ./usr/lib/kelo/kelo ./usr/lib/kelo/kelo-packaged ./usr/lib/kelo/web/index.html ./usr/lib/kelo/web/admin.html \
         ./usr/lib/systemd/system/kelo.service ./usr/bin/kelo; do
  grep -q " $f" <<<"$contents" || fail "missing $f"
done
grep -q '/var/lib' <<<"$contents" && fail "the package must not own the data directory"
info="$(dpkg-deb -I "$deb")"
grep -Eq '^ Depends: .*libvips' <<<"$info" || fail "runtime libraries are not dependencies"
grep -q 'postinst' <<<"$info" || fail "no postinst"

dpkg-deb -x "$deb" "$WORK/root"
unit="$WORK/root/usr/lib/systemd/system/kelo.service"
for line in 'DynamicUser=yes' 'StateDirectory=kelo' 'Environment=KELO_DATA_DIR=/var/lib/kelo' \
            'ExecStart=/usr/lib/kelo/kelo serve' 'Restart=on-failure' 'NoNewPrivileges=yes' \
            'ProtectSystem=strict' 'PrivateTmp=yes'; do
  grep -q "^$line" "$unit" || fail "unit lacks $line"
done
[ "$(readlink "$WORK/root/usr/bin/kelo")" = "../lib/kelo/kelo" ] || fail "/usr/bin/kelo does not lead to the program"

port="$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
KELO_DATA_DIR="$WORK/data" AUTO_INDEX_INTERVAL_SECONDS=0 PATH=/usr/bin:/bin \
  "$WORK/root/usr/lib/kelo/kelo" serve --host 127.0.0.1 --port "$port" >"$WORK/serve.log" 2>&1 &
server=$!
answer=""
for _ in $(seq 1 100); do
  answer="$(/usr/bin/python3 - "$port" <<'PY' 2>/dev/null
import sys, urllib.request
print(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/api/version", timeout=2).read().decode())
PY
)" && break
  sleep 0.1
done
grep -q '"product":"Kelo"' <<<"$answer" || { cat "$WORK/serve.log"; fail "no version answer from the installed layout"; }
grep -q '"frozen":true' <<<"$answer" || fail "the installed layout does not run as the installed program: $answer"
page="$(/usr/bin/python3 -c "import urllib.request; print(urllib.request.urlopen('http://127.0.0.1:$port/', timeout=2).status)")"
[ "$page" = "200" ] || fail "the installed layout does not serve its pages"
echo "package ok: $(basename "$deb")"
