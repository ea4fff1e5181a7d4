# Shared set-up of the benchmark scripts (sourced): the repository root, a
# scratch folder removed on exit with every process the script started, the
# Debian packages a yardstick needs, the benchmark build, the CPUs to pin to,
# and port helpers.

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
pids=()

# bench_start NAME: the scratch folder $work, removed with the started processes on exit.
bench_start() {
  work="$(mktemp -d "/tmp/kw-bench-$1.XXXXXX")"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# bench_need CHECK PACKAGE ...: installs each package whose check (a path or a command) is missing.
bench_need() {
  local need=()
  while (($#)); do
    { [[ -x "$1" ]] || command -v "$1" >/dev/null; } || need+=("$2")
    shift 2
  done
  ((${#need[@]})) || return 0
  local sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
}

# bench_build_tools TARGET...: the server and benchmark targets, built in the
# Release tree of `make bench` ($root/build/bench), whose tests' helpers some
# of them use; every script measures the server built there.
bench_build_tools() {
  "$root/scripts/install-deps.sh" bench
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKW_TESTS=ON -DKW_BENCH=ON >/dev/null
  cmake --build "$root/build/bench" --target "$@" -j "${JOBS:-$(nproc)}" >/dev/null
}


# bench_cpus: the array $cpus of the CPUs the script may use, its own affinity
# mask (so `taskset -c 0-5 bench/...` measures on those six), and $half, the
# size of its first half; "0,1,2" lists of them come from cpu_list.
bench_cpus() {
  read -r -a cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
  ((${#cpus[@]} >= 2)) || { echo "needs at least two CPUs" >&2; exit 1; }
  half=$(( ${#cpus[@]} / 2 ))
}
cpu_list() { local IFS=,; echo "$*"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_port PORT [TRIES]: waits 50 ms a try until something listens.
wait_port() {
  for _ in $(seq 1 "${2:-200}"); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# bench_nginx_conf DIR WORKERS CONNECTIONS: writes DIR/nginx.conf for a
# yardstick nginx in the foreground with its pid and log in DIR; the lines
# of its http block beyond the common ones come on standard input.
bench_nginx_conf() {
  local dir=$1 workers=$2 connections=$3
  mkdir -p "$dir/logs"
  {
    cat <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
daemon off;
$( [[ $(id -u) -eq 0 ]] && echo "user root;" )
events { worker_connections $connections; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
CONF
    cat
    echo "}"
  } > "$dir/nginx.conf"
}
