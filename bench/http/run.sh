#!/usr/bin/env bash
# HTTP front-door benchmark (never run by the tests).
#
#   bench/http/run.sh [seconds-per-run=10] [pinned|unpinned|both=both]
#
# The CPUs are the script's own affinity mask: `taskset -c 0-5 bench/http/run.sh`
# measures on six CPUs, plain `bench/http/run.sh` on all of them.
#   pinned    the servers on the first half of the CPUs, the clients on the second half;
#   unpinned  servers and clients share every CPU, wrk with half as many threads.
# Our server runs one event loop per CPU of its affinity mask; nginx-light gets
# exactly that many workers (`access_log off`, `sendfile on`, `reuseport`), the minimal Beast
# servers that many threads. On loopback, over keep-alive connections:
#   1. GET /api/health at 64 and 256 connections against a minimal per-core
#      Beast server (one single-threaded io_context per thread, each with its
#      own SO_REUSEPORT acceptor), with today's minimal server (one io_context
#      run by every thread, a strand per connection) beside it;
#   2. GET /app/app.js (1 KiB) at 64 and 256 connections against nginx;
#   3. a 64 MiB download at 1 and 8 connections against nginx, read by
#      download_client.cpp (wrk reads 8 KiB a call and would measure itself);
#   4. allocations per request (static file, health), with a malloc counter
#      preloaded into our server (malloc_count.cpp).
# Every figure is the median of three runs with the spread (min-max); each run
# measures the server and its yardstick back to back. A run with socket errors
# or answers other than 2xx is marked, so a fast failure never looks fast.
# Installs wrk and nginx-light from Debian when they are missing.
set -euo pipefail

duration="${1:-10}"
modes="${2:-both}"
[[ "$modes" == both ]] && modes="pinned unpinned"
source "$(dirname "$0")/../common.sh"
bench_start http

bench_need wrk wrk /usr/sbin/nginx nginx-light
bench_build_tools kompasswerft bench_minimal_server bench_download_client bench_malloc_count
server="$root/build/bench/kompasswerft"
minimal="$root/build/bench/bench/http/bench_minimal_server"
download="$root/build/bench/bench/http/bench_download_client"
counter="$root/build/bench/bench/http/libbench_malloc_count.so"

ulimit -n "$(ulimit -Hn)"
mkdir -p "$work/web"
head -c 768 /dev/urandom | base64 -w 0 > "$work/web/app.js"   # 1024 bytes
echo '<!doctype html><title>bench</title>' > "$work/web/index.html"
head -c $((64 << 20)) /dev/urandom > "$work/web/big.bin"

bench_cpus

# start_servers SERVER_CPUS LOOPS: our server, both minimal servers and nginx
# on SERVER_CPUS, each with LOOPS loops, threads or workers.
start_servers() {
  local at="$1" loops="$2"
  kw_port=$(free_port)
  env -C "$work" BIND_ADDR="127.0.0.1:$kw_port" DATABASE_URL="sqlite:$work/kw-$kw_port.db" SCENES_DIR="$work/scenes" \
    WEB_DIR="$work/web" KOMPASSWERFT_LOG=warn NO_COLOR=1 taskset -c "$at" "$server" \
    >"$work/kw.log" 2>&1 &
  kw_pid=$!
  pids+=("$kw_pid")
  strands_port=$(free_port)
  taskset -c "$at" "$minimal" "$strands_port" "$loops" strands &
  pids+=($!)
  percore_port=$(free_port)
  taskset -c "$at" "$minimal" "$percore_port" "$loops" per-core &
  pids+=($!)
  nginx_port=$(free_port)
  bench_nginx_conf "$work/nginx-$nginx_port" "$loops" 4096 <<CONF
  keepalive_requests 1000000;
  types { application/javascript js; text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nginx_port reuseport;
    location /app/ { alias $work/web/; }
  }
CONF
  taskset -c "$at" /usr/sbin/nginx -p "$work/nginx-$nginx_port" -c "$work/nginx-$nginx_port/nginx.conf" &
  pids+=($!)
  wait_port "$kw_port" 400; wait_port "$strands_port"; wait_port "$percore_port"; wait_port "$nginx_port"
  local got
  got=$(ls "/proc/$kw_pid/task" | wc -l)
  echo "  our server: $got threads (event loops and blocking pools) for $loops loops"
  # What is measured must be what was asked for.
  for url in "http://127.0.0.1:$kw_port/app/app.js" "http://127.0.0.1:$nginx_port/app/app.js"; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "$url")
    [[ "$got" == "200 1024" ]] || { echo "$url answered $got" >&2; exit 1; }
  done
  for port in "$kw_port" "$strands_port" "$percore_port"; do
    got=$(curl -s "http://127.0.0.1:$port/api/health")
    [[ "$got" == '{"status":"ok","backend":"sqlite",'* ]] || { echo "health on $port answered $got" >&2; exit 1; }
  done
}

stop_servers() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# run_wrk MODE CASE CONNECTIONS SERVER URL SECONDS: one line into $work/results.
run_wrk() {
  local out threads=$(( $3 < wrk_threads ? $3 : wrk_threads ))
  out=$(taskset -c "$client_cpus" wrk -t "$threads" -c "$3" -d "${6}s" --timeout 10s --latency "$5") ||
    { echo "wrk failed on $5: $out" >&2; exit 1; }
  if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then echo "$4 at $3 connections: $(grep -E 'Socket errors|Non-2xx' <<<"$out")" >&2; fi
  awk -v mode="$1" -v case="$2" -v conns="$3" -v server="$4" '
    function ms(t) { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[^m]s$/) v *= 1000; return v }
    function mib(t) { v = t + 0; if (t ~ /GB$/) v *= 1024; else if (t ~ /KB$/) v /= 1024; else if (t ~ /B$/ && t !~ /MB$/) v /= 1048576; return v }
    /Requests\/sec/ { rps = $2 }
    /Transfer\/sec/ { tr = mib($2) }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors|Non-2xx/ { bad = 1 }
    END { printf "%s\t%s\t%s\t%s\t%s\t%s\t%s\t%d\n", mode, case, conns, server, rps, p99, tr, bad }' <<<"$out" \
    >>"$work/results"
}

# run_download MODE CONNECTIONS SERVER PORT SECONDS: the 64 MiB file with the
# download client, one line into $work/results (answers per second, MiB/s).
run_download() {
  local out bad=0
  out=$(taskset -c "$client_cpus" "$download" "$4" /app/big.bin "$2" "$5") || bad=1
  ((bad)) && echo "$3 at $2 connections: $out" >&2
  awk -v mode="$1" -v conns="$2" -v server="$3" -v bad="$bad" '
    { for (i = 1; i < NF; i += 2) v[$i] = $(i + 1) }
    END {
      rate = v["seconds"] > 0 ? v["responses"] / v["seconds"] : 0
      printf "%s\tbig\t%s\t%s\t%s\t\t%s\t%d\n", mode, conns, server, rate, v["mib_per_s"] + 0, (bad || v["errors"] > 0)
    }' <<<"$out" >>"$work/results"
}

for mode in $modes; do
  if [[ "$mode" == pinned ]]; then
    server_cpus=$(cpu_list "${cpus[@]:0:half}")
    client_cpus=$(cpu_list "${cpus[@]:half}")
    loops=$half
  else
    server_cpus=$(cpu_list "${cpus[@]}")
    client_cpus=$server_cpus
    loops=${#cpus[@]}
  fi
  wrk_threads=$(( ${#cpus[@]} - half ))
  echo "$mode: servers on CPUs $server_cpus with $loops loops/workers/threads each; wrk -t$wrk_threads on CPUs $client_cpus" \
    | tee -a "$work/setup"
  start_servers "$server_cpus" "$loops"
  # A short warm-up of each, so no first run pays for cold caches.
  for port in "$kw_port" "$strands_port" "$percore_port" "$nginx_port"; do
    taskset -c "$client_cpus" wrk -t "$wrk_threads" -c 64 -d 1s "http://127.0.0.1:$port/app/app.js" >/dev/null
  done
  for run in 1 2 3; do
    echo "  run $run"
    for c in 64 256; do
      run_wrk "$mode" health "$c" kompasswerft "http://127.0.0.1:$kw_port/api/health" "$duration"
      run_wrk "$mode" health "$c" per-core "http://127.0.0.1:$percore_port/api/health" "$duration"
      run_wrk "$mode" health "$c" strands "http://127.0.0.1:$strands_port/api/health" "$duration"
    done
    for c in 64 256; do
      run_wrk "$mode" file "$c" kompasswerft "http://127.0.0.1:$kw_port/app/app.js" "$duration"
      run_wrk "$mode" file "$c" nginx "http://127.0.0.1:$nginx_port/app/app.js" "$duration"
    done
    for c in 1 8; do
      run_download "$mode" "$c" kompasswerft "$kw_port" "$duration"
      run_download "$mode" "$c" nginx "$nginx_port" "$duration"
    done
  done
  stop_servers
done

# Allocations per request: our server with the malloc counter preloaded, one
# loop on the first CPU, wrk on the last; the count is read before and after.
count_allocations() {
  local port count_file="$work/allocations"
  port=$(free_port)
  env -C "$work" BIND_ADDR="127.0.0.1:$port" DATABASE_URL="sqlite:$work/kw-count.db" SCENES_DIR="$work/scenes" \
    WEB_DIR="$work/web" KOMPASSWERFT_LOG=warn NO_COLOR=1 LD_PRELOAD="$counter" MALLOC_COUNT_FILE="$count_file" \
    taskset -c "${cpus[0]}" "$server" >"$work/kw-count.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port" 400
  read_count() {
    rm -f "$count_file"
    kill -USR2 "$pid"
    for _ in $(seq 1 100); do [[ -s "$count_file" ]] && break; sleep 0.02; done
    cat "$count_file"
  }
  local path before after requests out
  for run in 1 2 3; do
    for path in app/app.js api/health; do
      before=$(read_count)
      out=$(taskset -c "${cpus[-1]}" wrk -t 1 -c 8 -d 3s "http://127.0.0.1:$port/$path")
      after=$(read_count)
      requests=$(awk '/requests in/ {print $1}' <<<"$out")
      if grep -qE 'Socket errors|Non-2xx' <<<"$out"; then echo "/$path under the counter: failed answers" >&2; exit 1; fi
      awk -v p="/$path" -v n="$(( after - before ))" -v r="$requests" 'BEGIN { printf "%s\t%.1f\n", p, n / r }' \
        >>"$work/allocations.tsv"
    done
  done
  stop_servers
}
count_allocations

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc --all) CPUs ($(lscpu | sed -n 's/^Model name: *//p')), ${duration}s per run, median of 3 (min-max)"
python3 "$root/bench/http/summary.py" "$work/results" "$work/allocations.tsv"
