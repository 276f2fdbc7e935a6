# What the system test scripts share; sourced, from the repository's top directory.

# The tree as git sees it (tracked files and new ones not ignored, as they are in the work
# tree), copied into the directory dest: a clean source tree without build/ or node_modules/.
copy_tree() {
  local dest=$1
  rm -rf "$dest" && mkdir -p "$dest"
  git ls-files -z --cached --others --exclude-standard \
    | tar --null -T - --ignore-failed-read -c 2>/dev/null | tar -x -C "$dest"
}

# Unmounts whatever is mounted under root, deepest first, so that nothing of the host shows
# through it any more (and no rm -rf of the root reaches the host's /dev).
unmount_under() {
  local root=$1 point
  awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo \
    | sort -r | while read -r point; do
        umount "$point" 2>/dev/null || umount -l "$point"
      done
}

# Pseudo-terminals for the tests, and /proc for everything, in the root.
mount_root() {
  local root=$1
  mount --bind /proc "$root/proc"
  mount --bind /dev "$root/dev"
  mount --bind /dev/pts "$root/dev/pts"
}

# A command in the root as its root user, with a clean environment.
in_root() {
  local root=$1; shift
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}

# A process that holds new namespaces of the kinds given, as unshare takes them (--net,
# --mount); a new network has loopback up. Prints its PID, for nsenter -t PID; kill it by that
# PID to let the namespaces go.
hold_namespaces() {
  local pid i
  unshare "$@" sleep infinity >/dev/null 2>&1 &
  pid=$!
  # unshare makes the namespaces, then becomes the sleep.
  for ((i = 0; i < 50; i++)); do
    [[ $(readlink "/proc/$pid/ns/net") != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.1
  done
  nsenter -t "$pid" -n ip link set lo up
  echo "$pid"
}

# What a terminal showed, read from standard input: without its control sequences and CRs.
plain_text() { sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g'; }

fail() { echo "FAILED: $*" >&2; exit 1; }
expect_line() { # expect_line LINE FILE: FILE has LINE, whole
  grep -qxF -- "$1" "$2" || fail "expected the line \"$1\" in:"$'\n'"$(cat "$2")"
}

# Seconds since start, for the stages' timings: elapsed START.
elapsed() { echo "$(($(date +%s) - $1)) s"; }
