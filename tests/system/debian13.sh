#!/usr/bin/env bash
# Builds brevalo in a Debian 13 root made with debootstrap from Debian's packages, with the
# unit and integration tests, as its Debian package (tests/system/package.sh), and leaves the
# package in ROOT/build for service.sh:
#   tests/system/debian13.sh ROOT [prepare | build]     scripts/test.sh uses build/debian13
# prepare makes the root (once; it is kept, with systemd in it to boot for service.sh), brings
# its packages up to date and installs what the build needs, with a fresh copy of this tree;
# build builds that copy; with neither, both. prepare mostly waits on the network and the disk,
# so scripts/test.sh runs it while the host builds.
# Packages come from the Debian mirror this machine's apt is set up with, through its proxy if
# it has one; BREVALO_DEBIAN_MIRROR names another.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/system/common.sh
root=$(realpath -m "$1")
steps=${2:-prepare build}

# The archive this machine's apt takes its own release from, e.g. http://mirror/debian.
host_mirror() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-get indextargets --format '$(RELEASE) $(BASE_URI)' 'Created-By: Packages' 2>/dev/null |
    awk -v release="$codename" '$1 == release { sub(/\/dists\/.*/, "", $2); print $2; exit }'
}

prepare() {
  local start mirror http_proxy=''
  eval "$(apt-config shell http_proxy Acquire::http::Proxy)"
  start=$(date +%s)
  if [[ ! -x $root/usr/bin/apt-get ]]; then
    mirror=${BREVALO_DEBIAN_MIRROR:-$(host_mirror)}
    [[ -n $mirror ]] || { echo "no Debian archive in this machine's apt sources: set BREVALO_DEBIAN_MIRROR" >&2; exit 1; }
    # Made beside the root and moved into place once whole, so that a run cut short leaves no
    # half-made root behind to be taken for a whole one.
    rm -rf "$root.new"
    http_proxy=$http_proxy debootstrap --variant=minbase trixie "$root.new" "$mirror" >"$root.debootstrap.log" 2>&1 ||
      { tail -n 30 "$root.debootstrap.log"; exit 1; }
    rm -rf "$root" && mv "$root.new" "$root"
    echo "debootstrap --variant=minbase trixie from $mirror: $(elapsed "$start")"
  fi
  # The root's apt goes the way the host's does.
  if [[ -n $http_proxy ]]; then
    echo "Acquire::http::Proxy \"$http_proxy\";" >"$root/etc/apt/apt.conf.d/01proxy"
  else
    rm -f "$root/etc/apt/apt.conf.d/01proxy"
  fi
  # A root that lives for a test run: dpkg need not wait for each file to reach the disk, and
  # nobody reads its manual pages, so their index is not rebuilt after each install.
  echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
  mount_root "$root"

  start=$(date +%s)
  echo 'man-db man-db/auto-update boolean false' | in_root "$root" debconf-set-selections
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
  unmount_under "$root"
}

build() {
  local start
  [[ -d $root/build/brevalo ]] || { echo "no tree in $root/build: run the prepare step first" >&2; exit 1; }
  mount_root "$root"
  start=$(date +%s)
  in_root "$root" DEB_CXXFLAGS_APPEND="${DEB_CXXFLAGS_APPEND:-}" /build/brevalo/tests/system/package.sh
  echo "Debian 13 build, tests, package and lintian: $(elapsed "$start")"
  ls "$root"/build/brevalo_*.deb
  unmount_under "$root"
}

unmount_under "$root"
trap 'unmount_under "$root"' EXIT
trap 'exit 1' INT TERM HUP
for step in $steps; do
  case $step in
    prepare) prepare ;;
    build) build ;;
    *) echo "usage: tests/system/debian13.sh ROOT [prepare | build]" >&2; exit 2 ;;
  esac
done
