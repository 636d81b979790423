#!/usr/bin/env bash
# Runs the whole test suite several times in a row while every core is kept busy, the way a
# loaded developer machine or CI runner treats it: one CPU burner per core, and ctest at three
# times the cores. Not part of CI (it takes the machine for as long as it runs).
#
#   scripts/load_test.sh [BUILD_DIR [ROUNDS]]      defaults: build, 5
#
# The build directory must be built already. A failing round fails the script at once (with
# NUVIX_KEEP_GOING=1 every round runs and the failed ones are counted); the burners are
# stopped however it ends.
#
# Started in the background, give it a session of its own (`setsid scripts/load_test.sh ...`):
# when the process that started it exits, its process group is orphaned, and if a test has a
# job suspended at that moment the kernel hangs up (SIGHUP) every stopped process in the group.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
rounds="${2:-5}"
cores="$(nproc)"
test_jobs=$((3 * cores))

if [[ ! -f "$build/CTestTestfile.cmake" ]]; then
  echo "load_test: $build is not a configured build directory (build it first)" >&2
  exit 2
fi

burners=()
stop_burners() {
  for pid in "${burners[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${burners[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_burners EXIT

echo "== starting $cores CPU burners"
for ((i = 0; i < cores; i++)); do
  (while :; do :; done) &
  burners+=("$!")
done

failed=0
for ((round = 1; round <= rounds; round++)); do
  echo "== round $round of $rounds: ctest -j $test_jobs beside $cores burners"
  start=$SECONDS
  if ! (cd "$build" && ctest -j "$test_jobs" --output-on-failure --timeout 900); then
    echo "== round $round failed after $((SECONDS - start))s" >&2
    [[ "${NUVIX_KEEP_GOING:-0}" == 1 ]] || exit 1
    failed=$((failed + 1))
    continue
  fi
  echo "== round $round passed in $((SECONDS - start))s"
done
if ((failed)); then
  echo "== $failed of $rounds rounds failed" >&2
  exit 1
fi
echo "== all $rounds rounds passed in ${SECONDS}s"
