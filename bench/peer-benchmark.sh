#!/usr/bin/env bash
# Side-by-side benchmark: Kestrum DNS against a peer authoritative server with
# its SQLite backend (caches off, then its defaults) and against a UDP
# responder that only flips the QR bit (the ceiling of this machine).
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/peer-benchmark.sh [options]     (as root)

Builds the release binary (build-release/), installs what the benchmark needs
(dnsperf, nginx-light, pdns-server, pdns-backend-sqlite3, bind9-dnsutils,
sqlite3), generates 10,000 names in 100 zones for both servers, and loads one
server at a time, each in its own mount and network namespaces, on loopback:
  kestrum       Kestrum DNS, with nginx as the management service on :4050
  kestrum-base  the same with the binary given by --baseline (to compare two builds)
  peer-nocache  the peer with its SQLite backend, packet and query caches off
  peer-uncached the same, also without its zone list and metadata caches
  peer-default  the same peer with its default caches
  responder     bench/peer/qr_flip_responder.cpp, the ceiling
Loads (dnsperf, 10 clients, 100 queries in flight): the mixed file saturating,
the miss-only file saturating, and the mixed file at a fixed rate. Before the
loads, dig checks a hit, a wildcard hit, a name error and a refusal. Over each
load it takes the server's CPU time (utime + stime) and counts its system
calls (perf stat, or strace -c where perf is missing), both per answered query.

Options:
  --duration SECONDS  length of each load (default 15)
  --rate QPS          rate of the fixed-rate load (default 10000)
  --repeat N          full runs; a final table gives the medians (default 3)
  --servers LIST      comma-separated subset of the servers above, in order
  --binary PATH       load this kestrum-dns instead of building build-release/
  --baseline PATH     the kestrum-dns that kestrum-base loads (adds kestrum-base
                      to the default servers, right after kestrum)
  --out DIR           results (default /tmp/kestrum-peer-bench/<date-time>)
  --no-install        do not run apt-get
  -h, --help          this text
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/load_common.sh"
duration=15 rate=10000 repeat=3 install=1 binary="" baseline="" out="" servers=""
while (($#)); do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --binary) binary=$(realpath "$2"); shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if [[ -z $servers ]]; then
  servers=kestrum${baseline:+,kestrum-base},peer-nocache,peer-uncached,peer-default,responder
fi
if [[ ,$servers, == *,kestrum-base,* && -z $baseline ]]; then
  echo "kestrum-base needs --baseline PATH" >&2
  exit 2
fi
if ((EUID != 0)); then
  echo "run as root: the servers run in namespaces of their own" >&2
  exit 2
fi
out=$(realpath -m "${out:-/tmp/kestrum-peer-bench/$(date +%Y%m%d-%H%M%S)}")
mkdir -p "$out"

if ((install)); then
  bash "$root/bench/peer/install.sh"
fi

[[ -n $binary ]] || binary=$(build_release_binary "$root")
responder=$out/qr_flip_responder
g++ -O2 -std=c++20 -Wall -Wextra -o "$responder" "$root/bench/peer/qr_flip_responder.cpp"

/usr/bin/python3 "$root/bench/peer/make_dataset.py" "$out/data" \
  /usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql

KESTRUM_BENCH_OUTER_NS="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)"
export KESTRUM_BENCH_OUTER_NS
for ((run = 1; run <= repeat; run++)); do
  for kind in ${servers//,/ }; do
    dir=$out/run$run/$kind
    mkdir -p "$dir"
    echo "run $run/$repeat: $kind" >&2
    unshare --mount --net --propagation private -- \
      bash "$root/bench/peer/serve_one.sh" "$kind" "$out/data" "$dir" "$duration" "$rate" \
      "$binary" "$responder" "$baseline" || echo "run $run: $kind failed (see $dir)" >&2
  done
  /usr/bin/python3 "$root/bench/peer/summarize.py" "$out" "run$run" | tee "$out/run$run/table.txt"
done
if ((repeat > 1)); then
  /usr/bin/python3 "$root/bench/peer/summarize.py" "$out" | tee "$out/median.txt"
fi
echo "results in $out" >&2
