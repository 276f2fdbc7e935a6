#!/usr/bin/env bash
# The Debian package under a real systemd: boots the Debian 13 root that debian13.sh made and
# built the package in, installs the package there and drives the service from the host:
#   tests/system/service.sh ROOT PROBE      PROBE: the terminal_probe program of a host build
# The container has a network of its own with only loopback in it, so the service's fixed
# 127.0.0.1:8022 meets nothing of the host's, and two roots can run side by side; the host's
# clients reach it by entering that network (nsenter -n). The container is halted on every
# way out of this script.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/system/common.sh
root=$(realpath "$1")
probe=$(realpath "$2")
port=8022
deb=$(echo "$root"/build/brevalo_*_amd64.deb)
[[ -f $deb ]] || { echo "no package in $root/build: run debian13.sh first" >&2; exit 1; }
work=$(mktemp -d)

nspawn=
init=
halt() {
  set +e
  if [[ -n $nspawn ]] && kill -0 "$nspawn" 2>/dev/null; then
    # A clean poweroff where systemd answers; systemd-nspawn takes SIGTERM as a request to
    # halt too; SIGKILL after that.
    [[ -n $init ]] && nsenter -t "$init" -a systemctl poweroff 2>/dev/null
    for signal in TERM KILL; do
      for ((i = 0; i < 300; i++)); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
      kill -"$signal" "$nspawn" 2>/dev/null
    done
    wait "$nspawn"
    echo "container halted"
  fi
  rm -rf "$work"
}
trap halt EXIT
trap 'exit 1' INT TERM HUP

# A command in the container, as root, as if from its own shell; shown with its output.
ct() {
  echo "# $*" >&2
  nsenter -t "$init" -a /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# apt-get without its progress display.
apt() { ct apt-get -o Dpkg::Use-Pty=0 -y -q "$@"; }
# GET path from the host, in the container's network; the answer, with CRs removed.
get() {
  nsenter -t "$init" -n timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1 &&
    printf "GET $2 HTTP/1.1\r\nHost: 127.0.0.1:$1\r\nConnection: close\r\n\r\n" >&3 && cat <&3' _ "$port" "$1" |
    tr -d '\r'
}
# The lines typed into a terminal session from the host, with the token from the token file;
# what the terminal showed, without its control sequences and CRs.
session() {
  local token
  token=$(sed -n 's/^BREVALO_TOKEN=//p' "$root/etc/brevalo/brevalo.env")
  BREVALO_TOKEN=$token nsenter -t "$init" -n "$probe" "$port" "$@" | plain_text
}
unit_state() { ct systemctl show -p ActiveState -p MainPID -p InvocationID brevalo.service; }

# What a run cut short may have left: mounts of debian13.sh, the package itself.
unmount_under "$root"
if [[ -e $root/var/lib/dpkg/info/brevalo.list ]]; then in_root "$root" dpkg --purge brevalo; fi
rm -rf "$root/build/upgrade" && mkdir "$root/build/upgrade"

start=$(date +%s)
echo "== boot: systemd-nspawn -D $root -b --register=no --keep-unit --private-network"
systemd-nspawn -D "$root" -b --register=no --keep-unit --private-network --console=passive \
  >"$work/nspawn.log" 2>&1 &
nspawn=$!
# The container's systemd is the child of systemd-nspawn whose PID in its own namespace is 1.
for ((i = 0; i < 300 && ${#init} == 0; i++)); do
  for child in $(pgrep -P "$nspawn"); do
    [[ $(awk '/^NSpid:/ { print $NF }' "/proc/$child/status" 2>/dev/null) == 1 ]] && init=$child
  done
  [[ -n $init ]] || sleep 0.1
done
[[ -n $init ]] || { cat "$work/nspawn.log"; fail "the container's systemd did not start"; }
# Its manager answers once it has set up its socket; then it is asked to wait for the boot.
for ((i = 0; i < 300; i++)); do
  state=$(ct timeout 120 systemctl is-system-running --wait 2>/dev/null) && break
  [[ -z $state ]] || break
  sleep 0.1
done
echo "$state"
[[ $state == running ]] || { ct systemctl --failed --no-pager; fail "the container did not boot"; }
echo "booted in $(elapsed "$start"); the container's systemd is PID $init on the host"

echo "== install"
apt install --no-install-recommends "/build/${deb##*/}"
ct systemctl enable --now brevalo
ct systemctl is-active brevalo
ct systemctl status --no-pager --lines=0 brevalo || true
ct ls -l /etc/brevalo/brevalo.env
ct getent passwd brevalo

echo "== /health from the host"
for ((i = 0; i < 50; i++)); do get /health >"$work/health" && break; sleep 0.1; done
cat "$work/health"; echo
expect_line "HTTP/1.1 200 OK" "$work/health"
expect_line "ok" "$work/health"

echo "== a terminal session from the host, as the user brevalo, under the unit's hardening"
# Each line prints what one setting shows inside the shell; below, the same seen from outside
# the service, where the setting does not apply.
session 'echo "user=$(id -un) home=$HOME pwd=$(pwd) umask=$(umask) tty=$(tty)"' \
  'echo "NoNewPrivileges: $(awk "/^NoNewPrivs:/ { print \$2 }" /proc/self/status)"' \
  'echo "CapabilityBoundingSet: $(awk "/^CapBnd:/ { print \$2 }" /proc/self/status)"' \
  'echo "ProtectProc: PID 1 $(test -e /proc/1 && echo shown || echo hidden), $(ls -d /proc/[0-9]* | wc -l) processes shown"' \
  'echo "PrivateDevices: /dev holds $(ls /dev | tr "\n" " ")"' \
  'echo "ProtectHome: /home and /root of mode $(stat -c %a /home /root | sort -u)"' \
  'echo "ProtectSystem: $(touch /usr/.probe /etc/.probe 2>&1 | grep -c "Read-only file system") of /usr, /etc read-only"' \
  'echo in-private-tmp >/tmp/probe; echo "PrivateTmp: $(cat /tmp/probe)"' \
  'echo "RestrictNamespaces: $(unshare --user true 2>&1 | grep -o "Operation not permitted")"' \
  >"$work/session"
cat "$work/session"
# The terminal shows each line twice, as typed and as output; only the output matches, since
# the commands' text differs from what they print.
grep -qx "user=brevalo home=/var/lib/brevalo pwd=/var/lib/brevalo umask=0077 tty=/dev/pts/[0-9]*" "$work/session" ||
  fail "the shell is not brevalo's, in its home"
expect_line "NoNewPrivileges: 1" "$work/session"
expect_line "CapabilityBoundingSet: 0000000000000000" "$work/session"
grep -qx "ProtectProc: PID 1 hidden, [0-9]* processes shown" "$work/session" || fail "ProtectProc"
grep -qx "PrivateDevices: /dev holds .* ptmx pts .*" "$work/session" || fail "PrivateDevices: no pseudo-terminals"
if grep -x "PrivateDevices: .*" "$work/session" | grep -qw -e console -e net; then fail "PrivateDevices: the container's /dev"; fi
expect_line "ProtectHome: /home and /root of mode 0" "$work/session"
expect_line "ProtectSystem: 2 of /usr, /etc read-only" "$work/session"
expect_line "PrivateTmp: in-private-tmp" "$work/session"
expect_line "RestrictNamespaces: Operation not permitted" "$work/session"
echo "-- the same from outside the service:"
ct ls /dev | tr '\n' ' '; echo
ct test -e /tmp/probe && fail "PrivateTmp: the shell's /tmp is the container's"
ct runuser -u brevalo -- unshare --user true || fail "unshare fails for brevalo outside the service too"
echo "the container's /dev has console and net, its /tmp has no probe, and brevalo may unshare outside the service"

echo "== the token on command lines"
token=$(sed -n 's/^BREVALO_TOKEN=//p' "$root/etc/brevalo/brevalo.env")
[[ $token =~ ^[0-9a-f]{32}$ ]] || fail "the token file holds no token"
# Listed first, searched after: a search running while ps lists would show the token itself.
ps -eo pid,user,args >"$work/ps.host"
ct ps -eo pid,user,args >"$work/ps.container"
grep -F " brevalo " "$work/ps.container" || true
if grep -F -- "$token" "$work/ps.host" "$work/ps.container"; then fail "the token shows in ps"; fi
echo "the token shows in neither the host's ps nor the container's"

echo "== upgrade"
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $version+upgrade1/" "$work/upgrade/DEBIAN/control"
dpkg-deb -b "$work/upgrade" "$root/build/upgrade/brevalo_${version}+upgrade1_amd64.deb" >/dev/null
unit_state | tee "$work/before"
cp "$root/etc/brevalo/brevalo.env" "$work/env.before"
apt install --no-install-recommends "/build/upgrade/brevalo_${version}+upgrade1_amd64.deb"
unit_state | tee "$work/after"
expect_line "ActiveState=active" "$work/after"
if grep -xF -f "$work/before" "$work/after" | grep -v ActiveState; then fail "the service was not restarted"; fi
cmp -s "$work/env.before" "$root/etc/brevalo/brevalo.env" || fail "the upgrade changed the token file"
for ((i = 0; i < 50; i++)); do get /health >"$work/health" && break; sleep 0.1; done
expect_line "ok" "$work/health"
session 'echo "after the upgrade: $(id -un)"' >"$work/session"
expect_line "after the upgrade: brevalo" "$work/session"
echo "restarted (a new MainPID and InvocationID), the token file kept, /health and a session answer"
echo "-- what is on disk after the upgrade:"
ct dpkg-query -W brevalo
ct dpkg -L brevalo
ct ls -la /etc/brevalo /var/lib/brevalo
ct find /etc/systemd /var/lib/systemd -name '*brevalo*'

echo "== purge"
apt purge brevalo
ct dpkg-query -W brevalo && fail "still known to dpkg"
ct systemctl is-active brevalo && fail "still running"
if ct pgrep -u brevalo; then fail "processes of brevalo remain"; fi
echo "-- what is on disk after the purge, outside /build and the journal:"
ct find / -xdev \( -path /build -o -path /var/log/journal \) -prune -o -name '*brevalo*' -print >"$work/left"
cat "$work/left"
[[ ! -s $work/left ]] || fail "the purge left files behind"
ct grep -h brevalo /etc/passwd /etc/group || true
echo "the purge left no files; the user and group brevalo stay, as Debian's system users do"
echo "service test: $(elapsed "$start")"
