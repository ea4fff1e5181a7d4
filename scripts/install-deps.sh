#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, only when some are missing;
# apt-get update runs only then.
#   scripts/install-deps.sh [PURPOSE...]
#   (none)  the release binary: compiler, build tools, the libraries it links
#   test    and the tests: GoogleTest, GoogleMock, PostgreSQL 15
#   bench   and the benchmarks (built over the test helpers): Google Benchmark
#   fuzz    and the libFuzzer targets: clang 14 with its sanitizer runtimes
set -euo pipefail

# mold links the sanitizer test executables in a fraction of ld's time.
build_pkgs=(
  g++ cmake ninja-build ccache pkg-config make mold
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libboost-system1.81-dev libboost-regex1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libargon2-dev libssl-dev libpq-dev libsqlite3-dev
  libcurl4-openssl-dev libfmt-dev libicu-dev
)
test_pkgs=(libgtest-dev libgmock-dev postgresql-15 postgresql-client-15)
bench_pkgs=("${test_pkgs[@]}" libbenchmark-dev)
fuzz_pkgs=(clang-14 libclang-rt-14-dev)

wanted=("${build_pkgs[@]}")
for purpose in "$@"; do
  case "$purpose" in
    test) wanted+=("${test_pkgs[@]}") ;;
    bench) wanted+=("${bench_pkgs[@]}") ;;
    fuzz) wanted+=("${fuzz_pkgs[@]}") ;;
    *) echo "install-deps.sh: unknown purpose '$purpose' (test, bench, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
