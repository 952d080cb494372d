#!/usr/bin/env bash
# Checks the include order of the source folders, installs what is missing,
# builds, and runs every test: the unit and end-to-end tests and the fuzz
# corpus replay under AddressSanitizer + UndefinedBehaviorSanitizer, then the
# Debian package's checks, then the system tests against the packaged binary
# in its own namespaces, then the unit, end-to-end and system tests again
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-includes.sh
bash scripts/install-deps.sh --test

jobs=$(nproc)
# The sanitizer trees are built as unity builds (a few source files per
# compiler run), which halves their build time; the release build that ships
# compiles file by file.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUM_SANITIZE=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The install rules are checked on the tree just built; the system tests run
# the binary of the Debian package, the build that ships.
bash tests/packaging/check.sh build-asan
packaged=$(mktemp -d)
trap 'rm -rf "$packaged"' EXIT
dpkg-deb -x "$(ls build-deb/kestrum-dns_*.deb | head -n 1)" "$packaged"
bash tests/system/run.sh "$packaged/usr/sbin/kestrum-dns"
# The unit tests and the system tests again under ThreadSanitizer.
KESTRUM_JOBS=$jobs bash scripts/tsan.sh
