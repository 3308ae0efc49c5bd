#!/usr/bin/env bash
# Runs every benchmark program of build/benchbin (or $ORV_BUILD_DIR/benchbin)
# and prints one table: each measure of our code beside its peer library,
# the ratio peer time / our time (above 1 means ours is faster) and the
# ratio the row is held to (bench/targets.txt); a row below its target is
# marked "<", a benchmark that failed (an error, or its program stopped
# before writing it) shows FAILED. Arguments go to every program (e.g.
# --benchmark_filter=aes). Build first with scripts/build.sh; the programs
# are not part of the test run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
bin="$build/benchbin"
if ! ls "$bin"/bench_* >/dev/null 2>&1; then
  echo "bench: no benchmark programs in $bin (run scripts/build.sh first)" >&2
  exit 1
fi
out=$(mktemp -d)
: >"$out/failed"
trap 'rm -rf "$out"' EXIT
for prog in "$bin"/bench_*; do
  name=$(basename "$prog")
  echo "bench: running $name" >&2
  # Three interleaved repetitions: a pair is judged on medians, so a burst of
  # load on the machine does not fall on one side only.
  if ! "$prog" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out/$name.json" \
      --benchmark_repetitions="${ORV_BENCH_REPETITIONS:-3}" --benchmark_enable_random_interleaving=true "$@" \
      >"$out/$name.stdout"; then
    echo "bench: $name failed" >&2
    echo "$name" >>"$out/failed"
  fi
done
python3 - "$out" "$top/bench/targets.txt" <<'PY'
import fnmatch, json, os, sys
rows = {}
order = []
# A program that stopped leaves its rows unwritten (or its file unreadable):
# every row it was to print is shown FAILED under its program's name.
failed = [l.strip() for l in open(os.path.join(sys.argv[1], "failed")) if l.strip()]
targets = []
for line in open(sys.argv[2]):
    line = line.split("#", 1)[0].split()
    if len(line) == 2:
        targets.append((line[0], float(line[1])))

def target_of(base):
    for pat, t in targets:
        if fnmatch.fnmatchcase(base, pat):
            return t
    return None

for f in sorted(os.listdir(sys.argv[1])):
    if not f.endswith(".json"):
        continue
    try:
        with open(os.path.join(sys.argv[1], f)) as fh:
            data = json.load(fh)
    except ValueError:
        continue
    runs = data.get("benchmarks", [])
    medians = {b["run_name"] for b in runs if b.get("aggregate_name") == "median"}
    for b in runs:
        name = b.get("run_name", b["name"]).split("/real_time")[0].split("/manual_time")[0]
        parts = name.split("/")
        side = next((p for p in parts if p in ("ours", "peer")), None)
        if side is None:
            continue
        base = "/".join(p for p in parts if p != side and not p.startswith("threads:") and not p.startswith("iterations:"))
        if base not in rows:
            rows[base] = {}
            order.append(base)
        # One failed repetition fails the row, whatever the others measured.
        if b.get("error_occurred") or rows[base].get(side) == "FAILED":
            rows[base][side] = "FAILED"
            continue
        # The median where there are repetitions, else the single run.
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif b.get("run_name") in medians:
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        rows[base][side] = b["real_time"] * scale

def fmt(ns):
    if ns is None:
        return "FAILED"
    if ns == "FAILED":
        return ns
    for unit, div in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= div:
            return "%.3g %s" % (ns / div, unit)
    return "%.3g ns" % ns

w = max([len(b) for b in order] + [len(p) for p in failed] + [9])
print("%-*s  %12s  %12s  %8s  %7s" % (w, "benchmark", "ours", "peer", "ratio", "target"))
short = 0
for base in order:
    r = rows[base]
    ours, peer = r.get("ours"), r.get("peer")
    t = target_of(base)
    mark = ""
    if isinstance(ours, float) and isinstance(peer, float) and ours > 0:
        q = peer / ours
        ratio = "%.3f" % q
        if t is not None and q < t:
            mark = " <"
    else:
        ratio = "FAILED"
        mark = " <"
    if mark:
        short += 1
    print("%-*s  %12s  %12s  %8s  %7s%s" % (w, base, fmt(ours), fmt(peer), ratio,
                                            "%.2f" % t if t is not None else "-", mark))
for p in failed:
    print("%-*s  %12s  %12s  %8s  %7s <" % (w, p, "FAILED", "FAILED", "FAILED", "-"))
if short or failed:
    print("bench: %d row(s) below target or failed (marked <)" % (short + len(failed)))
PY
