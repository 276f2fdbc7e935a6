#!/usr/bin/env bash
# Installs what building and testing brevalo need, skipping what is already there.
#   scripts/deps.sh          the compiler, CMake, Boost and GoogleTest
#   scripts/deps.sh --test   also clang (sanitizers, fuzzing), Chromium, nginx, groff and the npm packages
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
packages=(g++ cmake ninja-build "${boost[@]}" libgtest-dev)
if [[ "${1:-}" == --test ]]; then
  packages+=(clang libclang-rt-dev chromium nginx-light openssl groff-base nodejs npm procps)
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

if [[ "${1:-}" == --test && -f package-lock.json && ! -d node_modules/playwright-core ]]; then
  npm ci --no-audit --no-fund >&2
fi
