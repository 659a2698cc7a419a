#!/bin/sh
# Builds Vocora and runs every test: once in the build a packager makes
# (Release, -O3), once under AddressSanitizer and UndefinedBehaviorSanitizer,
# and the component and device tests under ThreadSanitizer; then runs the fuzz
# targets for a bounded time shared among them. Installs what is missing
# first. Prints each stage's time. A skipped test fails the run: a check that
# did not run has not passed.
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

started=$(date +%s)
stage_start=$started
stage() {
  now=$(date +%s)
  [ -z "${stage_name:-}" ] || echo "== stage '$stage_name' took $((now - stage_start)) s"
  stage_name=$1
  stage_start=$now
  echo "== stage '$stage_name'"
}

# ctest with the given arguments; fails on a failed test and on a skipped one.
run_ctest() {
  log=$(mktemp)
  { ctest "$@" --output-on-failure 2>&1; echo $? >"$log.status"; } | tee "$log"
  status=$(cat "$log.status")
  if grep -q '(Skipped)$' "$log"; then
    echo "== skipped tests (each must run here):"
    grep '(Skipped)$' "$log"
    status=1
  fi
  rm -f "$log" "$log.status"
  return "$status"
}

stage packages
scripts/deps.sh test

stage build
# What a packager builds (-O3), with the tests and benchmarks, clean of warnings.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOCORA_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

stage tests
run_ctest --test-dir build -j "$jobs"

stage packaging
# Install rules, menu entry, metadata and the Debian package.
packaging/check.sh build

stage bench
# A short whole-call benchmark, to see that it still runs (figures are for people).
bench/call --seconds 10 --runs 1 --exe build/app/vocora

stage sanitizers
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOCORA_SANITIZE=ON -DVOCORA_BENCH=OFF \
  -DVOCORA_WERROR=ON >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest --test-dir build-asan -j "$jobs" -LE slow

stage threads
# The hand-off between device threads and the application's thread, under
# ThreadSanitizer (the end-to-end tests run elsewhere).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCORA_TSAN=ON -DVOCORA_BENCH=OFF \
  -DVOCORA_WERROR=ON >/dev/null
cmake --build build-tsan -j "$jobs"
# Not the look at 200 %: its large window pictures go through Qt's own worker
# threads, whose locking inside Qt the detector cannot see; it has no threads
# of ours.
TSAN_OPTIONS="suppressions=$(pwd)/tests/tsan.supp halt_on_error=1" \
  run_ctest --test-dir build-tsan -j "$jobs" -LE slow -E '^window_look_200$'

stage fuzz
# The fuzz targets from their seeds, for one bounded time shared among them.
scripts/fuzz.sh "${VOCORA_FUZZ_SECONDS:-180}"

stage done
echo "== all stages: $(( $(date +%s) - started )) s"
