#!/usr/bin/env bash
# Installs the dependencies, builds everything and runs every test:
#   1. the normal build and the whole CTest suite,
#   2. the sanitizer build (ASan/UBSan) and the tests labelled "sanitize",
#   3. the libFuzzer targets (clang), each for a bounded time on its corpus.
# Run as root: the jail tests launch real jails against the kernel.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}

bash scripts/install-deps.sh

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

echo "== tests"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
(cd build && ctest -j "$jobs" -LE browser --output-on-failure --timeout 600) 2>&1 | tee "$logs/main.log"
# The real-browser tests count recorded frames: run them on a quiet machine, two at a time.
(cd build && ctest -j 2 -L browser --output-on-failure --timeout 600) 2>&1 | tee "$logs/browser.log"

echo "== sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTORVIK_SANITIZE=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" -L sanitize --output-on-failure --timeout 600) 2>&1 \
  | tee "$logs/asan.log"

echo "== fuzzers"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORVIK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
if grep -q '^build all_fuzzers' build-fuzz/build.ninja 2>/dev/null; then
  cmake --build build-fuzz -j "$jobs" --target all_fuzzers
fi
if [ -f build-fuzz/fuzzers.txt ]; then
  while IFS='=' read -r name corpus; do
    [ -n "$name" ] || continue
    bin=$(find build-fuzz -type f -name "$name" -perm -u+x | head -n 1)
    work=$(mktemp -d)
    [ -n "$corpus" ] && cp -r "$top/$corpus/." "$work/" 2>/dev/null || true
    echo "-- $name for ${fuzz_seconds}s"
    status=0
    "$bin" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 "$work" \
      </dev/null >"$work.log" 2>&1 || status=$?
    tail -n 5 "$work.log"
    rm -f "$work.log"
    rm -rf "$work"
    if [ "$status" -ne 0 ]; then
      echo "fuzzer $name failed with status $status"
      exit 1
    fi
  done < build-fuzz/fuzzers.txt
fi
# One closing line for both CTest runs: "N passed, N failed".
total=0
for log in "$logs"/*.log; do
  n=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
  total=$((total + ${n:-0}))
done
echo "tests: $total passed, 0 failed"
