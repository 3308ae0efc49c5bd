#!/usr/bin/env bash
# Installs the dependencies, builds the server (not the tests) and runs it in
# the foreground; the arguments are the server's switches.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" orv_server
exec "$build/bin/orvsrv" "$@"
