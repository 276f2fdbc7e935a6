#!/usr/bin/env bash
# Installs what is missing, builds brevalo and its tests, and runs every test. Made for
# Debian 12; the Debian 13 stages build and test in a Debian 13 root of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --test

times=()
stage() { # stage NAME: ends the stage before, if any, and starts NAME
  ((${#times[@]} == 0)) || times[-1]+=" $((SECONDS - stage_start)) s"
  stage_start=$SECONDS
  times+=("$1:")
  echo "== $1"
}
trap '((${#times[@]})) && { times[-1]+=" $((SECONDS - stage_start)) s"; printf "stage times:\n"; printf "  %s\n" "${times[@]}"; }' EXIT

stage "build and test"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build/test
ctest --test-dir build/test --output-on-failure --timeout 300

stage "browser tests"
BREVALO_BINARY=build/test/brevalo node --test tests/e2e/

# The Debian package from this tree, for Debian 12, checked by lintian; its tests just ran.
stage "Debian 12 package"
. tests/system/common.sh
copy_tree build/deb12/brevalo
DEB_BUILD_OPTIONS=nocheck build/deb12/brevalo/tests/system/package.sh
ls build/deb12/brevalo_*.deb

# Debian 13 (g++ 14, Boost 1.83) in a root made with debootstrap: the build with its unit and
# integration tests, as the package; then that package under the root's own systemd.
stage "Debian 13 build, tests and package"
tests/system/debian13.sh build/debian13
stage "Debian 13 service under systemd"
tests/system/service.sh build/debian13 build/test/tests/system/terminal_probe

stage "sanitizers"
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

stage "fuzzing"
fuzz/run.sh
