#!/usr/bin/env bash
# Installs what is missing, builds brevalo and starts it; arguments go to brevalo.
#   scripts/run.sh -listen 127.0.0.1:8022
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
# The program and its manual page: all that cmake --install build/release installs.
cmake --build build/release >&2
exec build/release/brevalo "$@"
