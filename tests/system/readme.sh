#!/usr/bin/env bash
# The README's commands for a new user, run as written on a fresh copy of this tree: Quick
# start's example, whose build of build/release must print no compiler warning; the port that
# ss shows after -listen 127.0.0.1:0; and cmake --install build/release right after Quick start.
# Each command is first found in the README, word for word. As root, the README's sudo is left
# out, as it says. They run in namespaces of their own: a network with only loopback, where port
# 9000 is free whatever the host runs, and a /usr/local of a fresh tmpfs for the install.
#   tests/system/readme.sh DIR      the copy is made in DIR/brevalo
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/system/common.sh
dir=$(realpath -m "$1")
copy_tree "$dir/brevalo"
cd "$dir/brevalo"

namespaces=
server=
finish() {
  set +e
  for pid in $server $namespaces; do kill -KILL "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
}
trap finish EXIT
trap 'exit 1' INT TERM HUP

readme_says() { # readme_says COMMAND: the README holds COMMAND as it is, and it is shown
  grep -qF -- "$1" README.md || fail "the README does not say: $1"
  echo "# $1"
}
# A command in the namespaces, as if from a shell there.
in_ns() { nsenter -t "$namespaces" -n -m --wd="$PWD" "$@"; }
health() { # health PORT: /health answers ok on PORT
  in_ns timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1 &&
    printf "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" >&3 && cat <&3' _ "$1" |
    tr -d '\r' | grep -qx ok || fail "/health does not answer on port $1"
}
# serve ARG...: scripts/run.sh with these arguments in the background, its banner in
# $dir/banner and its build's output in $dir/build.log, until the banner is whole.
# nsenter runs it in its own place, and run.sh ends by running brevalo in its own: $server is
# the server.
serve() {
  nsenter -t "$namespaces" -n -m --wd="$PWD" scripts/run.sh "$@" >"$dir/banner" 2>"$dir/build.log" &
  server=$!
  for ((i = 0; i < 18000; i++)); do
    grep -q '^open / in your browser$' "$dir/banner" && break
    kill -0 "$server" 2>/dev/null || { cat "$dir/build.log" "$dir/banner"; fail "scripts/run.sh $* ended"; }
    sleep 0.1
  done
  cat "$dir/banner"
}
stop() { kill -KILL "$server"; wait "$server" 2>/dev/null || true; server=; }

start=$(date +%s)
namespaces=$(hold_namespaces --net --mount)
nsenter -t "$namespaces" -m mount -t tmpfs tmpfs /usr/local

echo "== Quick start's example, from a tree never built"
readme_says 'scripts/run.sh -listen 127.0.0.1:9000 -root /srv'
serve -listen 127.0.0.1:9000 -root /srv
grep -i 'warning' "$dir/build.log" && fail "the build printed warnings"
grep -qx 'listening on http://127.0.0.1:9000' "$dir/banner" || fail "not the address given"
health 9000
echo "built in $(elapsed "$start") with no warning; /health answers on port 9000"
stop

echo "== the port picked for port 0"
serve -listen 127.0.0.1:0
readme_says 'ss -ltnp | grep brevalo'
in_ns sh -c 'ss -ltnp | grep brevalo' | tee "$dir/ss"
port=$(sed -n 's/.* 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$dir/ss")
[[ $port =~ ^[0-9]+$ ]] || fail "no port in what ss shows"
health "$port"
echo "/health answers on port $port"
stop

echo "== cmake --install after Quick start (as root, without sudo)"
readme_says 'sudo cmake --install build/release'
in_ns cmake --install build/release | tee "$dir/install"
for file in bin/brevalo share/man/man1/brevalo.1.gz lib/systemd/system/brevalo.service lib/sysusers.d/brevalo.conf; do
  in_ns test -f "/usr/local/$file" || fail "cmake --install did not install /usr/local/$file"
done
echo "installed the program, its manual page, the unit and the user"
echo "the README's commands: $(elapsed "$start")"
