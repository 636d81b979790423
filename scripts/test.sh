#!/usr/bin/env bash
# Installs what the build needs, then builds and runs every test three ways: a normal build
# (all tests, slow ones included), an ASan + UBSan build (unit tests) and a clang libFuzzer
# build (each target for a bounded number of runs). Every phase runs whatever an earlier one
# did; each ends with one summary line, and the script fails if any phase failed.
#
#   NUVIX_JOBS          builds and fuzz targets at once (default: the cores); ctest runs three
#                       times as many tests at once, twice as many under the sanitizers
#   NUVIX_FUZZ_RUNS     runs per fuzz target (default 200000)
#   NUVIX_FUZZ_SECONDS  time limit per fuzz target (default 30)
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root" || exit 2
jobs="${NUVIX_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: NUVIX_JOBS must be a positive whole number, not \"$jobs\"" >&2
  exit 2
fi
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
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
    echo "test.sh: could not install ${missing[*]} (run as root on Debian 12, or install them yourself)" >&2
    exit 2
  fi
fi

# A decimal-comma locale for the tests that check numbers stay in the C conventions.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 2>/dev/null || echo "== de_DE.UTF-8 could not be built; locale tests will skip"
fi

# What a failed ctest run in dir leaves for the summary: the failed tests by name.
ctest_failure() {
  local list="$1/Testing/Temporary/LastTestsFailed.log"
  if [[ -s "$list" ]]; then
    echo "failed tests: $(cut -d: -f2- "$list" | paste -sd' ' -); each one's output is above, all in $1/Testing/Temporary/LastTest.log"
  else
    echo "ctest failed (its messages are above)"
  fi
}

# Each phase sets `detail` to what its summary line says beyond passed or failed.
detail=""

normal_phase() {
  detail=""
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || { detail="configure failed"; return 1; }
  cmake --build build -j "$jobs" || { detail="build failed (the compiler's messages are above)"; return 1; }
  rm -f build/Testing/Temporary/LastTestsFailed.log
  if ! (cd build && ctest -j "$test_jobs" --output-on-failure --no-tests=error --timeout 900); then
    detail="$(ctest_failure build)"
    return 1
  fi
}

sanitizer_phase() {
  detail=""
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DNUVIX_SANITIZE=ON -DNUVIX_BENCH=OFF >/dev/null ||
    { detail="configure failed"; return 1; }
  cmake --build build-asan -j "$jobs" || { detail="build failed (the compiler's messages are above)"; return 1; }
  rm -f build-asan/Testing/Temporary/LastTestsFailed.log
  if ! (cd build-asan &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest -j "$((jobs * 2))" -LE slow --output-on-failure --no-tests=error --timeout 900); then
    detail="$(ctest_failure build-asan)"
    return 1
  fi
}

fuzz_phase() {
  detail=""
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVIX_FUZZ=ON >/dev/null ||
    { detail="configure failed"; return 1; }
  cmake --build build-fuzz -j "$jobs" --target fuzzers || { detail="build failed (the compiler's messages are above)"; return 1; }
  shopt -s nullglob
  local fuzzers=(build-fuzz/bin/fuzz_*)
  shopt -u nullglob
  if ((${#fuzzers[@]} == 0)); then
    detail="the build made no fuzz target"
    return 1
  fi
  local failed=() pids=() f name corpus start entry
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
      wait "${entry%%:*}" || failed+=("${entry#*:}")
    fi
  done
  for entry in "${pids[@]}"; do
    wait "${entry%%:*}" || failed+=("${entry#*:}")
  done
  for name in "${failed[@]}"; do
    echo "== fuzz target $name failed; the end of build-fuzz/fuzz-$name.log:"
    tail -50 "build-fuzz/fuzz-$name.log"
  done
  if ((${#failed[@]})); then
    detail="${#failed[@]} of ${#fuzzers[@]} targets failed: ${failed[*]} (logs: build-fuzz/fuzz-NAME.log)"
    return 1
  fi
  detail="${#fuzzers[@]} targets, up to $fuzz_runs runs or ${fuzz_seconds}s each"
}

summaries=()
status=0
run_phase() {
  local title="$1" fn="$2" begin=$SECONDS line
  echo "== $title"
  if "$fn"; then
    line="== $title: passed in $((SECONDS - begin))s${detail:+ ($detail)}"
  else
    line="== $title: FAILED after $((SECONDS - begin))s${detail:+: $detail}"
    status=1
  fi
  echo "$line"
  summaries+=("$line")
}

run_phase "normal build and tests" normal_phase
run_phase "sanitizer build and tests (ASan + UBSan)" sanitizer_phase
run_phase "fuzzing (clang libFuzzer)" fuzz_phase

echo
echo "== summary (NUVIX_JOBS=$jobs)"
printf '%s\n' "${summaries[@]}"
if ((status)); then
  echo "== some phases failed (${SECONDS}s in all)"
else
  echo "== all passed in ${SECONDS}s"
fi
exit "$status"
