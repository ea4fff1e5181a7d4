#!/usr/bin/env bash
# Room socket load, three runs, median and spread of each figure.
#   bench/presence/run.sh [seconds-per-scenario=10] [server-cpus=0,1,2] [client-cpus=3,4,5]
set -euo pipefail
source "$(dirname "$0")/../common.sh"
bench_start presence
seconds="${1:-10}"
server_cpus="${2:-0,1,2}"
client_cpus="${3:-3,4,5}"

bench_build_tools bench_room_load

# 3000 client sockets and as many on the server side.
ulimit -n "$(ulimit -Hn)"
for run in 1 2 3; do
  "$root/build/bench/bench/presence/bench_room_load" "$server_cpus" "$client_cpus" "$seconds" | tee -a "$work/runs"
done
python3 - "$work/runs" <<'PY'
import json, statistics, sys
runs = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
for key in runs[0]:
    vals = [r[key] for r in runs]
    print(f"{key}: median {statistics.median(vals):.4g} (spread {min(vals):.4g} to {max(vals):.4g})")
PY
