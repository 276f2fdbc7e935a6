#!/usr/bin/env bash
# Builds brevalo in a Debian 13 root made with debootstrap from Debian's packages, with the
# unit and integration tests, as its Debian package (tests/system/package.sh), and leaves the
# package in ROOT/build for service.sh:
#   tests/system/debian13.sh ROOT        scripts/test.sh uses build/debian13
# The root is made once and kept, with systemd in it to boot for service.sh; each run brings
# its packages up to date and builds from a fresh copy of this tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/system/common.sh
root=$(realpath -m "$1")
mirror=http://deb.debian.org/debian

unmount_under "$root"
trap 'unmount_under "$root"' EXIT
trap 'exit 1' INT TERM HUP

start=$(date +%s)
if [[ ! -x $root/usr/bin/apt-get ]]; then
  # Made beside the root and moved into place once whole, so that a run cut short leaves no
  # half-made root behind to be taken for a whole one.
  rm -rf "$root.new"
  debootstrap --variant=minbase trixie "$root.new" "$mirror" >"$root.debootstrap.log" 2>&1 ||
    { tail -n 30 "$root.debootstrap.log"; exit 1; }
  rm -rf "$root" && mv "$root.new" "$root"
  echo "debootstrap --variant=minbase trixie: $(elapsed "$start")"
fi

# Pseudo-terminals for the tests, and /proc for everything.
mount --bind /proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"

start=$(date +%s)
in_root "$root" apt-get update -q >/dev/null
# systemd and dbus to boot the root in service.sh; procps for ps; lintian for package.sh.
in_root "$root" apt-get install -y -q --no-install-recommends systemd dbus procps lintian >/dev/null
mkdir -p "$root/build"
copy_tree "$root/build/brevalo"
# What a user runs: the program's dependencies from scripts/deps.sh, as on a fresh Debian 13;
# then the package's build dependencies, the tests' among them.
in_root "$root" /build/brevalo/scripts/deps.sh
in_root "$root" sh -c 'cd /build/brevalo && apt-get build-dep -y -q --no-install-recommends ./' >/dev/null
echo "Debian 13 packages: $(elapsed "$start")"
in_root "$root" dpkg-query -W -f '  ${Package} ${Version}\n' g++-14 cmake libboost1.83-dev libboost-json1.83-dev \
  libboost-url1.83-dev libgtest-dev debhelper lintian systemd

start=$(date +%s)
in_root "$root" /build/brevalo/tests/system/package.sh
echo "Debian 13 build, tests, package and lintian: $(elapsed "$start")"
ls "$root"/build/brevalo_*.deb
