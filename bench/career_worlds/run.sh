#!/usr/bin/env bash
# Career-world package benchmark (never run by the tests).
#
#   bench/career_worlds/run.sh [size-MiB=512]
#
# The CPUs are the script's own affinity mask (`taskset -c 0-5 bench/...`
# measures on six). On loopback, the release server pinned to the first half of
# them (one event loop per CPU) and the clients (curl, tee, openssl) to the
# second half:
#   1. the upload of a package as a multipart form, wall time against
#      `tee FILE | openssl dgst -sha256` of the same bytes in the same run
#      (and, for scale, `openssl dgst -sha256 FILE` alone);
#   2. the server's peak RSS during the upload, above its RSS just before;
#   3. the download of the package (chunked, 4 KiB pieces, read by
#      `curl --raw`) against nginx-light (as many workers as the server has
#      loops, `access_log off`, `sendfile on`) serving the same file, and the
#      rate curl reaches when it decodes the chunks itself.
# Each figure is the median of three runs, with the spread (min-max). The
# stored hash and the downloaded bytes are checked, so a failure never passes
# for a fast run. Installs nginx-light from Debian when it is missing.
set -euo pipefail

size_mib="${1:-512}"
source "$(dirname "$0")/../common.sh"
bench_start cw

bench_need /usr/sbin/nginx nginx-light curl curl openssl openssl
bench_build_tools kompasswerft
server="$root/build/bench/kompasswerft"

bench_cpus
server_cpus=$(cpu_list "${cpus[@]:0:half}")
client_cpus=$(cpu_list "${cpus[@]:half}")
client() { taskset -c "$client_cpus" "$@"; }

calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
# figure UNIT DIGITS VALUE...: "median UNIT (min-max)".
figure() {
  local unit="$1" digits="$2"
  shift 2
  printf '%s\n' "$@" | sort -g | awk -v u="$unit" -v d="$digits" '{a[NR]=$1}
    END { f = "%." d "f"; printf f u " (" f "-" f ")", a[int((NR+1)/2)], a[1], a[NR] }'
}
# cpu_secs PID: user and system time of the process so far.
cpu_secs() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }

head -c $((size_mib << 20)) /dev/urandom > "$work/scene.pck"
size=$(stat -c %s "$work/scene.pck")

kw_port=$(free_port)
# env and taskset exec the server: $! is its pid, whose memory and CPU are read.
env -C "$work" BIND_ADDR="127.0.0.1:$kw_port" DATABASE_URL="sqlite:$work/kw.db" SCENES_DIR="$work/scenes" \
  BOOTSTRAP_ADMIN_USERNAME=bench BOOTSTRAP_ADMIN_PASSWORD=bench-password-1 \
  KOMPASSWERFT_LOG=warn NO_COLOR=1 taskset -c "$server_cpus" "$server" \
  >"$work/kw.log" 2>&1 &
kw_pid=$!
pids+=("$kw_pid")
wait_port "$kw_port" 400
[[ "$(readlink "/proc/$kw_pid/exe")" == "$server" ]] || { echo "pid $kw_pid is not the server" >&2; exit 1; }

tok=$(curl -s -X POST -H 'content-type: application/json' -d '{"username":"bench","password":"bench-password-1"}' \
  "http://127.0.0.1:$kw_port/api/auth/login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')

upload() {  # SLUG: prints curl's total time; the answer goes to $work/up.json
  client curl -s -o "$work/up.json" -w '%{http_code} %{time_total}\n' -H "authorization: Bearer $tok" \
    -F "metadata={\"slug\":\"$1\",\"version\":\"1\"};type=application/json" -F "scene=@$work/scene.pck" \
    "http://127.0.0.1:$kw_port/api/admin/career-worlds"
}

up_ratio=() up_kw=() up_ref=() rss=() up_cpu=() hash_only=()
for run in 1 2 3; do
  sync
  start=$(date +%s.%N)
  sum=$(client tee "$work/copy.pck" < "$work/scene.pck" | client openssl dgst -sha256)
  ref=$(calc "$(date +%s.%N) - $start")
  rm -f "$work/copy.pck"
  want=${sum##* }
  start=$(date +%s.%N)
  client openssl dgst -sha256 "$work/scene.pck" >/dev/null
  hash_only+=("$(calc "$(date +%s.%N) - $start")")
  sync
  idle=$(awk '/VmRSS/ {print $2}' "/proc/$kw_pid/status")
  echo 5 > "/proc/$kw_pid/clear_refs"  # the peak counts from here
  cpu0=$(cpu_secs "$kw_pid")
  read -r code kw < <(upload "bench-$run")
  cpu1=$(cpu_secs "$kw_pid")
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$kw_pid/status")
  got=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1])).get("content_hash",""))' "$work/up.json" 2>/dev/null || true)
  [[ "$code" == 200 && "$got" == "$want" ]] || { echo "upload answered $code: $(cat "$work/up.json")" >&2; exit 1; }
  up_kw+=("$kw") up_ref+=("$ref") up_ratio+=("$(calc "$kw / $ref")")
  up_cpu+=("$(calc "$cpu1 - $cpu0")")
  rss+=("$(calc "($peak - $idle) / 1024")")
  echo "upload run $run: ${kw}s, tee|openssl ${ref}s, peak RSS +$(( (peak - idle) / 1024 )) MiB"
  # A fresh store each run, so every upload writes and syncs its file.
  if ((run < 3)); then rm -f "$work/scenes/$want.pck"; fi
done
hash=$want

# nginx serves the stored file itself.
mkdir -p "$work/www"
ln -f "$work/scenes/$hash.pck" "$work/www/bench.pck"
nginx_port=$(free_port)
bench_nginx_conf "$work/nginx" "$half" 1024 <<CONF
  types { application/octet-stream pck; }
  server { listen 127.0.0.1:$nginx_port; root $work/www; }
CONF
taskset -c "$server_cpus" /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port" 400

kw_url="http://127.0.0.1:$kw_port/api/career-worlds/bench-3/download"
ng_url="http://127.0.0.1:$nginx_port/bench.pck"
# Once, unmeasured: both answer the stored bytes.
for url in "$kw_url" "$ng_url"; do
  got=$(client curl -s -H "authorization: Bearer $tok" "$url" | openssl dgst -sha256)
  [[ "${got##* }" == "$hash" ]] || { echo "$url answered other bytes" >&2; exit 1; }
done

# Our download is framed in chunks of 4096 bytes. Decoding 131,072 chunks
# costs curl more CPU than the server spends sending them, so the server's
# rate is read with `curl --raw` (which still finds the chunks, and counts
# their bytes, but leaves them as they came); the rate curl reaches while
# decoding is reported beside it.
down_kw=() down_decoded=() down_ng=() down_ratio=()
fetch() {  # URL [CURL-OPTION]: MiB/s; anything but the whole file is a failure
  local code bytes speed
  read -r code bytes speed < <(client curl -s ${2:-} -o /dev/null -w '%{http_code} %{size_download} %{speed_download}\n' \
    -H "authorization: Bearer $tok" "$1")
  [[ "$code" == 200 && "$bytes" == "$size" ]] || { echo "$1 answered $code with $bytes bytes" >&2; exit 1; }
  calc "$speed / 1048576"
}
for run in 1 2 3; do
  kw=$(fetch "$kw_url" --raw)
  ng=$(fetch "$ng_url")
  down_kw+=("$kw") down_ng+=("$ng") down_ratio+=("$(calc "$kw / $ng")")
  down_decoded+=("$(fetch "$kw_url")")
done

echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc --all) CPUs ($(lscpu | sed -n 's/^Model name: *//p'));" \
  "server and nginx (${half} loops/workers) on CPUs $server_cpus, clients on CPUs $client_cpus; median of 3 (min-max)"
echo "upload of $size_mib MiB:    $(figure ' s' 2 "${up_kw[@]}"), server CPU $(figure ' s' 2 "${up_cpu[@]}")"
echo "tee FILE | openssl dgst:  $(figure ' s' 2 "${up_ref[@]}")"
echo "upload / tee|openssl:     $(figure '' 2 "${up_ratio[@]}")"
echo "openssl dgst alone:       $(figure ' s' 2 "${hash_only[@]}")"
echo "peak RSS above idle:      $(figure ' MiB' 1 "${rss[@]}")"
echo "download (curl --raw):    $(figure ' MiB/s' 0 "${down_kw[@]}")"
echo "nginx download:           $(figure ' MiB/s' 0 "${down_ng[@]}")"
echo "download / nginx:         $(figure '' 2 "${down_ratio[@]}")"
echo "download decoded by curl: $(figure ' MiB/s' 0 "${down_decoded[@]}")"
