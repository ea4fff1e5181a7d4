#!/usr/bin/env bash
# Cold builds pinned to a few CPUs, ccache off, each in a fresh build folder:
# the release binary (`make build`), the sanitizer test tree (`make test`
# without running the tests) and, when asked, the fuzz targets, the test run
# and the whole of .ci/run. Each tree is configured by the checkout's own
# Makefile rule. Prints one table row a tree: wall time, CPU time (user+sys
# of every compiler, linker and test it waited for), the number of steps and
# the load average of the machine (1 minute) when the row started and ended.
#   bench/build/run.sh [CPUS] [TREES...]
#   CPUS   the CPU list for taskset, default 6,7; -j is their number
#   TREES  release test fuzz ctest ci (default: release test)
#          ctest: the tests of the test tree built before it (or in KEEP),
#                 run as `make test` runs them, then their ten slowest
#          ci:    .ci/run on a fresh clone of the checkout's HEAD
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
for t in "${trees[@]}"; do [[ "$t" == fuzz || "$t" == ci ]] && purposes+=(fuzz); done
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
load() { cut -d' ' -f1 /proc/loadavg; }
dir_of() { local d="${KEEP:+$KEEP/$1}"; echo "${d:-$work/$1}"; }

rows=()
slowest=""
for t in "${trees[@]}"; do
  load_start=$(load)
  log="$work/$t.log"
  case "$t" in
    release | test | fuzz)
      dir=$(dir_of "$t")
      rm -rf "$dir"
      configure "$t" "$dir" >/dev/null
      # time(1) counts the CPU time of every child ninja waited for.
      run=(cmake --build "$dir" -j "$jobs" --target $(targets_of "$t")) ;;
    ctest)
      dir=$(dir_of test)
      [[ -f "$dir/CTestTestfile.cmake" ]] || { echo "ctest: build the test tree first" >&2; exit 2; }
      run=("$src/scripts/with-postgres.sh" ctest --test-dir "$dir" --output-on-failure -j "$jobs") ;;
    ci)
      # The tests read the shared test data beside the checkout (../shared).
      rm -rf "$work/ci"
      mkdir -p "$work/ci"
      [[ -d "$src/../shared" ]] && ln -s "$(cd "$src/../shared" && pwd)" "$work/ci/shared"
      git clone -q "$src" "$work/ci/repo"
      run=(env CI=true bash "$work/ci/repo/.ci/run") ;;
    *) echo "unknown tree $t (release test fuzz ctest ci)" >&2; exit 2 ;;
  esac
  /usr/bin/time -f "%e %U %S" -o "$work/$t.time" taskset -c "$cpus" "${run[@]}" >"$log" 2>&1 || {
    tail -50 "$log" >&2
    exit 1
  }
  read -r wall user sys <"$work/$t.time"
  case "$t" in
    ctest) steps=$(grep -cE '^ *[0-9]+/[0-9]+ Test' "$log" || true)
           slowest=$(grep -E '^ *[0-9]+/[0-9]+ Test' "$log" | sed -E 's/.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec$/\2 \1/' |
                     sort -rn | awk 'NR <= 10') ;;
    ci) steps=- ;;
    *) steps=$(grep -c '^\[' "$log" || true) ;;
  esac
  rows+=("$(printf '| %-7s | %7.0f s | %7.0f s | %5s | %5s / %5s |' "$t" "$wall" "$(echo "$user + $sys" | bc)" "$steps" "$load_start" "$(load)")")
  echo "${rows[-1]}" >&2
done

echo "cold on CPUs $cpus (-j $jobs) of $(nproc --all), ccache off, $(date -u '+%Y-%m-%d %H:%M UTC'), $(git -C "$src" rev-parse --short HEAD 2>/dev/null || echo "$src")"
echo "| tree    |      wall | CPU (u+s) | steps | load start / end |"
echo "|---------|-----------|-----------|-------|------------------|"
printf '%s\n' "${rows[@]}"
if [[ -n "$slowest" ]]; then
  echo "the ten slowest tests (s):"
  echo "$slowest"
fi
