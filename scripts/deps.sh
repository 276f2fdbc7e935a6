#!/usr/bin/env bash
# Installs what building and testing brevalo need, skipping what is already there.
#   scripts/deps.sh          what the program needs: the compiler, CMake, Ninja, Boost
#   scripts/deps.sh --test   also what scripts/test.sh needs: GoogleTest, groff, clang (sanitizers,
#                            fuzzing), Chromium and Debian's default monospace font (DejaVu),
#                            nginx, tmux, Node.js and the npm packages, python3-websockets (a
#                            WebSocket client not our own), ip and tc (the benchmark's slow
#                            links, a test's cut link), and the tools for the
#                            Debian 13 stages (debootstrap, systemd-nspawn, what the Debian
#                            package is built with, lintian, podman with runc)
# Debian 12 (bookworm) has Boost 1.81 as versioned packages; Debian 13 and later have 1.83 or
# newer as the default ones.
set -euo pipefail
cd "$(dirname "$0")/.."

. /etc/os-release
if [[ ${VERSION_CODENAME:-} == bookworm ]]; then
  boost=(libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev)
else
  boost=(libboost-dev libboost-json-dev libboost-url-dev)
fi
packages=(g++ cmake ninja-build "${boost[@]}")
if [[ "${1:-}" == --test ]]; then
  packages+=(libgtest-dev groff-base clang libclang-rt-dev chromium fonts-dejavu-core nginx-light openssl tmux nodejs npm procps
             python3-websockets iproute2 debootstrap systemd-container build-essential debhelper pkgconf lintian podman runc)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from outside Debian; what matters is that node and npm run.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/#nodejs/}"); missing=("${missing[@]/#npm/}")
fi
read -r -a missing <<<"${missing[*]:-}"

if ((${#missing[@]})); then
  sudo=(); [[ $(id -u) == 0 ]] || sudo=(sudo)
  echo "installing: ${missing[*]}" >&2
  "${sudo[@]}" apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
fi

if [[ "${1:-}" == --test ]]; then
  # playwright-core is pinned to the last release that supports Node.js 18, the one Debian 12
  # ships; Debian 13 ships 20.
  node_major=$(node -p 'process.versions.node.split(".")[0]')
  if ((node_major < 18)); then
    echo "the browser tests need Node.js 18 or newer; node is $(node --version)" >&2
    exit 1
  fi
  # Installs again when node_modules/ does not hold exactly the locked versions.
  if ! node -e 'for (const [dir, p] of Object.entries(require("./package-lock.json").packages))
                  if (dir && require(`./${dir}/package.json`).version !== p.version) process.exit(1)' 2>/dev/null; then
    npm ci --no-audit --no-fund >&2
  fi
fi
