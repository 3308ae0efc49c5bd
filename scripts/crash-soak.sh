#!/usr/bin/env bash
# Runs the randomized kill cycles (CrashCycles in engine_recovery_test:
# several connections, SIGKILL anywhere, recovery killed too) again and
# again with new seeds for a while, longer than CI ever does, and prints a
# summary: runs, kills, starts checked, commits acknowledged, and every
# failed run with the seed that repeats it.
# Usage: scripts/crash-soak.sh [minutes] [cycles per run]   (20, 40)
# The environment of the test reaches every run (ORV_TEST_TMP,
# ORV_CRASH_CONNECTIONS); a run's output is kept only when it failed, in
# the directory printed at the end.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORV_BUILD_DIR:-$here/build}"
program="$build/testbin/engine_recovery_test"
minutes="${1:-20}"
cycles="${2:-40}"
if [[ ! -x "$program" ]]; then
    echo "crash-soak: $program is not built (bash scripts/build.sh engine_recovery_test)" >&2
    exit 2
fi
export ORV_SOURCE_DIR="$here"
export ORV_CRASH_CYCLES="$cycles"
logs="$(mktemp -d "${TMPDIR:-/tmp}/crash-soak.XXXXXX")"
end=$(( $(date +%s) + minutes * 60 ))
seed=$(( $(date +%s) % 1000000007 ))
runs=0 failed=0 kills=0 checked=0 acknowledged=0
failures=()
while (( $(date +%s) < end )); do
    seed=$(( (seed * 48271 + 11) % 2147483647 ))
    runs=$((runs + 1))
    out="$logs/run-$runs-seed-$seed.txt"
    if ORV_CRASH_SEED="$seed" "$program" --gtest_color=no --gtest_filter='CrashCycles.*' >"$out" 2>&1; then
        line="$(grep -m1 '^crash cycles: [0-9]* kills' "$out" || true)"
        if [[ -n "$line" ]]; then
            read -r k c a < <(sed -E 's/^crash cycles: ([0-9]+) kills.*, ([0-9]+) starts checked, ([0-9]+) commits.*/\1 \2 \3/' <<<"$line")
            kills=$((kills + k)) checked=$((checked + c)) acknowledged=$((acknowledged + a))
        fi
        rm -f "$out"
    else
        failed=$((failed + 1))
        where="$(grep -m1 -oE 'cycle [0-9]+$' "$out" || true)"
        why="$(grep -m1 -E 'Failure|failed with|Error:|message [0-9]+' "$out" | grep -v 'Failure$' | cut -c1-160 || true)"
        failures+=("seed $seed ${where:+($where) }${why}")
        echo "crash-soak: run $runs failed, ORV_CRASH_SEED=$seed repeats it ($out)"
    fi
done
echo "crash-soak: $runs runs of $cycles cycles in $minutes minutes, $failed failed"
echo "crash-soak: passing runs: $kills kills, $checked starts checked, $acknowledged commits acknowledged"
for f in "${failures[@]}"; do echo "  $f"; done
if (( failed == 0 )); then rmdir "$logs" 2>/dev/null || true; else echo "crash-soak: outputs of failed runs in $logs"; fi
(( failed == 0 ))
