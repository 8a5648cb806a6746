#!/usr/bin/env bash
# Start-up time to the painted main page and memory at rest of the desktop application,
# against the plain service. Usage: bench/run-desktop.sh BUILD_DIR
set -euo pipefail
BUILD="${1:-build}"
[ -x "$BUILD/kelo" ] || { echo "run-desktop: $BUILD/kelo missing"; exit 1; }
exec xvfb-run -a -s "-screen 0 1280x840x24" /usr/bin/python3 "$(dirname "$0")/desktop_bench.py" "$BUILD/kelo"
