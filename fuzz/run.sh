#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs them; fails on any crash.
#   fuzz/run.sh [SECONDS]       each target for SECONDS (default 10), from its seed corpus and
#                               its saved regressions; the committed corpus is not changed
#   fuzz/run.sh --regressions   each target once over fuzz/regressions/<target>/ and its corpus
# BREVALO_FUZZ_BUILD names the build directory (default build/fuzz): a clang tree with the
# sanitizers, made here when it does not exist; scripts/test.sh passes its sanitizer tree.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
build=${BREVALO_FUZZ_BUILD:-build/fuzz}
mode=fuzz seconds=10
case "${1:-}" in
  --regressions) mode=regressions ;;
  '') ;;
  *[!0-9]*) echo "usage: fuzz/run.sh [SECONDS | --regressions]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

targets=(message_fuzz options_fuzz path_fuzz query_fuzz handshake_fuzz utf8_fuzz frame_fuzz)
if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DBREVALO_SANITIZE=address,undefined -DBREVALO_FUZZ=ON >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"

# Long enough for what each target reads; the joiner's input spans its 4096-byte buffer
# several times.
declare -A max_len=([message_fuzz]=4096 [options_fuzz]=512 [path_fuzz]=1024
                    [query_fuzz]=1024 [handshake_fuzz]=2048 [utf8_fuzz]=16384
                    [frame_fuzz]=4096)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run_target TARGET: its report goes to $work/TARGET.out, and $work/TARGET.passed marks a target
# that passed; one that ended any other way failed.
run_target() {
  local target=$1 bin=$build/fuzz/$1 log=$work/$1.log saved=() files dict=()
  [[ -d fuzz/regressions/$target ]] && saved=(fuzz/regressions/$target)
  exec >"$work/$target.out" 2>&1
  if [[ $mode == regressions ]]; then
    files=(fuzz/corpus/"$target"/* fuzz/regressions/"$target"/*)
    if "$bin" "${files[@]}" >"$log" 2>&1; then
      echo "$target: ${#files[@]} saved inputs pass"
      touch "$work/$target.passed"
    else
      tail -n 40 "$log"
    fi
    return
  fi
  # New inputs go to the first directory, a copy, so the committed corpus stays as it is.
  mkdir -p "$work/$target" "$work/crashes/$target"
  cp -R "fuzz/corpus/$target/." "$work/$target/"
  [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
  if "$bin" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 \
       -rss_limit_mb=2048 -artifact_prefix="$work/crashes/$target/" "${dict[@]}" \
       "$work/$target" "${saved[@]}" >"$log" 2>&1; then
    echo "$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" || echo 'no summary')"
    touch "$work/$target.passed"
  else
    tail -n 60 "$log"
    # Keep what crashed where it outlives this run, to be fixed and saved as a regression.
    mkdir -p "$build/crashes/$target"
    cp "$work/crashes/$target/"* "$build/crashes/$target/" 2>/dev/null || true
    echo "$target: FAILED; inputs in $build/crashes/$target/" >&2
  fi
}

# A fuzzer keeps one processor busy: as many run at once as there are processors, each for
# its full time, and their reports follow in the targets' order.
running=0
for target in "${targets[@]}"; do
  if ((running == $(nproc))); then wait -n || true; ((running--)); fi
  run_target "$target" &
  ((running++)) || true
done
wait

failed=()
for target in "${targets[@]}"; do
  cat "$work/$target.out"
  [[ -e $work/$target.passed ]] || failed+=("$target")
done
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
