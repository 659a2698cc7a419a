#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs them for
# a bounded time shared equally among them (a new target adds no time), each
# starting from its seed corpus in tests/fuzz/corpus/. New
# inputs go to a scratch folder, never into the tree; a crash leaves its input
# in build-fuzz/crashes/ and fails the run.
# Usage: scripts/fuzz.sh [SECONDS_IN_ALL]   (default 240)
set -eu
cd "$(dirname "$0")/.."
total=${1:-240}
targets=$(ls -d tests/fuzz/corpus/*/ | wc -l)
seconds=$((total / targets))
[ "$seconds" -ge 1 ] || seconds=1
export QT_QPA_PLATFORM=offscreen
CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCORA_FUZZ=ON >/dev/null
cmake --build build-fuzz -j "$(nproc)"
mkdir -p build-fuzz/crashes
status=0
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  work=$(mktemp -d)
  echo "== fuzz $target for $seconds s"
  # -rss_limit_mb: Qt and the decoder are large but bounded; a leak is not.
  # The window listens on port 2000: each target gets its own network namespace.
  if ! tests/support/netns-run env ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=tests/fuzz/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
      "build-fuzz/tests/fuzz/${target}_fuzz" "$work" "$seeds" -max_total_time="$seconds" -max_len=16384 \
      -timeout=10 -rss_limit_mb=2048 -artifact_prefix="build-fuzz/crashes/${target}-" -print_final_stats=1 \
      >"build-fuzz/${target}.log" 2>&1; then
    echo "fuzz $target FAILED:"; tail -40 "build-fuzz/${target}.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "build-fuzz/${target}.log" | tail -2
  fi
  rm -rf "$work"
done
exit $status
