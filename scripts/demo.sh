#!/usr/bin/env bash
# Builds just what the demo needs (the job runner `wrapper` and the slot emulator `nuvix-slot`,
# no tests or benchmarks), installing the few packages that takes, then runs the example job
# examples/hello in an emulated slot and says where that slot is.
#
#   scripts/demo.sh [nuvix-slot run options]      e.g. --at 2:suspend --at 4:resume
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build-demo"

packages=(cmake g++ make pkg-config libzip-dev nlohmann-json3-dev libcli11-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing the packages the build needs: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

echo "== configuring in $build (wrapper and nuvix-slot only)"
# Unoptimised and without debug information: the demo job waits far more than it computes, and
# this builds in half the time.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
      -DNUVIX_TESTS=OFF -DNUVIX_BENCH=OFF >/dev/null
echo "== building wrapper and nuvix-slot with $(nproc) jobs"
if ! cmake --build "$build" -j "$(nproc)" --target wrapper nuvix-slot >"$build/demo-build.log" 2>&1; then
  tail -40 "$build/demo-build.log"
  echo "== the build failed; the whole log is $build/demo-build.log" >&2
  exit 1
fi
echo "== built in ${SECONDS}s: $build/bin/wrapper and $build/bin/nuvix-slot"

work="$(mktemp -d "${TMPDIR:-/tmp}/nuvix-demo-XXXXXX")"
echo "== checking examples/hello: $build/bin/nuvix-slot check examples/hello"
"$build/bin/nuvix-slot" check examples/hello || true
echo "== running it: $build/bin/nuvix-slot run examples/hello --dir $work/run $*"
echo "   (two tasks of a few seconds each; keys s r q a k on a terminal, Ctrl-C to stop)"
status=0
"$build/bin/nuvix-slot" run examples/hello --dir "$work/run" "$@" || status=$?
echo
echo "== the slot it ran in: $work/run/slot"
echo "   its real files: $work/run/project; look around, then: rm -rf $work"
exit "$status"
