#!/usr/bin/env bash
# Runs the crash test over real tables with many kill cycles (outside CI).
# Usage: scripts/table_crash_soak.sh [cycles]   (default 500)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORV_BUILD_DIR:-$here/build}"
export ORV_SOURCE_DIR="$here"
export ORV_TABLE_CRASH_CYCLES="${1:-500}"
exec "$build/testbin/engine_recovery_test" --gtest_filter='TableCrash.*'
