#!/usr/bin/env bash
# Checks the include order of the source folders, installs what is missing,
# builds, and runs every test: the unit and end-to-end tests and the fuzz
# corpus replay under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# system tests against the real binary in its own namespaces, then both again
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-includes.sh
bash scripts/install-deps.sh --test

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUM_TESTS=OFF >/dev/null
cmake --build build --target kestrum-dns -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs"

bash tests/packaging/check.sh build
bash tests/system/run.sh build/kestrum-dns
# The unit tests and the system tests again under ThreadSanitizer.
KESTRUM_JOBS=$jobs bash scripts/tsan.sh
