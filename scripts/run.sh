#!/usr/bin/env bash
# Installs what is missing, builds the release binary and runs the server.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_TESTS=OFF
cmake --build build --target kestrum-dns
exec build/kestrum-dns
