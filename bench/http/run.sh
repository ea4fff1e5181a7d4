#!/usr/bin/env bash
# HTTP front-door benchmark (never run by the tests).
#
#   bench/http/run.sh [duration-seconds]
#
# Starts, on loopback, the release server, a minimal Beast server answering
# the same health JSON, and nginx serving the same directory, and drives them
# with wrk over keep-alive connections:
#   1. GET /api/health at 64, 128 and 256 connections: requests per second and
#      p99 latency, as a ratio to the minimal server;
#   2. GET /app/<small file> against nginx;
#   3. a 64 MiB download against nginx.
# Installs wrk and nginx-light from Debian when they are missing.
set -euo pipefail

duration="${1:-10}"
source "$(dirname "$0")/../common.sh"
bench_start http

bench_need wrk wrk /usr/sbin/nginx nginx-light
# The packaged nginx starts a system instance on port 80; ours is separate.

# The release server, built as `make build` builds it, and the yardstick.
bench_build_server
g++ -std=c++20 -O2 -DNDEBUG -DBOOST_ASIO_NO_DEPRECATED -o "$work/minimal_server" "$root/bench/http/minimal_server.cpp" -pthread


mkdir -p "$work/web" "$work/nginx/logs"
head -c 1200 /dev/urandom | base64 -w 76 > "$work/web/app.js"   # about 1.6 KiB
echo '<!doctype html><title>bench</title>' > "$work/web/index.html"
head -c $((64 << 20)) /dev/urandom > "$work/web/big.bin"

kw_port=$(free_port)
(cd "$work" && BIND_ADDR="127.0.0.1:$kw_port" DATABASE_URL="sqlite:$work/kw.db" SCENES_DIR="$work/scenes" \
  WEB_DIR="$work/web" KOMPASSWERFT_LOG=warn NO_COLOR=1 exec "$root/build/release/kompasswerft" >"$work/kw.log" 2>&1) &
pids+=($!)
min_port=$(free_port)
"$work/minimal_server" "$min_port" "$(nproc)" &
pids+=($!)
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
daemon off;
$( [[ $(id -u) -eq 0 ]] && echo "user root;" )
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { application/javascript js; text/html html; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nginx_port;
    location /app/ { alias $work/web/; }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$kw_port"; wait_port "$min_port"; wait_port "$nginx_port"

# wrk prints "Requests/sec: N", "Transfer/sec: X" and, with --latency, "99% T".
run_wrk() {  # url connections
  local out
  local threads=$(( $2 < 4 ? $2 : 4 ))
  out=$(wrk -t "$threads" -c "$2" -d "${duration}s" --latency "$1")
  local rps p99 transfer
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  transfer=$(awk '/Transfer\/sec/ {print $2}' <<<"$out")
  echo "$rps $p99 $transfer"
}
to_ms() {  # wrk latency text (us, ms, s) to milliseconds
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /us$/) v /= 1000; else if (t ~ /[^m]s$/) v *= 1000; printf "%.2f", v }'
}
to_mib() {  # wrk transfer text (KB, MB, GB per second) to MiB/s
  awk -v t="$1" 'BEGIN { v = t + 0; if (t ~ /GB$/) v *= 1024; else if (t ~ /KB$/) v /= 1024; printf "%.0f", v }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "duration ${duration}s per run, $(nproc) cores, wrk -t4"
echo
echo "GET /api/health            kompasswerft        minimal Beast       ratio"
for c in 64 128 256; do
  read -r kr kp _ < <(run_wrk "http://127.0.0.1:$kw_port/api/health" "$c")
  read -r mr mp _ < <(run_wrk "http://127.0.0.1:$min_port/api/health" "$c")
  printf "  %3d connections   %9.0f rps %6s ms   %9.0f rps %6s ms   %s\n" \
    "$c" "$kr" "$(to_ms "$kp")" "$mr" "$(to_ms "$mp")" "$(ratio "$kr" "$mr")"
done
echo
echo "GET /app/app.js            kompasswerft        nginx               ratio"
for c in 64 256; do
  read -r kr kp _ < <(run_wrk "http://127.0.0.1:$kw_port/app/app.js" "$c")
  read -r nr np _ < <(run_wrk "http://127.0.0.1:$nginx_port/app/app.js" "$c")
  printf "  %3d connections   %9.0f rps %6s ms   %9.0f rps %6s ms   %s\n" \
    "$c" "$kr" "$(to_ms "$kp")" "$nr" "$(to_ms "$np")" "$(ratio "$kr" "$nr")"
done
echo
echo "GET /app/big.bin (64 MiB)  kompasswerft        nginx               ratio"
for c in 1 8; do
  read -r _ _ kt < <(run_wrk "http://127.0.0.1:$kw_port/app/big.bin" "$c")
  read -r _ _ nt < <(run_wrk "http://127.0.0.1:$nginx_port/app/big.bin" "$c")
  printf "  %3d connections   %9s MiB/s         %9s MiB/s         %s\n" \
    "$c" "$(to_mib "$kt")" "$(to_mib "$nt")" "$(ratio "$(to_mib "$kt")" "$(to_mib "$nt")")"
done
