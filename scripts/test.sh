#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
bash "$top/scripts/build.sh"
mkdir -p "$build/testtmp"
cd "$build"
ctest --output-on-failure -j "${ORV_TEST_JOBS:-$(nproc)}" "$@"
