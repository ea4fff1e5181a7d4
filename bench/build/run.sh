#!/usr/bin/env bash
# Cold builds pinned to a few CPUs, ccache off, each in a fresh build folder:
# the release binary (`make build`), the sanitizer test tree (`make test`
# without running the tests) and, when asked, the fuzz targets. Each tree is
# configured by the checkout's own Makefile rule. Prints one table row a
# tree: wall time, CPU time (user+sys of every compiler and linker) and the
# number of build steps.
#   bench/build/run.sh [CPUS] [TREES...]
#   CPUS   the CPU list for taskset, default 6,7; -j is their number
#   TREES  release test fuzz (default: release test)
# SRC=<checkout> builds another checkout (an older commit, say) the same way;
# KEEP=<dir> keeps each build tree there instead of removing it.
set -euo pipefail
source "$(dirname "$0")/../common.sh"

cpus="${1:-6,7}"
shift || true
trees=("$@")
((${#trees[@]})) || trees=(release test)
src="$(cd "${SRC:-$root}" && pwd)"
jobs=$(taskset -c "$cpus" nproc)

bench_start build
purposes=(test)
for t in "${trees[@]}"; do [[ "$t" == fuzz ]] && purposes+=(fuzz); done
"$root/scripts/install-deps.sh" "${purposes[@]}"
export CCACHE_DISABLE=1

# configure TREE DIR: the checkout's Makefile rule for build/TREE/build.ninja, aimed at DIR.
configure() {
  local cmd
  cmd=$(make -s -C "$src" -n -B "build/$1/build.ninja" | grep cmake)
  [[ -n "$cmd" ]] || { echo "no Makefile rule configures build/$1" >&2; exit 2; }
  # mold links in a child it does not wait for; --no-fork keeps that work in the CPU time.
  grep -q -- '-fuse-ld=mold' "$src/CMakeLists.txt" && cmd+=" '-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=mold -Wl,--no-fork'"
  (cd "$src" && eval "${cmd/-B build\/$1/-B $2}")
}
# targets_of TREE: what the Makefile builds there (make fuzz: the targets with a seed corpus).
targets_of() {
  case "$1" in
    release) echo kompasswerft ;;
    test) echo all ;;
    fuzz) for d in "$src"/fuzz/corpus/*/; do echo "fuzz_$(basename "$d")"; done ;;
  esac
}

rows=()
for t in "${trees[@]}"; do
  dir="${KEEP:+$KEEP/$t}"
  dir="${dir:-$work/$t}"
  rm -rf "$dir"
  configure "$t" "$dir" >/dev/null
  # time(1) counts the CPU time of every child ninja waited for.
  /usr/bin/time -f "%e %U %S" -o "$work/$t.time" \
    taskset -c "$cpus" cmake --build "$dir" -j "$jobs" --target $(targets_of "$t") >"$work/$t.log" || {
    tail -50 "$work/$t.log" >&2
    exit 1
  }
  read -r wall user sys <"$work/$t.time"
  steps=$(grep -c '^\[' "$work/$t.log" || true)
  rows+=("$(printf '| %-7s | %7.0f s | %7.0f s | %5d |' "$t" "$wall" "$(echo "$user + $sys" | bc)" "$steps")")
  echo "${rows[-1]}" >&2
done

echo "cold build on CPUs $cpus (-j $jobs), ccache off, $(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo "$src")"
echo "| tree    |      wall | CPU (u+s) | steps |"
echo "|---------|-----------|-----------|-------|"
printf '%s\n' "${rows[@]}"
