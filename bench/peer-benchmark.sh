#!/usr/bin/env bash
# Side-by-side benchmark: Kestrum DNS against a peer authoritative server with
# its SQLite backend (caches off, with and without its query log, then its
# defaults) and against a UDP responder that only flips the QR bit (the
# ceiling of this machine); then a freshness run against each server.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/peer-benchmark.sh [options]     (as root)

Builds the release binary (build-release/), installs what the benchmark needs
(dnsperf, nginx-light, pdns-server, pdns-backend-sqlite3, bind9-dnsutils,
sqlite3, python3-dnspython), generates 10,000 names in 100 zones for both
servers, and loads one server at a time, each in its own mount and network
namespaces, on loopback:
  kestrum       Kestrum DNS, with nginx as the management service on :4050
  kestrum-base  the same with the binary given by --baseline (to compare two builds)
  peer-nocache  the peer with its SQLite backend, packet and query caches off
  peer-logging  peer-nocache with its query log on: a line for every query, as
                ours writes (its standard output and error to a file, as ours)
  peer-uncached peer-nocache, also without its zone list and metadata caches
  peer-default  the same peer with its default caches
  responder     bench/peer/qr_flip_responder.cpp, the ceiling
Loads (dnsperf, 10 clients, 100 queries in flight): the mixed file saturating,
the miss-only file saturating, a flood of name errors and refusals with every
name new (3,000,000 names, none asked twice) saturating, and the mixed file at
a fixed rate. Before the loads, dig checks a hit, a wildcard hit, a name error
and a refusal. Over each load it takes the server's CPU time (utime + stime)
and counts its system calls (perf stat, or strace -c where perf is missing)
and its log lines, all per answered query. Ratios: QPS to the responder's, to
each peer's; CPU per query to the responder's.
Freshness run, after the loads, one server at a time: round after round it
commits a change to a name through SQLite (adds it, changes its record or
removes it) and, once the commit has finished, asks that server for the name
(bench/peer/freshness.py), counting stale answers.

Options:
  --duration SECONDS  length of each load (default 15)
  --rate QPS          rate of the fixed-rate load (default 10000)
  --repeat N          full runs; a final table gives the medians (default 3;
                      0 runs the freshness run alone)
  --servers LIST      comma-separated subset of the servers above, in order
  --fresh-rounds N    rounds of the freshness run per server (default 10000;
                      0 skips it)
  --fresh-servers LIST  the servers of the freshness run (default: those of
                      the loads but the responder, which holds no names)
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
fresh_rounds=10000 fresh_servers=""
while (($#)); do
  case $1 in
    --duration) duration=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --servers) servers=$2; shift 2 ;;
    --fresh-rounds) fresh_rounds=$2; shift 2 ;;
    --fresh-servers) fresh_servers=$2; shift 2 ;;
    --binary) binary=$(realpath "$2"); shift 2 ;;
    --baseline) baseline=$(realpath "$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --no-install) install=0; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
if [[ -z $servers ]]; then
  servers=kestrum${baseline:+,kestrum-base},peer-nocache,peer-logging,peer-uncached,peer-default,responder
fi
if [[ -z $fresh_servers ]]; then
  fresh_servers=$(tr , '\n' <<< "$servers" | grep -vx responder | paste -sd, || true)
fi
if [[ ,$fresh_servers, == *,responder,* ]]; then
  echo "the responder holds no names: leave it out of --fresh-servers" >&2
  exit 2
fi
if [[ ,$servers,$fresh_servers, == *,kestrum-base,* && -z $baseline ]]; then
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
if ((fresh_rounds > 0)) && [[ -n $fresh_servers ]]; then
  for kind in ${fresh_servers//,/ }; do
    dir=$out/freshness/$kind
    mkdir -p "$dir"
    echo "freshness: $kind, $fresh_rounds rounds" >&2
    unshare --mount --net --propagation private -- \
      bash "$root/bench/peer/serve_one.sh" --freshness "$fresh_rounds" "$kind" "$out/data" "$dir" \
      "$duration" "$rate" "$binary" "$responder" "$baseline" || echo "freshness: $kind failed (see $dir)" >&2
  done
  /usr/bin/python3 "$root/bench/peer/summarize.py" "$out" --freshness | tee "$out/freshness.txt"
fi
echo "results in $out" >&2
