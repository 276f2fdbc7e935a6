#!/usr/bin/env bash
# Installs what is missing, builds brevalo and its tests, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

echo "== build and test"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/test
ctest --test-dir build/test --output-on-failure --timeout 300

echo "== browser tests"
BREVALO_BINARY=build/test/brevalo node --test tests/e2e/

echo "== sanitizers"
# The whole suite again, against a build with AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the run. clang, because its runtime writes both kinds of report to
# log_path; g++'s separate UBSan runtime writes only to the standard error of the process
# that erred, which for a server under test is a pipe nobody reads. The tests end servers
# with SIGKILL, so leaks show only in the test programs, which exit. ThreadSanitizer has
# nothing to find: the server runs on one thread, which brevalo_load checks in
# /proc/PID/status (Threads: 1) with every session of a round open.
reports=$PWD/build/asan/reports
rm -rf "$reports" && mkdir -p "$reports"
sanitized() {
  ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:abort_on_error=1:print_stacktrace=1" "$@"
}
status=0
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DBREVALO_SANITIZE=address,undefined -DBUILD_TESTING=ON
sanitized cmake --build build/asan || status=1
((status)) || sanitized ctest --test-dir build/asan --output-on-failure --timeout 600 || status=1
((status)) || sanitized env BREVALO_BINARY=build/asan/brevalo node --test tests/e2e/ || status=1
for report in "$reports"/*; do
  [[ -e $report ]] || continue
  echo "--- $report"
  cat "$report"
  status=1
done
((status == 0))

echo "== fuzzing"
fuzz/run.sh
