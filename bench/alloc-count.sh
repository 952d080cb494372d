#!/usr/bin/env bash
# Heap calls per answered query of a kestrum-dns binary, by kind of query.
# Run as root: flock /work/notes/bench.lock bench/alloc-count.sh --binary PATH
#
# Counts libc's malloc, calloc, realloc and free calls in the server process
# (perf uprobes, all threads; the reporter's included, nginx's not) and the
# bytes malloc was asked for, while dnsperf sends one kind of query at a time
# (hits, wildcard hits, name errors, refusals: the benchmark's data set), and
# divides by the answered queries. With --callers it also records where the
# mallocs of each kind come from (perf record -g, report in OUT/<kind>.callers).
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: bench/alloc-count.sh [options]     (as root)
  --binary PATH       the kestrum-dns to measure, built with -DKESTRUM_JEMALLOC=OFF
                      (default: build-release-glibc/, built so)
  --rate QPS          dnsperf's rate; 0 sends as fast as the server answers (default 500; the probes slow the server)
  --duration SECONDS  length of each kind's load (default 4)
  --callers           also record the call chains of the mallocs
  --out DIR           results (default /tmp/kestrum-alloc-count/<date-time>)
EOF
}

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/load_common.sh"
libc=/lib/x86_64-linux-gnu/libc.so.6
kinds=(hit wildcard name_error refusal)

if [[ ${1:-} == --inside ]]; then
  # In mount and network namespaces of our own (see below).
  shift
  binary=$1 data=$2 out=$3 rate=$4 duration=$5 callers=$6
  server_pid="" nginx_pid=""
  cleanup() {
    [[ -n $server_pid ]] && { kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; }
    [[ -n $nginx_pid ]] && { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; }
  }
  trap cleanup EXIT
  ip link set lo up
  mount -t tmpfs -o mode=0755 kestrum-alloc-home /home
  mkdir -p /home/root/kestrum/config /home/root/scratch
  cp "$data/kestrum-dns.db" /home/root/kestrum/config/
  start_management_service "$root" /home/root/scratch/nginx
  "$binary" < /dev/null > /dev/null 2> "$out/server.log" &
  server_pid=$!
  for _ in $(seq 100); do
    dig @127.0.0.1 +time=1 +tries=1 ready.invalid. A > /dev/null 2>&1 && break
    sleep 0.2
  done
  load=(-s 127.0.0.1 -c 10 -q 100 -l "$duration")
  ((rate > 0)) && load+=(-Q "$rate")
  events=probe_libc:malloc,probe_libc:calloc,probe_libc:realloc,probe_libc:free
  for kind in "${kinds[@]}"; do
    dnsperf "${load[@]}" -d "$data/$kind.txt" -l 1 > /dev/null 2>&1 || true  # warm up
    perf stat -x, -e "$events" -o "$out/$kind.stat" -p "$server_pid" > /dev/null 2>&1 &
    stat_pid=$!
    perf record -q -e probe_libc:malloc_size -o "$out/$kind.bytes.data" -p "$server_pid" > /dev/null 2>&1 &
    bytes_pid=$!
    sleep 0.5
    dnsperf "${load[@]}" -d "$data/$kind.txt" > "$out/$kind.dnsperf" 2>&1 || true
    kill -INT "$stat_pid" "$bytes_pid"; wait "$stat_pid" "$bytes_pid" 2>/dev/null || true
    if ((callers)); then
      perf record -q --call-graph dwarf,16384 -e probe_libc:malloc -o "$out/$kind.callers.data" -p "$server_pid" -- sleep 2 \
        > /dev/null 2>&1 &
      record_pid=$!
      sleep 0.3
      dnsperf "${load[@]}" -d "$data/$kind.txt" -l 1 > /dev/null 2>&1 || true
      wait "$record_pid" || true
      perf report -i "$out/$kind.callers.data" --stdio --no-children -g caller,0.5,callee,function --percent-limit 1 \
        > "$out/$kind.callers" 2>/dev/null || true
    fi
  done
  exit 0
fi

binary="" rate=500 duration=4 callers=0 out=""
while (($#)); do
  case $1 in
    --binary) binary=$(realpath "$2"); shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    --callers) callers=1; shift ;;
    --out) out=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
((EUID == 0)) || { echo "run as root" >&2; exit 2; }
out=$(realpath -m "${out:-/tmp/kestrum-alloc-count/$(date +%Y%m%d-%H%M%S)}")
mkdir -p "$out/data"
[[ -n $binary ]] || binary=$(build_release_binary "$root" glibc -DKESTRUM_JEMALLOC=OFF)
# jemalloc has its own malloc and its own operator new, which probes on libc's
# never see: the counts would be zero. The calls made are the same either way.
if ldd "$binary" | grep -q libjemalloc; then
  echo "$binary allocates with jemalloc; count a build with -DKESTRUM_JEMALLOC=OFF" >&2
  exit 2
fi

# The probes are the system's, made once and kept.
perf probe -l 2>/dev/null > "$out/probes"
for probe in malloc calloc realloc free; do
  grep -q "probe_libc:$probe " "$out/probes" || perf probe -q -x "$libc" "$probe" > /dev/null
done
grep -q "probe_libc:malloc_size " "$out/probes" || perf probe -q -x "$libc" 'malloc_size=malloc size=%di:u64' > /dev/null

/usr/bin/python3 "$root/bench/peer/make_dataset.py" "$out/data" \
  /usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql  # bash bench/peer/install.sh installs it
[[ -f $out/data/kestrum-dns.db ]] || { echo "no data set made" >&2; exit 1; }
# One file per kind, from the mixed load (its lines tell the kinds apart by their names).
grep -E '^host'      "$out/data/mixed.txt" > "$out/data/hit.txt"
grep -E '^w[0-9]+\.dyn\.' "$out/data/mixed.txt" > "$out/data/wildcard.txt"
grep -E '^nx'        "$out/data/mixed.txt" > "$out/data/name_error.txt"
grep -E '^www\.site' "$out/data/mixed.txt" > "$out/data/refusal.txt"

unshare --mount --net --propagation private -- bash "$0" --inside "$binary" "$out/data" "$out" "$rate" "$duration" "$callers"

printf '%-11s %9s %8s %8s %8s %8s %8s %10s\n' kind answered malloc calloc realloc free 'all/q' 'bytes/q'
for kind in "${kinds[@]}"; do
  answered=$(awk '/Queries completed:/ {print $3}' "$out/$kind.dnsperf")
  bytes=$(perf script -i "$out/$kind.bytes.data" -F event,trace 2>/dev/null |
    awk '{for (i = 1; i <= NF; i++) if ($i ~ /^size=/) {sub(/^size=/, "", $i); s += $i}} END {print s + 0}')
  awk -F, -v kind="$kind" -v n="${answered:-0}" -v bytes="$bytes" '
    $3 ~ /probe_libc:/ {name = $3; sub(/.*:/, "", name); c[name] = $1}
    END {
      if (n == 0) {printf "%-11s no answers\n", kind; exit}
      all = c["malloc"] + c["calloc"] + c["realloc"]
      printf "%-11s %9d %8.2f %8.2f %8.2f %8.2f %8.2f %10.0f\n", kind, n, c["malloc"] / n, c["calloc"] / n,
        c["realloc"] / n, c["free"] / n, all / n, bytes / n
    }' "$out/$kind.stat"
done | tee "$out/table.txt"
echo "results in $out" >&2
