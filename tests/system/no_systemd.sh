#!/usr/bin/env bash
# The Debian package where systemd does not run, as in a container or a chroot: installed in
# the Debian 13 root that debian13.sh made, without booting it. apt must say that the service
# was not started, and the unit's own command, run by hand as the user brevalo, must serve a
# terminal session in the shells' home; a purge then takes the home again:
#   tests/system/no_systemd.sh ROOT PROBE      PROBE: the terminal_probe program of a host build
# The server runs in a network namespace of its own with only loopback, so that the unit's fixed
# 127.0.0.1:8022 meets nothing of the host's.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/system/common.sh
root=$(realpath "$1")
probe=$(realpath "$2")
deb=$(echo "$root"/build/brevalo_*_amd64.deb)
[[ -f $deb ]] || { echo "no package in $root/build: run debian13.sh first" >&2; exit 1; }
work=$(mktemp -d)
token=no-systemd-token

network=
server=
finish() {
  set +e
  for pid in $server $network; do kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  if [[ -e $root/var/lib/dpkg/info/brevalo.list ]]; then in_root "$root" dpkg --purge brevalo >/dev/null; fi
  unmount_under "$root"
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM HUP


start=$(date +%s)
unmount_under "$root"
if [[ -e $root/var/lib/dpkg/info/brevalo.list ]]; then in_root "$root" dpkg --purge brevalo; fi
mount_root "$root"
[[ ! -d $root/run/systemd/system ]] || fail "the root looks booted: $root/run/systemd/system"

echo "== apt install, with no systemd running"
in_root "$root" apt-get -o Dpkg::Use-Pty=0 install -y -q --no-install-recommends "/build/${deb##*/}" 2>&1 | tee "$work/install"
expect_line "brevalo: systemd is not running here, so brevalo.service was not started." "$work/install"
home=$(in_root "$root" stat -c '%U:%G %a' /var/lib/brevalo) || fail "no home /var/lib/brevalo"
[[ $home == "brevalo:brevalo 700" ]] || fail "the home /var/lib/brevalo is $home, not brevalo's and private"
echo "/var/lib/brevalo: $home"

echo "== the unit's command, by hand, as brevalo"
command=$(sed -n 's/^ExecStart=//p' "$root/usr/lib/systemd/system/brevalo.service")
command=${command//'${BREVALO_TOKEN}'/$token}
echo "$command"
network=$(hold_namespaces --net)
# setpriv changes the user and runs the program in its place, so that $server is the server.
# shellcheck disable=SC2086 # the unit's command, split into words as systemd does
nsenter -t "$network" -n chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
  setpriv --reuid=brevalo --regid=brevalo --init-groups $command >"$work/banner" 2>&1 &
server=$!
for ((i = 0; i < 300; i++)); do grep -q '^open / in your browser$' "$work/banner" && break; sleep 0.1; done
cat "$work/banner"
expect_line "open / in your browser" "$work/banner"
BREVALO_TOKEN=$token nsenter -t "$network" -n "$probe" 8022 'echo "user=$(id -un) pwd=$(pwd)"' \
  | plain_text >"$work/session" || true
cat "$work/session"
expect_line "user=brevalo pwd=/var/lib/brevalo" "$work/session"
kill -KILL "$server" && wait "$server" 2>/dev/null || true
server=

echo "== purge"
in_root "$root" apt-get -o Dpkg::Use-Pty=0 purge -y -q brevalo >/dev/null
[[ ! -e $root/var/lib/brevalo ]] || fail "the purge left /var/lib/brevalo"
echo "the purge took /var/lib/brevalo"
echo "without systemd: $(elapsed "$start")"
