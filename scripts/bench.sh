#!/usr/bin/env bash
# Runs every benchmark program of build/benchbin (or $ORV_BUILD_DIR/benchbin)
# and prints each measure of our code beside its peer library with the
# ratio peer time / our time: above 1 means ours is faster. Arguments go to
# every program (e.g. --benchmark_filter=aes). Build first with
# scripts/build.sh; the programs are not part of the test run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ORV_BUILD_DIR:-$top/build}
bin="$build/benchbin"
if ! ls "$bin"/bench_* >/dev/null 2>&1; then
  echo "bench: no benchmark programs in $bin (run scripts/build.sh first)" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for prog in "$bin"/bench_*; do
  name=$(basename "$prog")
  echo "bench: running $name" >&2
  # Three interleaved repetitions: a pair is judged on medians, so a burst of
  # load on the machine does not fall on one side only.
  if ! "$prog" --benchmark_format=json --benchmark_out_format=json --benchmark_out="$out/$name.json" \
      --benchmark_repetitions="${ORV_BENCH_REPETITIONS:-3}" --benchmark_enable_random_interleaving=true "$@" \
      >/dev/null; then
    echo "bench: $name failed or matched nothing" >&2
  fi
done
python3 - "$out" <<'PY'
import json, os, sys
rows = {}
order = []
for f in sorted(os.listdir(sys.argv[1])):
    try:
        with open(os.path.join(sys.argv[1], f)) as fh:
            data = json.load(fh)
    except ValueError:
        continue
    runs = data.get("benchmarks", [])
    medians = {b["run_name"] for b in runs if b.get("aggregate_name") == "median"}
    for b in runs:
        # The median where there are repetitions, else the single run.
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") != "median":
                continue
        elif b.get("run_name") in medians:
            continue
        name = b.get("run_name", b["name"]).split("/real_time")[0]
        parts = name.split("/")
        side = next((p for p in parts if p in ("ours", "peer")), None)
        if side is None:
            continue
        base = "/".join(p for p in parts if p != side and not p.startswith("threads:"))
        if base not in rows:
            rows[base] = {}
            order.append(base)
        if b.get("error_occurred"):
            rows[base][side] = None
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        rows[base][side] = b["real_time"] * scale

def fmt(ns):
    if ns is None:
        return "skipped"
    for unit, div in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= div:
            return "%.3g %s" % (ns / div, unit)
    return "%.3g ns" % ns

w = max([len(b) for b in order] + [9])
print("%-*s  %12s  %12s  %8s" % (w, "benchmark", "ours", "peer", "ratio"))
for base in order:
    r = rows[base]
    ours, peer = r.get("ours"), r.get("peer")
    ratio = "%.3f" % (peer / ours) if ours and peer else "-"
    print("%-*s  %12s  %12s  %8s" % (w, base, fmt(ours), fmt(peer), ratio))
PY
