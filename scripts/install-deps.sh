#!/usr/bin/env bash
# Installs the Debian packages that the build (and with "test", the tests)
# need, only when some are missing; apt-get update runs only then.
set -euo pipefail

build_pkgs=(
  g++ cmake ninja-build ccache pkg-config make
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libboost-system1.81-dev libboost-regex1.81-dev
  nlohmann-json3-dev libyaml-cpp-dev libargon2-dev libssl-dev libpq-dev libsqlite3-dev
  libcurl4-openssl-dev libfmt-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
)
test_pkgs=(postgresql-15 postgresql-client-15)

wanted=("${build_pkgs[@]}")
if [[ "${1:-}" == "test" ]]; then
  wanted+=("${test_pkgs[@]}")
fi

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
