#!/usr/bin/env bash
# Runs the crash test over real tables with many kill cycles (outside CI).
# Usage: scripts/table_crash_soak.sh [cycles] [shard]   (default 500, 0)
# Each shard draws seeds of its own, so runs of different shards (side by
# side, for instance) kill different workloads; CI runs shards 0-3.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORV_BUILD_DIR:-$here/build}"
export ORV_SOURCE_DIR="$here"
export ORV_TABLE_CRASH_CYCLES="${1:-500}"
export ORV_TABLE_CRASH_SHARD="${2:-0}"
exec "$build/testbin/engine_recovery_test" --gtest_filter='TableCrash.*'
