#!/usr/bin/env bash
# Installs what is missing, builds brevalo and its tests, and runs them, stage by stage:
#   scripts/test.sh              every stage, as CI does, and how long each took at the end
#   scripts/test.sh STAGE...     these stages, in the order given; each builds what it needs
#   scripts/test.sh --list       the stages and what each runs
#   scripts/test.sh flaky        the host CTest suite ten times beside a busy loop on each of
#                                its processors, and the failures of each test; FLAKY_RUNS=N
#                                runs it N times, FLAKY_SUITE=sanitizers the sanitizer tree's,
#                                taskset -c A,B picks the processors
# Made for Debian 12; the Debian 13 stages build and test in a Debian 13 root of their own.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A about=(
  [host]="g++: the unit and integration tests, the load-and-fault run and the benchmark's quick run (CTest)"
  [deb12]="the Debian 12 package from this tree, and lintian"
  [deb13]="Debian 13 (g++ 14, Boost 1.83): the unit and integration tests and the package, in a root of its own"
  [service]="the Debian 13 package installed and driven under systemd in that root"
  [sanitizers]="clang with AddressSanitizer and UndefinedBehaviorSanitizer: the CTest suite but the benchmark"
  [browser]="the page in headless Chromium (node --test tests/e2e/) against the sanitizer build"
  [fuzz]="each libFuzzer target for ten seconds, built in the sanitizer tree"
  [newuser]="what a new user meets: the README's commands as written; the Debian 13 package where systemd does not run, in that root unbooted; contrib/Containerfile built and run with podman"
  [flaky]="the host or sanitizer CTest suite again and again beside busy loops, and each test's failures (not in a whole run)"
)
all=(host deb12 deb13 service sanitizers browser fuzz newuser)

if [[ ${1:-} == --list ]]; then
  for s in "${all[@]}" flaky; do printf '%-11s %s\n' "$s" "${about[$s]}"; done
  exit 0
fi
stages=("$@")
((${#stages[@]})) || stages=("${all[@]}")
for s in "${stages[@]}"; do
  [[ -v about[$s] ]] || { echo "no stage $s; scripts/test.sh --list names them" >&2; exit 2; }
done
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }

scripts/deps.sh --test
. tests/system/common.sh

# Nobody debugs these trees: line tables are enough for a sanitizer's or a crash's stack, and
# full debug information costs a third of the compile time.
flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
       -DBUILD_TESTING=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON)
# CI builds each tree once, from nothing, and a build of each target as one source (a unity
# build) is fastest so: the host tree in 84 s and 139 CPU-seconds on two processors, against
# 144 s and 288 file by file. A contributor edits and builds again: here the trees are built
# file by file, so that an edited source rebuilds, and the unit tests with it, in 4 s, not 50.
if [[ ${CI:-} == true ]]; then flags+=(-DCMAKE_UNITY_BUILD=ON); else flags+=(-DCMAKE_UNITY_BUILD=OFF); fi
export DEB_CXXFLAGS_APPEND=-g1
build() { # build DIR [TARGET...]: builds what is named, or everything
  local dir=$1; shift
  if (($#)); then cmake --build "$dir" --target "$@"; else cmake --build "$dir"; fi
}
# Both lanes of a whole run may ask for the same tree: one builds it at a time, and the other
# then finds it built.
build_host() { # build_host [TARGET...]
  (
    flock 9
    cmake -S . -B build/test "${flags[@]}" >/dev/null
    build build/test "$@"
  ) 9>build/test.lock
}
# clang, because its runtime writes both kinds of report to log_path; g++'s separate UBSan
# runtime writes only to the standard error of the process that erred, which for a server under
# test is a pipe nobody reads. The fuzz targets are built here too, sanitized as they must be.
build_sanitized() { # build_sanitized [TARGET...]
  (
    flock 9
    cmake -S . -B build/asan "${flags[@]}" -DCMAKE_CXX_COMPILER=clang++ -DBREVALO_SANITIZE=address,undefined \
      -DBREVALO_BENCH=OFF -DBREVALO_FUZZ=ON >/dev/null
    build build/asan "$@"
  ) 9>build/asan.lock
}
# Most tests wait on shells and sockets, so CTest runs twice as many as there are processors;
# the large-message test, which times a session beside a busy one, runs alone (RUN_SERIAL).
tests_at_once=$((2 * $(nproc)))
reports=$PWD/build/asan/reports
sanitized() {
  mkdir -p "$reports"
  ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:abort_on_error=1:print_stacktrace=1" "$@"
}
# Any sanitizer report fails the stage. The tests end servers with SIGKILL, so leaks show only
# in the test programs, which exit.
no_reports() {
  local report status=0
  for report in "$reports"/*; do
    [[ -e $report ]] || continue
    echo "--- $report"; cat "$report"; status=1
  done
  return $status
}

# Making the Debian 13 root and installing its packages waits on the network and the disk, not
# the processors: it goes on beside other stages, and the deb13 stage waits for it.
prepared=
start_preparing() {
  mkdir -p build
  tests/system/debian13.sh build/debian13 prepare >build/debian13.prepare.log 2>&1 &
  prepared=$!
}
await_prepared() {
  local status=0
  if [[ -n $prepared ]]; then wait "$prepared" || status=$?; cat build/debian13.prepare.log; else
    tests/system/debian13.sh build/debian13 prepare || status=$?; fi
  prepared=
  return $status
}

# The suite run after run with every processor this script may use kept busy beside it, as on
# a loaded machine, for the tests that a busy machine makes fail now and then. Each run's
# output is kept in build/flaky-SUITE/; at the end, how often each test failed.
busy=()
flaky() {
  local suite=${FLAKY_SUITE:-host} runs=${FLAKY_RUNS:-10} out=build/flaky-${FLAKY_SUITE:-host} dir run status=0
  case $suite in
    host) build_host; dir=build/test ;;
    sanitizers) sanitized build_sanitized; dir=build/asan ;;
    *) echo "FLAKY_SUITE is host or sanitizers, not $suite" >&2; return 2 ;;
  esac
  rm -rf "$out" && mkdir -p "$out"
  for ((run = 0; run < $(nproc); ++run)); do
    sh -c 'while :; do :; done' >/dev/null 2>&1 </dev/null &
    busy+=($!)
  done
  local ctest=(ctest --test-dir "$dir" --timeout 600 -j "$tests_at_once")
  [[ $suite == host ]] || ctest=(sanitized "${ctest[@]}")
  for ((run = 1; run <= runs; ++run)); do
    rm -rf "$reports"
    if "${ctest[@]}" >"$out/run-$run.log" 2>&1 && { [[ $suite == host ]] || no_reports >>"$out/run-$run.log"; }; then
      echo "  run $run of $runs: passed"
    else
      status=1
      echo "  run $run of $runs: failed ($out/run-$run.log)"
      sed -n 's/^[0-9]*:\(.*\)/\1/p' "$dir/Testing/Temporary/LastTestsFailed.log" >>"$out/failures" 2>/dev/null || true
      [[ $suite == host ]] || no_reports >/dev/null || echo "a sanitizer report" >>"$out/failures"
    fi
  done
  kill "${busy[@]}" 2>/dev/null || true
  wait "${busy[@]}" 2>/dev/null || true
  busy=()
  echo "$suite suite, $runs runs beside $(nproc) busy loops on processors $(taskset -pc $$ | sed 's/.*: //'):"
  if [[ -s $out/failures ]]; then
    sort "$out/failures" | uniq -c | sort -rn | while read -r count name; do echo "  $name: failed $count of $runs"; done
  else
    echo "  no test failed"
  fi
  return $status
}

run_stage() { # run_stage NAME: runs it and notes its time in build/stage-times
  local s=$1 start=$SECONDS
  echo "== $s: ${about[$s]}"
  case $s in
    host)
      build_host
      ctest --test-dir build/test --output-on-failure --timeout 300 -j "$tests_at_once" ;;
    deb12)
      copy_tree build/deb12/brevalo
      DEB_BUILD_OPTIONS=nocheck build/deb12/brevalo/tests/system/package.sh
      ls build/deb12/brevalo_*.deb ;;
    deb13)
      await_prepared
      tests/system/debian13.sh build/debian13 build ;;
    service)
      build_host terminal_probe
      tests/system/service.sh build/debian13 build/test/tests/system/terminal_probe ;;
    sanitizers)
      rm -rf "$reports"
      sanitized build_sanitized
      sanitized ctest --test-dir build/asan --output-on-failure --timeout 600 -j "$tests_at_once"
      no_reports ;;
    browser)
      rm -rf "$reports"
      build_sanitized brevalo
      sanitized env BREVALO_BINARY=build/asan/brevalo node --test --test-concurrency="$(nproc)" tests/e2e/
      no_reports ;;
    fuzz)
      build_sanitized message_fuzz options_fuzz path_fuzz query_fuzz handshake_fuzz utf8_fuzz frame_fuzz
      BREVALO_FUZZ_BUILD=build/asan fuzz/run.sh ;;
    newuser)
      tests/system/readme.sh build/readme
      build_host terminal_probe
      tests/system/no_systemd.sh build/debian13 build/test/tests/system/terminal_probe
      tests/system/container.sh build/debian13 build/test/tests/system/terminal_probe ;;
    flaky)
      flaky ;;
  esac
  echo "  $s: $((SECONDS - start)) s" >>build/stage-times
}

# Background work runs in a process group of its own, ended whole, apt and all, when the run
# stops early.
lane=
finish() {
  local status=$? job
  set +e # a job that has ended already is no failure here
  for job in $lane $prepared; do kill -TERM -- "-$job" 2>/dev/null || kill -TERM "$job" 2>/dev/null; done
  ((${#busy[@]} == 0)) || kill "${busy[@]}" 2>/dev/null
  wait 2>/dev/null
  echo "stage times ($SECONDS s in all):"
  cat build/stage-times 2>/dev/null
  return $status
}
mkdir -p build && rm -f build/stage-times
trap finish EXIT

if (($# == 0)); then
  # Everything, in two lanes that share the two processors: what the host builds and runs, and
  # beside it the Debian packages, whose root is made meanwhile; the tests mostly wait on
  # shells and sockets, which leaves room for a compiler. The Debian lane ends with the fuzz
  # targets, built by then in the sanitizer tree, and the service stage, which drives the
  # Debian 13 package with a program of the host's tree: so the two lanes end about together.
  set -m
  (
    trap - EXIT
    start_preparing
    for s in deb12 deb13 fuzz service newuser; do run_stage "$s"; done
  ) >build/debian-lane.log 2>&1 &
  lane=$!
  set +m
  echo "== the Debian lane runs beside these; its output follows them (build/debian-lane.log)"
  for s in host sanitizers browser; do run_stage "$s"; done
  status=0
  wait "$lane" || status=$?
  lane=
  cat build/debian-lane.log
  ((status == 0)) || { echo "the Debian lane failed" >&2; exit 1; }
else
  ! wants deb13 || start_preparing
  for s in "${stages[@]}"; do run_stage "$s"; done
fi
