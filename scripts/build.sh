#!/usr/bin/env bash
# Configures and builds the whole tree for i386 into build/ (or $ORV_BUILD_DIR).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
# A fresh clone anywhere reuses the compiler cache of earlier builds.
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1
export CCACHE_COMPILERCHECK=content
jobs=${ORV_JOBS:-$(nproc)}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE="${ORV_BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build "$build" -j "$jobs"
