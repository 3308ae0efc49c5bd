#!/usr/bin/env bash
# Runs the mirroring failover cycles (MirrorFailoverTest and, over a whole
# database started as the server starts it, MirrorDatabaseTest, and over
# real server programs, MirrorServerProgram, in engine_mirror_test: the primary a child process SIGKILLed at random
# points, the mirror taking over, the old primary back as mirror) again and
# again with new seeds for a while, more cycles per run than CI, and prints
# the runs, the failed ones with the seed that repeats each, and where
# their output was kept.
# Usage: scripts/mirror-soak.sh [minutes] [cycles per run]   (10, 20)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORV_BUILD_DIR:-$here/build}"
program="$build/testbin/engine_mirror_test"
minutes="${1:-10}"
cycles="${2:-20}"
if [[ ! -x "$program" ]]; then
    echo "mirror-soak: $program is not built (bash scripts/build.sh engine_mirror_test)" >&2
    exit 2
fi
export ORV_SOURCE_DIR="$here"
# The server programs the server-program cycles start.
export ORV_BINARY_DIR="${ORV_BINARY_DIR:-$build}"
export ORV_MIRROR_SOAK_CYCLES="$cycles"
logs="$(mktemp -d "${TMPDIR:-/tmp}/mirror-soak.XXXXXX")"
end=$(( $(date +%s) + minutes * 60 ))
seed=$(( $(date +%s) % 1000000007 ))
runs=0 failed=0
failures=()
while (( $(date +%s) < end )); do
    seed=$(( (seed * 48271 + 11) % 2147483647 ))
    runs=$((runs + 1))
    out="$logs/run-$runs-seed-$seed.txt"
    if ORV_MIRROR_SEED="$seed" "$program" --gtest_color=no --gtest_filter='MirrorFailoverTest.*:MirrorDatabaseTest.*:MirrorServerProgram.*' >"$out" 2>&1; then
        rm -f "$out"
    else
        failed=$((failed + 1))
        failures+=("run $runs: ORV_MIRROR_SEED=$seed ($out)")
    fi
done
echo "mirror soak: $runs runs of $cycles cycles, $failed failed"
for f in "${failures[@]}"; do echo "  $f"; done
if (( failed == 0 )); then rmdir "$logs" 2>/dev/null; exit 0; fi
exit 1
