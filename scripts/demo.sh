#!/usr/bin/env bash
# Builds the project (installing what it needs) and runs an example job in an emulated slot.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libzip-dev
          zip unzip nlohmann-json3-dev libcli11-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
if [[ -x build/bin/nuvix-slot && -d examples/hello ]]; then
  exec build/bin/nuvix-slot run examples/hello "$@"
fi
echo "usage: build/bin/wrapper [--nthreads N] [--device N] [--trickle SECONDS]"
echo "(run it in a slot directory holding job.xml)"
