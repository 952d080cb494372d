#!/usr/bin/env bash
# ThreadSanitizer: builds the server and its tests in build-tsan with
# -fsanitize=thread (a unity build; the fuzz targets, single-threaded, are
# left to the other builds), runs the unit and end-to-end tests, then the
# system tests against the TSan binary. Any report fails the run.
#
#   scripts/tsan.sh            unit tests and system tests
#   scripts/tsan.sh --unit     unit tests only
#
# KESTRUM_JOBS sets the number of compiler and test processes (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KESTRUM_JOBS:-$(nproc)}

# -O1: fast enough under TSan, and below the level at which g++ 12 gives
# false array-bounds warnings in the tests.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DKESTRUM_TSAN=ON \
  -DCMAKE_UNITY_BUILD=ON -DKESTRUM_FUZZ=OFF >/dev/null
cmake --build build-tsan -j "$jobs"

options="second_deadlock_stack=1 history_size=4"
# Suppressions, if ever needed, are for third-party code only.
[ -f scripts/tsan.supp ] && options="$options suppressions=$PWD/scripts/tsan.supp"
export TSAN_OPTIONS="halt_on_error=1 $options"
ctest --test-dir build-tsan --output-on-failure -j "$jobs"
[ "${1:-}" = "--unit" ] && exit 0

# The server's standard error is the log the system tests read, so its
# reports go to files instead, one per process, and are checked afterwards.
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
status=0
TSAN_OPTIONS="$options log_path=$reports/tsan" \
  bash tests/system/run.sh build-tsan/kestrum-dns || status=$?
if compgen -G "$reports/tsan.*" >/dev/null; then
  cat "$reports"/tsan.* >&2
  echo "ThreadSanitizer reported problems in the server" >&2
  exit 1
fi
exit "$status"
