#!/usr/bin/env bash
# Instructions per request of two server binaries (say, the release built at
# -O3 and at -O2), counted by callgrind, so the figure does not depend on
# what else the machine is doing (this machine has no hardware counters).
#
#   bench/build/instructions.sh SERVER_A SERVER_B [requests=2000] [room-messages=40]
#
# The CPUs are the script's own affinity mask: the server under valgrind
# (one event loop) on the first, the clients on the second. One SQLite file
# is seeded by SERVER_A with the bundled content (content/), an admin, a
# teacher and her group with 30 codes; each binary then serves a copy of it.
# Per route the counters are zeroed, the requests sent one at a time over
# one keep-alive connection (bench/build/requests.py), and the counts
# dumped: every thread of the server, the blocking pools included, over
# exactly those requests. The room: the teacher and eight pupils in one
# room, each sends room-messages position updates, each update reaches all
# nine; the figure is per update sent. Installs valgrind when missing.
set -euo pipefail
source "$(dirname "$0")/../common.sh"

(($# >= 2)) || { sed -n '2,17p' "$0" >&2; exit 2; }
server_a="$(realpath "$1")"
server_b="$(realpath "$2")"
count="${3:-2000}"
messages="${4:-40}"
bench_start instructions
bench_need valgrind valgrind curl curl
bench_cpus
server_cpu=${cpus[0]}
client_cpu=${cpus[-1]}
client=(taskset -c "$client_cpu" python3 "$root/bench/build/requests.py")

mkdir -p "$work/web"
head -c 768 /dev/zero | base64 -w 0 > "$work/web/app.js"   # 1024 bytes
echo '<!doctype html><title>bench</title>' > "$work/web/index.html"

kw_env=(SCENES_DIR="$work/scenes" WEB_DIR="$work/web" CONTENT_DIR="$root/content" PROGRESS_HMAC_SECRET=bench
  BOOTSTRAP_ADMIN_USERNAME=Chefin BOOTSTRAP_ADMIN_PASSWORD=geheim123 KOMPASSWERFT_LOG=warn NO_COLOR=1)
# serve DB COMMAND...: COMMAND (the server, or valgrind and the server) on that file; sets kw_pid and kw_url.
serve() {
  kw_port=$(free_port)
  kw_url="http://127.0.0.1:$kw_port"
  env -C "$work" "${kw_env[@]}" BIND_ADDR="127.0.0.1:$kw_port" DATABASE_URL="sqlite:$1" \
    taskset -c "$server_cpu" "${@:2}" >>"$work/kw.log" 2>&1 &
  kw_pid=$!
  pids+=("$kw_pid")
  wait_port "$kw_port" 6000
}
end_kw() { kill "$kw_pid"; wait "$kw_pid" || true; }

json_field() { python3 -c 'import json, sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
post() { curl -sf -X POST -H 'content-type: application/json' "${@:3}" -d "$2" "$kw_url$1"; }
login() { post /api/auth/login "{\"username\":\"$1\",\"password\":\"geheim123\"}" | json_field token; }

# The seeded file both binaries start from.
kw_env+=(RUN_SEED=1)
serve "$work/seeded.db" "$server_a"
unset "kw_env[-1]"
admin=$(login Chefin)
post /api/admin/users '{"username":"Lehrerin","password":"geheim123","role":"teacher"}' \
  -H "authorization: Bearer $admin" >/dev/null
teacher=$(login Lehrerin)
group=$(post /api/groups '{"name":"Klasse 7b"}' -H "authorization: Bearer $teacher" | json_field id)
post "/api/groups/$group/invite-codes/batch" '{"count":30}' -H "authorization: Bearer $teacher" >/dev/null
end_kw

routes=(file health professions halls groups invite_codes)
route() {
  case "$1" in
    file) echo "/app/app.js" ;;
    health) echo "/api/health" ;;
    professions) echo "/api/professions" ;;
    halls) echo "/api/halls" ;;
    groups) echo "/api/groups $teacher" ;;
    invite_codes) echo "/api/groups/$group/invite-codes $teacher" ;;
  esac
}

# zero: the counters of every thread back to nought.
zero() { callgrind_control -z "$kw_pid" >/dev/null 2>&1; }
# counted NAME: the instructions since the last zero (a dump of the counters,
# read; kept as \$DUMPS/NAME.out when DUMPS names a folder).
counted() {
  shopt -s nullglob
  local dumps=("$work"/cg.*) now
  callgrind_control -d "$kw_pid" >/dev/null 2>&1
  for _ in $(seq 1 600); do
    now=("$work"/cg.*)
    ((${#now[@]} > ${#dumps[@]})) && break
    sleep 0.1
  done
  local dump
  dump=$(ls -t "$work"/cg.* | head -1)
  [[ -n "${DUMPS:-}" ]] && cp "$dump" "$DUMPS/$1.out"
  awk '/^(totals|summary):/ { print $2; exit }' "$dump"
}

for which in a b; do
  server_var="server_$which"
  cp "$work/seeded.db" "$work/$which.db"
  rm -f "$work"/cg.*
  serve "$work/$which.db" valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" --dump-instr=no "${!server_var}"
  teacher=$(login Lehrerin)
  class_code=$(curl -sf -H "authorization: Bearer $teacher" "$kw_url/api/groups" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)[0]["class_code"])')
  echo "$teacher" >"$work/tokens"
  for i in 1 2 3 4 5 6 7 8; do
    post /api/auth/redeem "{\"code\":\"$class_code\",\"nickname\":\"Kind$i\",\"avatar_id\":\"c\"}" | json_field token \
      >>"$work/tokens"
  done
  for name in "${routes[@]}"; do
    read -r path token <<<"$(route "$name")"
    "${client[@]}" http "$kw_port" "$path" 50 "$token"   # warm caches and kept answers first
    zero
    "${client[@]}" http "$kw_port" "$path" "$count" "$token"
    n=$(counted "$which-$name")
    printf '%s\t%s\t%s\n' "$which" "$name" "$(( n / count ))" >>"$work/results"
  done
  # The room: the players enter, then the counters are zeroed and the updates flow.
  coproc room { "${client[@]}" room "$kw_port" "$group" "$work/tokens" "$messages"; }
  read -r ready <&"${room[0]}"
  [[ "$ready" == ready ]] || { echo "room: $ready" >&2; exit 1; }
  room_pid=$room_PID
  zero
  echo go >&"${room[1]}"
  wait "$room_pid"
  n=$(counted "$which-room")
  printf '%s\t%s\t%s\n' "$which" room "$(( n / (messages * 9) ))" >>"$work/results"
  end_kw
done

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), callgrind, server on CPU $server_cpu, $count requests a route"
echo "A: $server_a"
echo "B: $server_b"
echo "| route | A, instructions a request | B | B / A |"
echo "|---|---|---|---|"
awk -F'\t' '{ v[$1, $2] = $3; if (!seen[$2]++) order[++n] = $2 }
  END { for (i = 1; i <= n; i++) { r = order[i]
          printf "| %s | %d | %d | %.3f |\n", (r == "room" ? "room, a position update to 9" : r), v["a", r], v["b", r], v["b", r] / v["a", r] } }' \
  "$work/results"
