#!/usr/bin/env bash
# Builds every libFuzzer target in <build dir> and runs each for <seconds>,
# starting from its seed corpus under fuzz/corpus/<target>. New inputs go to
# <build dir>/corpus, never into the repository; a crash leaves its input in
# <build dir>/crashes and fails the run (turn it into a regression test).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-15}
jobs=${3:-$(nproc)}

targets=()
for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/crashes"
# fuzz_one TARGET: one target's run; its summary (or the log's tail on a
# failure) goes to $build/TARGET.result, its exit status to $build/TARGET.rc.
fuzz_one() {
  local t=$1 rc=0
  mkdir -p "$build/corpus/$t"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$build/crashes/$t-" \
    "$build/corpus/$t" "fuzz/corpus/$t" >"$build/$t.log" 2>&1 || rc=$?
  if ((rc)); then
    tail -n 60 "$build/$t.log" >"$build/$t.result"
  else
    { grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$t.log" | tr '\n' ' ' || true; echo; } >"$build/$t.result"
  fi
  echo "$rc" >"$build/$t.rc"
}

# Each target is one single-threaded process: up to <jobs> of them run at once.
echo "${#targets[@]} targets, ${seconds}s each, $jobs at a time"
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  rm -f "$build/$t.rc"
  fuzz_one "$t" &
done
wait
failed=()
for t in "${targets[@]}"; do
  echo "fuzz_$t: ${seconds}s"
  cat "$build/$t.result"
  [[ "$(cat "$build/$t.rc" 2>/dev/null)" == 0 ]] || failed+=("$t")
done
if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
