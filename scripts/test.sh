#!/usr/bin/env bash
# Installs what is missing, builds brevalo and its tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

echo "== build and test"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/test
ctest --test-dir build/test --output-on-failure --timeout 300

echo "== browser tests"
BREVALO_BINARY=build/test/brevalo node --test tests/e2e/

echo "== fuzzing"
fuzz/run.sh
