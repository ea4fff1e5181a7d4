#!/usr/bin/env bash
# Seeding 1,000 booths (20 halls of 50, each booth with profession, dialog,
# logo and advertisement) into SQLite and the content store on this disk:
# into a fresh database and store, and again over the seeded state (which
# must change nothing). Release build; three seeds each, median and spread
# (min-max) of wall time and of the process's CPU time (all threads).
#
#   bench/seed/run.sh
set -euo pipefail
source "$(dirname "$0")/../common.sh"

bench_build_tools bench_seed

# The scratch database, store and content directory go where the system's
# temporary files go; the summary names that file system. The JSON of the
# last run stays beside the binary.
out="$root/build/bench/bench/seed/last.json"
"$root/build/bench/bench/seed/bench_seed" --benchmark_out="$out" --benchmark_out_format=json
python3 - "$out" "$(df -T "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2 " on " $1}')" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
fig = {}
for b in data["benchmarks"]:
    if b.get("run_type") == "aggregate" and b["run_name"].startswith("BM_Seed/"):
        fig[b["aggregate_name"]] = b
print(f"{data['context']['date']}, {data['context']['num_cpus']} CPUs, scratch on {sys.argv[2]}; "
      "median of 3 (min-max)")
def line(label, wall, cpu):
    def f(key):
        scale = 1e-3 if key == "real_time" else 1.0  # the benchmark's unit is ms
        m, lo, hi = (fig[s][key] * scale for s in ("median", "min", "max"))
        return f"{m:.2f} s ({lo:.2f}-{hi:.2f})"
    print(f"1,000 booths, {label}: wall {f(wall)}, CPU {f(cpu)}")
line("fresh database and store", "real_time", "cpu_s")
line("again, over the seeded state", "again_wall_s", "again_cpu_s")
PY
