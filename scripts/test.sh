#!/bin/sh
# Builds Vocora and runs every test: once normally, once under AddressSanitizer
# and UndefinedBehaviorSanitizer, once as a packager's release build, and the
# component and device tests under ThreadSanitizer; then runs each fuzz target
# for a bounded time. Installs what is missing first. Prints each stage's time.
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

stage packages
scripts/deps.sh test

stage build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCORA_WERROR=ON >/dev/null
cmake --build build -j "$jobs"

stage tests
ctest --test-dir build -j "$jobs" --output-on-failure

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
  ctest --test-dir build-asan -j "$jobs" --output-on-failure -LE slow

stage release
# What a packager builds (-O3), with the tests, and clean of warnings.
cmake -S . -B build-release-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOCORA_BENCH=OFF -DVOCORA_WERROR=ON >/dev/null
cmake --build build-release-tests -j "$jobs"
ctest --test-dir build-release-tests -j "$jobs" --output-on-failure -LE slow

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
  ctest --test-dir build-tsan -j "$jobs" --output-on-failure -LE slow -E '^window_look_200$'

stage fuzz
# Every fuzz target for a bounded time from its seeds.
scripts/fuzz.sh "${VOCORA_FUZZ_SECONDS:-45}"

stage done
echo "== all stages: $(( $(date +%s) - started )) s"
