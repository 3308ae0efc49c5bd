#!/usr/bin/env bash
# Runs the test suite several times at once, round after round, so that the
# tests meet the load a shared machine or CI gives them, and lists every
# failure at the end (the test program, the failed cases, round and copy).
# Not part of CI; run it on a machine of your own.
# Usage: scripts/test-under-load.sh [ctest arguments, e.g. -R engine_log]
#   ORV_LOAD_ROUNDS  rounds (default 10)
#   ORV_LOAD_COPIES  suite runs at once in each round (default 3)
#   ORV_TEST_JOBS    test programs each copy runs at once (default: every
#                    processor)
#   ORV_BUILD_DIR    the build folder (build/ at the top of the tree)
# The tree is built first (warnings are errors). Each copy's tests make their
# scratch directories under a folder of their own inside one mkdtemp
# directory; it is removed at the end unless a round failed, when it is kept
# with each copy's ctest output for a look.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
rounds=${ORV_LOAD_ROUNDS:-10}
copies=${ORV_LOAD_COPIES:-3}
jobs=${ORV_TEST_JOBS:-$(nproc)}
for n in "$rounds" "$copies" "$jobs"; do
  case $n in
    '' | *[!0-9]* | 0)
      echo "test-under-load: rounds, copies and jobs are positive numbers" >&2
      exit 2
      ;;
  esac
done
ORV_WERROR=${ORV_WERROR:-ON} bash "$top/scripts/build.sh"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/orv-load.XXXXXX")
failures="$scratch/failures"
: >"$failures"
started=$(date +%s)
for ((round = 1; round <= rounds; round++)); do
  pids=()
  for ((copy = 1; copy <= copies; copy++)); do
    dir="$scratch/r$round-c$copy"
    mkdir -p "$dir/tmp"
    (
      cd "$build"
      ORV_TEST_TMP="$dir/tmp" ctest --output-on-failure -j "$jobs" "$@" >"$dir/ctest.out" 2>&1
    ) &
    pids+=($!)
  done
  for ((copy = 1; copy <= copies; copy++)); do
    status=0
    wait "${pids[copy - 1]}" || status=$?
    out="$scratch/r$round-c$copy/ctest.out"
    # ctest names each finished program ("Test #N: name ... Failed") and,
    # on failure, prints its output after that line, which names the failed
    # cases; a program without named cases (a crash, a timeout) is listed
    # with ctest's word for how it ended.
    awk -v tag="round $round copy $copy" '
      match($0, /Test +#[0-9]+: [^ ]+ /) {
        flush()
        split(substr($0, RSTART, RLENGTH), w, " ")
        prog = w[3]
        failed = ($0 ~ /\*\*\*|Failed|Timeout|Exception|Not Run/)
        how = $0; sub(/^.*\*\*\*/, "", how); sub(/ +[0-9.]+ sec$/, "", how)
        cases = ""
        next
      }
      failed && /^\[  FAILED  \] [^ ,]+\.[^ ,]+/ {
        c = $4; sub(/,$/, "", c)
        if (index(" " cases " ", " " c " ") == 0) cases = cases (cases == "" ? "" : " ") c
      }
      function flush() {
        if (prog != "" && failed) print tag ": " prog ": " (cases != "" ? cases : how)
        prog = ""; failed = 0
      }
      END { flush() }
    ' "$out" >>"$failures"
    if [ "$status" -ne 0 ] && ! grep -q "^round $round copy $copy: " "$failures"; then
      echo "round $round copy $copy: ctest ended with status $status (see $out)" >>"$failures"
    fi
  done
  echo "test-under-load: round $round of $rounds done ($(($(date +%s) - started)) s," \
    "$(wc -l <"$failures") failures so far)" >&2
done
echo "test-under-load: $rounds rounds of $copies copies in $(($(date +%s) - started)) s"
if [ -s "$failures" ]; then
  echo "failures:"
  sed 's/^/  /' "$failures"
  echo "each copy's output is kept in $scratch"
  exit 1
fi
echo "no failures"
rm -rf -- "$scratch"
