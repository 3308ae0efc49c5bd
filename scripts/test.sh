#!/usr/bin/env bash
# Installs the dependencies, builds everything with warnings as errors and
# runs every test. Arguments go to ctest.
#   ORV_TEST_JOBS  tests run at once (default: every processor)
#   ORV_TEST_TMP   the tests' scratch root (default: the system temporary
#                  directory); each test program makes its own short-named
#                  directories under it and removes them at exit
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
bash "$top/scripts/install-deps.sh"
ORV_WERROR=${ORV_WERROR:-ON} bash "$top/scripts/build.sh"
if [ -n "${ORV_TEST_TMP:-}" ]; then
  mkdir -p -- "$ORV_TEST_TMP"
  export ORV_TEST_TMP
fi
cd "$build"
ctest --output-on-failure -j "${ORV_TEST_JOBS:-$(nproc)}" "$@"
