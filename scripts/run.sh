#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs the main job.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"
if [ -x "$build/bin/orvsrv" ]; then
  exec "$build/bin/orvsrv" "$@"
fi
echo "Built everything in $build; the server program orvsrv is not part of the tree yet."
