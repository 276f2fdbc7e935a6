#!/usr/bin/env bash
# Builds the Debian package from the tree this script is in, a throwaway copy (the build
# leaves its products in it), and checks it with lintian; the .deb and .changes land in the
# directory above the tree. Compiler warnings are errors. DEB_BUILD_OPTIONS as usual, e.g.
# "nocheck" to leave out the tests; DEB_CXXFLAGS_APPEND is added to the compiler's flags.
#   tests/system/package.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

rm -f ../brevalo_*.deb ../brevalo-dbgsym_*.deb ../brevalo_*.changes ../brevalo_*.buildinfo
export DEB_BUILD_OPTIONS="terse parallel=2 ${DEB_BUILD_OPTIONS:-}"
DEB_CXXFLAGS_APPEND="-Werror ${DEB_CXXFLAGS_APPEND:-}" dpkg-buildpackage -us -uc -b

changes=$(echo ../brevalo_*.changes)
echo "lintian $(lintian --version | awk '{print $2}') on ${changes#../}:"
# As nobody, which lintian prefers to root, on copies in a directory of its own: nobody may not
# be able to reach the tree. Any error fails.
checked=$(mktemp -d)
trap 'rm -rf "$checked"' EXIT
cp ../brevalo_*.changes ../brevalo_*.buildinfo ../brevalo*_*.deb "$checked"
chmod -R a+rX "$checked"
cd "$checked"
setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME=/tmp \
  lintian --fail-on error --info --pedantic "${changes#../}"
echo "lintian: no errors"
