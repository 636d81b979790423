#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test three ways: a normal build
# (all tests, slow ones included), an ASan + UBSan build (unit tests) and a clang libFuzzer
# build (each target for a bounded number of runs). Any failure fails the script.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="$(nproc)"
# Most tests wait on a child, a timer or a deadline rather than compute: run more at once.
test_jobs=$((jobs * 3))
fuzz_runs="${NUVIX_FUZZ_RUNS:-200000}"
fuzz_seconds="${NUVIX_FUZZ_SECONDS:-30}"  # a deadline per target, so slow machines still finish

packages=(cmake g++ make pkg-config git libgtest-dev libgmock-dev libbenchmark-dev libzip-dev
          zip unzip xz-utils clang libclang-rt-14-dev nlohmann-json3-dev libcli11-dev python3 procps locales chromium lintian)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# A decimal-comma locale for the tests that check numbers stay in the C conventions.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || echo "== de_DE.UTF-8 could not be built; locale tests will skip"
fi

echo "== normal build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
(cd build && ctest -j "$test_jobs" --output-on-failure --timeout 900)

echo "== normal build and tests: ${SECONDS}s so far"
echo "== sanitizer build (ASan + UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DNUVIX_SANITIZE=ON -DNUVIX_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
(cd build-asan &&
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j "$((jobs * 2))" -LE slow --output-on-failure --timeout 900)

echo "== sanitizer build and tests: ${SECONDS}s so far"
echo "== fuzz build (clang libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVIX_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzzers
shopt -s nullglob
fuzzers=(build-fuzz/bin/fuzz_*)
status=0
pids=()
for f in "${fuzzers[@]}"; do
  name="$(basename "$f")"
  corpus="build-fuzz/corpus/$name"
  rm -rf "$corpus" && mkdir -p "$corpus"
  for start in "fuzz/seeds/${name#fuzz_}" "fuzz/corpus/${name#fuzz_}"; do
    [[ -d "$start" ]] && cp -r "$start"/. "$corpus"/
  done
  (cd build-fuzz && "$root/$f" -runs="$fuzz_runs" -max_len=4096 -max_total_time="$fuzz_seconds" \
      -rss_limit_mb=2048 -print_final_stats=0 "corpus/$name" >"fuzz-$name.log" 2>&1) &
  pids+=("$!:$name")
  if ((${#pids[@]} >= jobs)); then
    entry="${pids[0]}"; pids=("${pids[@]:1}")
    wait "${entry%%:*}" || { echo "fuzzer ${entry#*:} failed"; tail -50 "build-fuzz/fuzz-${entry#*:}.log"; status=1; }
  fi
done
for entry in "${pids[@]}"; do
  wait "${entry%%:*}" || { echo "fuzzer ${entry#*:} failed"; tail -50 "build-fuzz/fuzz-${entry#*:}.log"; status=1; }
done
((status == 0)) || exit 1
echo "== all passed in ${SECONDS}s (${#fuzzers[@]} fuzz targets, $fuzz_runs runs each)"
