#!/usr/bin/env bash
# Career-world package benchmark (never run by the tests).
#
#   bench/career_worlds/run.sh [size-MiB=512]
#
# On loopback, with the release server pinned to the first half of the cores
# and the clients (curl, tee, openssl) to the second half:
#   1. the upload of a package as a multipart form, wall time against
#      `tee FILE | openssl dgst -sha256` of the same bytes in the same run;
#   2. the server's peak RSS during the upload, above its idle RSS;
#   3. the download of the package (chunked, 4 KiB pieces) against nginx
#      serving the same file.
# Each figure is the median of three runs, with the spread. Installs nginx-light
# from Debian when it is missing.
set -euo pipefail

size_mib="${1:-512}"
source "$(dirname "$0")/../common.sh"
bench_start cw

bench_need /usr/sbin/nginx nginx-light

bench_build_server

cores=$(nproc)
half=$((cores / 2))
server_cpus="0-$((half - 1))"
client_cpus="$half-$((cores - 1))"
client() { taskset -c "$client_cpus" "$@"; }

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
spread() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {printf "%.3f-%.3f", lo, hi}'; }

head -c $((size_mib << 20)) /dev/urandom > "$work/scene.pck"
mkdir -p "$work/content/booths"
cp "$root/content/schema.json" "$work/content/"

kw_port=$(free_port)
(cd "$work" && BIND_ADDR="127.0.0.1:$kw_port" DATABASE_URL="sqlite:$work/kw.db" SCENES_DIR="$work/scenes" \
  CONTENT_DIR="$work/content" BOOTSTRAP_ADMIN_USERNAME=bench BOOTSTRAP_ADMIN_PASSWORD=bench-password \
  KOMPASSWERFT_LOG=warn NO_COLOR=1 exec taskset -c "$server_cpus" "$root/build/release/kompasswerft" \
  >"$work/kw.log" 2>&1) &
kw_pid=$!
pids+=($kw_pid)
wait_port "$kw_port" 400

token() {
  curl -s -X POST -H 'content-type: application/json' -d '{"username":"bench","password":"bench-password"}' \
    "http://127.0.0.1:$kw_port/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])'
}

up_ratio=() up_kw=() up_ref=() rss=()
for run in 1 2 3; do
  tok=$(token)  # each session may upload ten times
  sync
  start=$(date +%s.%N)
  client tee "$work/copy.pck" < "$work/scene.pck" | client openssl dgst -sha256 >/dev/null
  ref=$(echo "$(date +%s.%N) - $start" | bc)
  rm -f "$work/copy.pck"
  sync
  idle=$(awk '/VmRSS/ {print $2}' "/proc/$kw_pid/status")
  echo 5 > "/proc/$kw_pid/clear_refs"  # restart the peak from here
  kw=$(client curl -s -o "$work/up.json" -w '%{time_total}' -H "authorization: Bearer $tok" \
    -F 'metadata={"slug":"bench","version":"1"};type=application/json' -F "scene=@$work/scene.pck" \
    "http://127.0.0.1:$kw_port/api/admin/career-worlds")
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$kw_pid/status")
  grep -q content_hash "$work/up.json" || { cat "$work/up.json"; exit 1; }
  up_kw+=("$kw") up_ref+=("$ref")
  up_ratio+=("$(echo "$kw / $ref" | bc -l)")
  rss+=("$(( (peak - idle) / 1024 ))")
  # A fresh store each run, so every upload writes and syncs its file.
  rm -f "$work"/scenes/*.pck
done
hash=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["content_hash"])' "$work/up.json")

# The package once more for the downloads, and nginx serving the same file.
tok=$(token)
client curl -s -o /dev/null -H "authorization: Bearer $tok" -F 'metadata={"slug":"bench","version":"1"}' \
  -F "scene=@$work/scene.pck" "http://127.0.0.1:$kw_port/api/admin/career-worlds"
mkdir -p "$work/nginx/logs" "$work/www"
ln -f "$work/scenes/$hash.pck" "$work/www/bench.pck"
nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes $half;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
daemon off;
$( [[ $(id -u) -eq 0 ]] && echo "user root;" )
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  types { application/octet-stream pck; }
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
CONF
taskset -c "$server_cpus" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port" 400

down_kw=() down_ng=() down_ratio=()
for run in 1 2 3; do
  kw=$(client curl -s -o /dev/null -w '%{speed_download}' -H "authorization: Bearer $tok" \
    "http://127.0.0.1:$kw_port/api/career-worlds/bench/download")
  ng=$(client curl -s -o /dev/null -w '%{speed_download}' "http://127.0.0.1:$nginx_port/bench.pck")
  down_kw+=("$(echo "$kw / 1048576" | bc -l)") down_ng+=("$(echo "$ng / 1048576" | bc -l)")
  down_ratio+=("$(echo "$kw / $ng" | bc -l)")
done

printf 'upload of %s MiB: %.2f s (spread %s), tee|openssl %.2f s (spread %s), ratio %.2f (spread %s)\n' "$size_mib" \
  "$(printf '%s\n' "${up_kw[@]}" | median)" "$(printf '%s\n' "${up_kw[@]}" | spread)" \
  "$(printf '%s\n' "${up_ref[@]}" | median)" "$(printf '%s\n' "${up_ref[@]}" | spread)" \
  "$(printf '%s\n' "${up_ratio[@]}" | median)" "$(printf '%s\n' "${up_ratio[@]}" | spread)"
printf 'peak RSS above idle during the upload: %s MiB (spread %s)\n' \
  "$(printf '%s\n' "${rss[@]}" | median)" "$(printf '%s\n' "${rss[@]}" | spread)"
printf 'download: %.0f MiB/s (spread %s), nginx %.0f MiB/s (spread %s), ratio %.2f (spread %s)\n' \
  "$(printf '%s\n' "${down_kw[@]}" | median)" "$(printf '%s\n' "${down_kw[@]}" | spread)" \
  "$(printf '%s\n' "${down_ng[@]}" | median)" "$(printf '%s\n' "${down_ng[@]}" | spread)" \
  "$(printf '%s\n' "${down_ratio[@]}" | median)" "$(printf '%s\n' "${down_ratio[@]}" | spread)"
