#!/usr/bin/env bash
# contrib/Containerfile for real, with Debian's podman. This machine reaches no image registry,
# so the image's Debian is the Debian 13 root that debian13.sh made, imported as a base image;
# the build stage's apt goes the way the root's does, through the host's network. The image
# then runs twice, with the token from the environment and from a secret, each time with only
# loopback in its network, which the host's clients enter (nsenter -n): /health answers, a
# session runs as brevalo in its home without the token in its environment, and podman stop
# ends the container at once, by SIGTERM (status 143, not the 137 of the kill that follows a
# stop's time-out).
#   tests/system/container.sh ROOT PROBE      PROBE: the terminal_probe program of a host build
# Everything lives in a podman store of its own under build/, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/system/common.sh
root=$(realpath "$1")
probe=$(realpath "$2")
store=$PWD/build/podman
work=$(mktemp -d)
base=localhost/brevalo-debian13:test
image=localhost/brevalo:test
token=container-token-5e2a

# crun refuses this machine's mix of cgroup versions, and podman's default limits on open
# files and processes exceed the hard ones it may set; runc and explicit limits do.
pod() {
  podman --root "$store/storage" --runroot "$store/run" --tmpdir "$store/tmp" --runtime runc \
    --cgroup-manager cgroupfs --events-backend file "$@"
}
limits=(--ulimit "nofile=$(ulimit -Hn):$(ulimit -Hn)" --ulimit "nproc=4096:4096")

# Takes every container and image of the store, and the store.
remove_store() {
  pod rm --force --all >/dev/null 2>&1
  pod system reset --force >/dev/null 2>&1
  rm -rf "$store"
}
finish() {
  set +e
  remove_store
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

start=$(date +%s)
remove_store || true # what a run cut short may have left
mkdir -p "$store/tmp"
echo "== the base image: $root, imported"
unmount_under "$root"
tar -C "$root" --exclude=./build --exclude='./proc/*' --exclude='./sys/*' --exclude='./dev/*' \
  --exclude='./var/cache/apt/archives/*.deb' -c . | pod import - "$base" >/dev/null
echo "imported in $(elapsed "$start")"

echo "== podman build -f contrib/Containerfile, on that base"
copy_tree "$work/tree"
build_start=$(date +%s)
# Its steps' output ends its lines with CRs, as a terminal's would.
pod build --network host --build-arg "DEBIAN=$base" -t "$image" -f contrib/Containerfile "$work/tree" 2>&1 |
  tr -d '\r' >"$work/build.log" || { tail -n 40 "$work/build.log"; fail "podman build"; }
grep -F 'brevalo: ' "$work/build.log"
expect_line "brevalo: systemd is not running here, so brevalo.service was not started." "$work/build.log"
echo "built in $(elapsed "$build_start")"

# run NAME PODMAN-RUN-OPTION...: starts the image as NAME and waits for its whole banner,
# which it leaves in $work/banner; the container's name is left in $name, its PID on the host
# in $pid.
run() {
  name=$1; shift
  pod run -d --name "$name" --network none "${limits[@]}" "$@" "$image" >/dev/null
  pid=$(pod inspect -f '{{.State.Pid}}' "$name")
  for ((i = 0; i < 300; i++)); do
    pod logs "$name" >"$work/banner" 2>&1
    grep -qx 'open / in your browser' "$work/banner" && break
    sleep 0.1
  done
  cat "$work/banner"
}
get() { # get PATH: the answer from the container's port 8022, CRs removed
  nsenter -t "$pid" -n timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8022 &&
    printf "GET $1 HTTP/1.1\r\nHost: 127.0.0.1:8022\r\nConnection: close\r\n\r\n" >&3 && cat <&3' _ "$1" | tr -d '\r'
}

for way in environment secret; do
  echo "== podman run, the token from the $way"
  if [[ $way == environment ]]; then
    run brevalo-env -e "BREVALO_TOKEN=$token"
  else
    printf '%s\n' "$token" >"$work/token"
    pod secret create brevalo-token "$work/token" >/dev/null
    run brevalo-secret --secret brevalo-token
  fi
  expect_line "listening on http://0.0.0.0:8022" "$work/banner"
  expect_line "token: $token" "$work/banner"
  for ((i = 0; i < 100; i++)); do get /health >"$work/health" && break; sleep 0.1; done
  expect_line "ok" "$work/health"
  BREVALO_TOKEN=$token nsenter -t "$pid" -n "$probe" 8022 \
    'echo "user=$(id -un) pwd=$(pwd) token=${BREVALO_TOKEN:-none} pid1=$(cat /proc/1/comm)"' \
    | plain_text >"$work/session" || true
  cat "$work/session"
  expect_line "user=brevalo pwd=/var/lib/brevalo token=none pid1=brevalo" "$work/session"

  stop_start=$(date +%s%N)
  pod stop --time 60 "$name" >/dev/null
  echo "podman stop returned after $((($(date +%s%N) - stop_start) / 1000000)) ms"
  status=$(pod inspect -f '{{.State.ExitCode}}' "$name")
  [[ $status == 143 ]] || fail "the container ended with status $status, not 143"
  echo "the container ended with status 143"
  pod rm "$name" >/dev/null
done
echo "container test: $(elapsed "$start")"
