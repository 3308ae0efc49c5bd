#!/usr/bin/env bash
# Installs the dependencies, builds the server (not the tests) and runs it in
# the foreground; the arguments are the server's switches and database
# files. Without arguments it serves the demo database
# $ORV_BUILD_DIR/demo/demo.odb, made first (by orvmkdb) when it is absent.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh" orv_server
if [ $# -eq 0 ]; then
  demo="$build/demo/demo.odb"
  if [ ! -e "$demo" ]; then
    mkdir -p "$build/demo"
    "$build/bin/orvmkdb" "$demo"
  fi
  set -- "$demo"
fi
exec "$build/bin/orvsrv" "$@"
