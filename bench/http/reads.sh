#!/usr/bin/env bash
# Benchmark of the routes that read the database (never run by the tests).
#
#   bench/http/reads.sh [seconds-per-run=4] [backends="sqlite postgres"] [server-binary]
#
# The CPUs are the script's own affinity mask: our server (one event loop per
# CPU of its half) and nginx-light (as many workers, the yardstick) on the
# first half, wrk -t<second half> -c64 on the second half; PostgreSQL, started
# by scripts/with-postgres.sh, is pinned to the server's half as well. The
# server seeds the bundled content (content/); a teacher with one group of 31
# codes (its class code and 30 individual ones) and a pupil who entered with
# the class code are made through the API. Each route's answer is fetched once
# and written as a file that nginx serves: the yardstick sends the very same
# bytes. Per route and backend, in each of three runs, our server and then
# nginx are measured back to back; the figures are the median of the three
# with the spread (min-max), the ratio is taken run by run. CPU time per
# request is the server's user and system time over the run's answers; the
# allocations per request come from a separate run with the malloc counter
# preloaded (one loop, wrk -t1 -c8). A run with socket errors or non-2xx
# answers is marked. Without a third argument the server of build/bench
# (bench_build_tools) is measured; with one, that binary (to compare builds).
set -euo pipefail

duration="${1:-4}"
backends="${2:-sqlite postgres}"
here="$(cd "$(dirname "$0")" && pwd)"
if [[ " $backends " == *" postgres "* && -z "${KW_TEST_PG_URL:-}" ]]; then
  exec "$here/../../scripts/with-postgres.sh" "$here/reads.sh" "$@"
fi
source "$here/../common.sh"
bench_start reads

bench_need wrk wrk /usr/sbin/nginx nginx-light curl curl
bench_build_tools kompasswerft bench_malloc_count
server="${3:-$root/build/bench/kompasswerft}"
counter="$root/build/bench/bench/http/libbench_malloc_count.so"
ulimit -n "$(ulimit -Hn)"

bench_cpus
server_cpus=$(cpu_list "${cpus[@]:0:half}")
client_cpus=$(cpu_list "${cpus[@]:half}")
loops=$half
wrk_threads=$(( ${#cpus[@]} - half ))

routes=(professions halls profession questionnaire career_worlds groups invite_codes)

# start_kw BACKEND CPUS [ENV...]: our server on CPUS, seeded; sets kw_pid, kw_port, kw_url.
start_kw() {
  local backend="$1" at="$2"
  shift 2
  local url
  if [[ "$backend" == sqlite ]]; then
    url="sqlite:$work/kw-$RANDOM$RANDOM.db"
  else
    url="$KW_TEST_PG_URL"
  fi
  kw_port=$(free_port)
  env -C "$work" BIND_ADDR="127.0.0.1:$kw_port" DATABASE_URL="$url" SCENES_DIR="$work/scenes-$kw_port" \
    CONTENT_DIR="$root/content" RUN_SEED=1 PROGRESS_HMAC_SECRET=bench BOOTSTRAP_ADMIN_USERNAME=Chefin \
    BOOTSTRAP_ADMIN_PASSWORD=geheim123 KOMPASSWERFT_LOG=warn NO_COLOR=1 "$@" taskset -c "$at" "$server" \
    >"$work/kw-$kw_port.log" 2>&1 &
  kw_pid=$!
  pids+=("$kw_pid")
  wait_port "$kw_port" 600
  kw_url="http://127.0.0.1:$kw_port"
}

stop_kw() {
  kill "$kw_pid" 2>/dev/null || true
  wait "$kw_pid" 2>/dev/null || true
}

json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
post() { curl -sf -X POST -H 'content-type: application/json' "${@:3}" -d "$2" "$kw_url$1"; }

# seed_people: the teacher, the group with its codes, the pupil; sets the tokens and $group.
seed_people() {
  admin=$(post /api/auth/login '{"username":"Chefin","password":"geheim123"}' | json_field token)
  post /api/admin/users '{"username":"Lehrerin","password":"geheim123","role":"teacher"}' \
    -H "authorization: Bearer $admin" >/dev/null || true  # made by an earlier run on the same database
  teacher=$(post /api/auth/login '{"username":"Lehrerin","password":"geheim123"}' | json_field token)
  group=$(curl -sf -H "authorization: Bearer $teacher" "$kw_url/api/groups" |
    python3 -c 'import json, sys; g = json.load(sys.stdin); print(g[0]["id"] if g else "")')
  if [[ -z "$group" ]]; then
    group=$(post /api/groups '{"name":"Klasse 7b"}' -H "authorization: Bearer $teacher" | json_field id)
    post "/api/groups/$group/invite-codes/batch" '{"count":30}' -H "authorization: Bearer $teacher" >/dev/null
  fi
  local class_code
  class_code=$(curl -sf -H "authorization: Bearer $teacher" "$kw_url/api/groups" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["class_code"])')
  pupil=$(post /api/auth/redeem "{\"code\":\"$class_code\",\"nickname\":\"Mia\",\"avatar_id\":\"c\"}" | json_field token)
}

# route NAME: its path and its bearer token ("" for none).
route() {
  case "$1" in
    professions) echo "/api/professions" ;;
    halls) echo "/api/halls" ;;
    profession) echo "/api/professions/tischler" ;;
    questionnaire) echo "/api/assessment/questionnaire $pupil" ;;
    career_worlds) echo "/api/career-worlds $admin" ;;
    groups) echo "/api/groups $teacher" ;;
    invite_codes) echo "/api/groups/$group/invite-codes $teacher" ;;
  esac
}

start_nginx() {
  nginx_port=$(free_port)
  bench_nginx_conf "$work/nginx" "$loops" 4096 <<CONF
  keepalive_requests 1000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    location /answers/ { alias $work/answers/; }
  }
CONF
  taskset -c "$server_cpus" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$nginx_port"
}

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# run_wrk BACKEND ROUTE SERVER URL [TOKEN]: one line into $work/results.
run_wrk() {
  local out before after auth=()
  [[ -n "${5:-}" ]] && auth=(-H "authorization: Bearer $5")
  before=$(cpu_ticks "$kw_pid")
  out=$(taskset -c "$client_cpus" wrk -t "$wrk_threads" -c 64 -d "${duration}s" --timeout 10s --latency \
    "${auth[@]}" "$4") || { echo "wrk failed on $4: $out" >&2; exit 1; }
  after=$(cpu_ticks "$kw_pid")
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then echo "$3 $2: $(grep -E 'Socket errors|Non-2xx' <<<"$out")" >&2; fi
  awk -v b="$1" -v route="$2" -v server="$3" -v ticks=$(( after - before )) -v hz="$(getconf CLK_TCK)" '
    function ms(t) { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[^m]s$/) v *= 1000; return v }
    /requests in/ { n = $1 }
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors|Non-2xx/ { bad = 1 }
    END {
      cpu = (server == "kompasswerft" && n > 0) ? ticks / hz * 1e6 / n : ""
      printf "%s\t%s\t%s\t%s\t%s\t%s\t%d\n", b, route, server, rps, p99, cpu, bad
    }' <<<"$out" >>"$work/results"
}

# count_allocations BACKEND: allocations per request of each route, one line a run.
count_allocations() {
  local count_file="$work/allocations-count"
  start_kw "$1" "${cpus[0]}" LD_PRELOAD="$counter" MALLOC_COUNT_FILE="$count_file"
  seed_people
  read_count() {
    rm -f "$count_file"
    kill -USR2 "$kw_pid"
    for _ in $(seq 1 100); do [[ -s "$count_file" ]] && break; sleep 0.02; done
    cat "$count_file"
  }
  local name path token before after out requests
  for run in 1 2 3; do
    for name in "${routes[@]}"; do
      read -r path token <<<"$(route "$name")"
      local auth=()
      [[ -n "$token" ]] && auth=(-H "authorization: Bearer $token")
      before=$(read_count)
      out=$(taskset -c "${cpus[-1]}" wrk -t 1 -c 8 -d 2s "${auth[@]}" "$kw_url$path")
      after=$(read_count)
      requests=$(awk '/requests in/ {print $1}' <<<"$out")
      awk -v b="$1" -v r="$name" -v n="$(( after - before ))" -v q="$requests" \
        'BEGIN { printf "%s\t%s\t%.1f\n", b, r, n / q }' >>"$work/allocations"
    done
  done
  stop_kw
}

mkdir -p "$work/answers"
touch "$work/results" "$work/allocations"
echo "server: $server"
echo "our server and nginx ($loops workers) on CPUs $server_cpus; wrk -t$wrk_threads -c64 on CPUs $client_cpus"
for backend in $backends; do
  if [[ "$backend" == postgres ]]; then
    pg_port=$(sed -E 's|.*:([0-9]+)/.*|\1|' <<<"$KW_TEST_PG_URL")
    postmaster=$(ss -ltnpH "sport = :$pg_port" | grep -o 'pid=[0-9]*' | head -1 | cut -d= -f2)
    # The postmaster's children and the backends it forks later share its CPUs.
    for pid in "$postmaster" $(cat /proc/"$postmaster"/task/*/children); do
      taskset -a -p -c "$server_cpus" "$pid" >/dev/null
    done
  fi
  start_kw "$backend" "$server_cpus"
  seed_people
  for name in "${routes[@]}"; do
    read -r path token <<<"$(route "$name")"
    auth=()
    [[ -n "$token" ]] && auth=(-H "authorization: Bearer $token")
    curl -sf "${auth[@]}" -o "$work/answers/$backend.$name" "$kw_url$path" ||
      { echo "$path answered no 200" >&2; exit 1; }
  done
  start_nginx
  for name in "${routes[@]}"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$nginx_port/answers/$backend.$name")
    [[ "$got" == "200 $(stat -c %s "$work/answers/$backend.$name")" ]] || { echo "nginx answered $got for $name" >&2; exit 1; }
  done
  # A short warm-up of both.
  taskset -c "$client_cpus" wrk -t "$wrk_threads" -c 64 -d 1s "$kw_url/api/professions" >/dev/null
  taskset -c "$client_cpus" wrk -t "$wrk_threads" -c 64 -d 1s "http://127.0.0.1:$nginx_port/answers/$backend.halls" >/dev/null
  for run in 1 2 3; do
    echo "  $backend run $run"
    for name in "${routes[@]}"; do
      read -r path token <<<"$(route "$name")"
      run_wrk "$backend" "$name" kompasswerft "$kw_url$path" "$token"
      run_wrk "$backend" "$name" nginx "http://127.0.0.1:$nginx_port/answers/$backend.$name"
    done
  done
  kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true
  stop_kw
  count_allocations "$backend"
done

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc --all) CPUs ($(lscpu | sed -n 's/^Model name: *//p')), ${duration}s per run, median of 3 (min-max)"
python3 - "$work/results" "$work/allocations" "$work/answers" <<'PY'
import os, statistics, sys
from collections import defaultdict
runs, allocs = defaultdict(list), defaultdict(list)
order = []
for line in open(sys.argv[1]):
    b, route, server, rps, p99, cpu, bad = line.rstrip("\n").split("\t")
    if (b, route) not in order:
        order.append((b, route))
    runs[b, route, server].append((float(rps), float(p99), float(cpu) if cpu else None, bad == "1"))
for line in open(sys.argv[2]):
    b, route, n = line.split("\t")
    allocs[b, route].append(float(n))
def spread(vs, f):
    return f"{f(statistics.median(vs))} ({f(min(vs))}-{f(max(vs))})"
k = lambda v: f"{v / 1000:.1f}k"
print("| backend | route | bytes | kompasswerft rps | p99 ms | nginx rps | ratio | CPU µs/request | allocations/request |")
print("|---|---|---|---|---|---|---|---|---|")
for b, route in order:
    ours, theirs = runs[b, route, "kompasswerft"], runs[b, route, "nginx"]
    flag = " (errors!)" if any(r[3] for r in ours + theirs) else ""
    ratio = [a[0] / t[0] for a, t in zip(ours, theirs) if t[0]]
    cpu = [r[2] for r in ours if r[2] is not None]
    size = os.path.getsize(os.path.join(sys.argv[3], f"{b}.{route}"))
    print(f"| {b} | {route} | {size} | {spread([r[0] for r in ours], k)}{flag} | {spread([r[1] for r in ours], lambda v: f'{v:.2f}')} "
          f"| {spread([r[0] for r in theirs], k)} | {spread(ratio, lambda v: f'{v:.3f}')} "
          f"| {spread(cpu, lambda v: f'{v:.0f}') if cpu else ''} | {spread(allocs[b, route], lambda v: f'{v:.0f}') if allocs[b, route] else ''} |")
PY
