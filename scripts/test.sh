#!/usr/bin/env bash
# Builds the viewer, its tools, tests and benchmarks and runs every test:
# all of them under AddressSanitizer + UndefinedBehaviorSanitizer, the
# threaded ones again under ThreadSanitizer, then checks the formatting.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)

cmake -S . -B build/asan -DZORBIN_SANITIZE=asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBIN_WERROR=ON \
  -DZORBIN_TEST_HOOKS=ON -DZORBIN_BUILD_TESTS=ON -DZORBIN_BUILD_BENCH=ON
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

cmake -S . -B build/tsan -DZORBIN_SANITIZE=tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORBIN_WERROR=ON \
  -DZORBIN_TEST_HOOKS=ON -DZORBIN_BUILD_TESTS=ON -DZORBIN_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs"
ctest --test-dir build/tsan -L tsan --output-on-failure -j "$jobs"

scripts/format.sh --check
