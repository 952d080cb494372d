#!/usr/bin/env bash
# Builds one fuzz target with clang's libFuzzer (plus ASan and UBSan) and runs
# it for a bounded time:
#
#   fuzz/run-libfuzzer.sh fuzz_message 600
#
# The checked-in corpus fuzz/corpus/TARGET seeds a working corpus under the
# build directory, so new inputs never touch the tree; crashes, leaks and
# time-outs land in BUILD/findings/TARGET/. Copy a finding into
# fuzz/corpus/TARGET once it is fixed, so the ordinary test run replays it.
# Set KESTRUM_FUZZ_BUILD to use another build directory, and KESTRUM_FUZZ_JOBS
# to build with more than one compiler process.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS   (TARGET: $(cd "$(dirname "$0")" && ls fuzz_*.cpp | sed 's/\.cpp$//' | tr '\n' ' '))" >&2
  exit 2
fi
target=$1
seconds=$2
cd "$(dirname "$0")/.."
source_dir=$PWD
[ -f "fuzz/$target.cpp" ] || { echo "no such fuzz target: fuzz/$target.cpp" >&2; exit 2; }
[ -d "fuzz/corpus/$target" ] || { echo "no seed corpus: fuzz/corpus/$target" >&2; exit 2; }

build=$(realpath -m "${KESTRUM_FUZZ_BUILD:-build-libfuzzer}")
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRUM_LIBFUZZER=ON -DKESTRUM_SANITIZE=ON -DKESTRUM_TESTS=OFF >/dev/null
cmake --build "$build" --target "$target" -j "${KESTRUM_FUZZ_JOBS:-1}"

work="$build/corpus/$target"
findings="$build/findings/$target"
mkdir -p "$work" "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$findings"
# -rss_limit_mb and -timeout turn runaway memory or a hang into a finding.
exec "$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
  -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$findings/" "$work" "$source_dir/fuzz/corpus/$target"
