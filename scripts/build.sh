#!/usr/bin/env bash
# Configures and builds the tree for i386 into build/ (or $ORV_BUILD_DIR).
# Arguments name targets to build (default: everything).
#   ORV_BUILD_DIR   build folder (default: build/ at the top of the tree)
#   ORV_BUILD_TYPE  CMake build type (default RelWithDebInfo); a changed type
#                   reconfigures an existing build folder
#   ORV_JOBS        parallel compile jobs (default: every processor)
#   ORV_WERROR      ON: compiler warnings are errors (scripts/test.sh sets it)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
# A fresh clone anywhere reuses the compiler cache of earlier builds.
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1
export CCACHE_COMPILERCHECK=content
jobs=${ORV_JOBS:-$(nproc)}
config=()
[ -n "${ORV_BUILD_TYPE:-}" ] && config+=("-DCMAKE_BUILD_TYPE=$ORV_BUILD_TYPE")
[ -n "${ORV_WERROR:-}" ] && config+=("-DORV_WERROR=$ORV_WERROR")
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/i386-toolchain.cmake" \
    -DCMAKE_BUILD_TYPE="${ORV_BUILD_TYPE:-RelWithDebInfo}" "${config[@]}"
elif [ "${#config[@]}" -gt 0 ]; then
  # Settings given for an existing folder are applied (a no-op when unchanged).
  cmake "$build" "${config[@]}" >/dev/null
fi
if [ "$#" -gt 0 ]; then
  cmake --build "$build" -j "$jobs" --target "$@"
else
  cmake --build "$build" -j "$jobs"
fi
