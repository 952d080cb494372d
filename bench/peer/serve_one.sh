#!/usr/bin/env bash
# Runs one server of the side-by-side benchmark and loads it. Meant to run
# inside fresh mount and network namespaces (peer-benchmark.sh starts it with
# unshare), so port 53, port 4050 and /home are this run's alone.
#
# Usage: serve_one.sh [--freshness ROUNDS] KIND DATA_DIR OUT_DIR DURATION RATE KESTRUM_BINARY RESPONDER_BINARY [BASELINE_BINARY]
#   KIND: kestrum | kestrum-base | peer-nocache | peer-logging | peer-uncached | peer-default | responder
#   (kestrum-base is Kestrum DNS run from BASELINE_BINARY)
# Writes into OUT_DIR: checks.txt, <load>.json (dnsperf figures), <load>.extra
# and server.extra (memory, report counts, the server's CPU time and system
# calls over each load, as key=value lines). With --freshness, instead of the
# loads, ROUNDS rounds of freshness.py (commit a change, then ask for it) into
# OUT_DIR/freshness.json.
set -euo pipefail

fresh_rounds=0
if [[ ${1:-} == --freshness ]]; then fresh_rounds=$2; shift 2; fi
kind=$1 data=$2 out=$3 duration=$4 rate=$5 kestrum_binary=$6 responder_binary=$7
[[ $kind == kestrum-base ]] && kestrum_binary=${8:?kestrum-base needs a baseline binary}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../load_common.sh"
python=/usr/bin/python3
scratch=$out/scratch
server_pid="" nginx_pid="" counter_pid=""

# peer-benchmark.sh passes the namespaces it runs in; ours must be others.
if [[ -z ${KESTRUM_BENCH_OUTER_NS:-} ||
      $KESTRUM_BENCH_OUTER_NS == "$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt)" ||
      $KESTRUM_BENCH_OUTER_NS == "$(readlink /proc/self/ns/net) "* ||
      $KESTRUM_BENCH_OUTER_NS == *" $(readlink /proc/self/ns/mnt)" ]]; then
  echo "serve_one.sh must run in network and mount namespaces of its own (use peer-benchmark.sh)" >&2
  exit 2
fi

cleanup() {
  local status=$?
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true; fi
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; fi
  exit "$status"
}
trap cleanup EXIT

ip link set lo up
mkdir -p "$scratch"
mount -t tmpfs -o mode=0755 kestrum-bench "$scratch"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# utime + stime of a process, all its threads, in clock ticks.
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Counts the server's system calls until stop_syscall_count; perf where it
# is installed, strace otherwise (which slows the server down a lot more).
start_syscall_count() {
  local file=$1
  if command -v perf > /dev/null; then
    perf stat -e raw_syscalls:sys_enter -x, -o "$file.perf" -p "$server_pid" > /dev/null 2>&1 &
  else
    strace -c -f -o "$file.strace" -p "$server_pid" > /dev/null 2>&1 &
  fi
  counter_pid=$!
  sleep 0.5  # attached before the load starts
}
# Sets `syscalls` (empty when the count failed). Not run in a subshell: it
# waits for the counter, which only this shell can.
stop_syscall_count() {
  local file=$1
  kill -INT "$counter_pid" 2>/dev/null; wait "$counter_pid" 2>/dev/null || true
  if [[ -f $file.perf ]]; then
    syscalls=$(awk -F, '$3 ~ /raw_syscalls:sys_enter/ {print $1}' "$file.perf")
  else
    syscalls=$(awk '$NF == "total" {print $(NF - 2)}' "$file.strace" 2>/dev/null)
  fi
}

start_server() {
  case $kind in
    kestrum|kestrum-base)
      # The server's files live under a tmpfs over /home, so the host's stay untouched.
      mount -t tmpfs -o mode=0755 kestrum-bench-home /home
      mkdir -p /home/root/kestrum/config
      cp "$data/kestrum-dns.db" /home/root/kestrum/config/kestrum-dns.db
      start_management_service "$here/../.." "$scratch/nginx"
      "$kestrum_binary" < /dev/null > /dev/null 2> "$scratch/server.log" &
      ;;
    peer-nocache|peer-logging|peer-uncached|peer-default)
      mkdir -p "$scratch/peer"
      cp "$data/peer.sqlite3" "$scratch/peer/peer.sqlite3"
      sed "s|@DIR@|$scratch/peer|g" "$here/pdns.conf.in" > "$scratch/peer/pdns.conf"
      [[ $kind != peer-default ]] && cat "$here/pdns-nocache.conf" >> "$scratch/peer/pdns.conf"
      [[ $kind == peer-uncached ]] && cat "$here/pdns-uncached.conf" >> "$scratch/peer/pdns.conf"
      [[ $kind == peer-logging ]] && cat "$here/pdns-logging.conf" >> "$scratch/peer/pdns.conf"
      # Its log goes where ours does: a file on this run's tmpfs.
      pdns_server --config-dir="$scratch/peer" > "$scratch/server.log" 2>&1 &
      ;;
    responder)
      "$responder_binary" 127.0.0.1 53 > "$scratch/server.log" 2>&1 &
      ;;
  esac
  server_pid=$!
}

wait_ready() {
  local deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    kill -0 "$server_pid" 2>/dev/null || return 1
    dig @127.0.0.1 +time=1 +tries=1 ready.invalid. A > /dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# Each check: the response code must match and the answer must hold the text.
run_checks() {
  local ok=0 name type rcode expect reply
  : > "$out/checks.txt"
  while IFS=$'\t' read -r name type rcode expect; do
    reply=$(dig @127.0.0.1 +norecurse +time=2 +tries=1 "$name" "$type" 2>&1 || true)
    if ! grep -q "status: $rcode," <<< "$reply" ||
       { [[ $expect != - ]] && ! awk '/ANSWER SECTION/ {a=1; next} /^$/ {a=0} a' <<< "$reply" | grep -qF -- "$expect"; }; then
      echo "FAIL $name $type (want $rcode '$expect')" >> "$out/checks.txt"
      ok=1
    else
      echo "ok $name $type $rcode" >> "$out/checks.txt"
    fi
  done < "$data/checks.txt"
  return $ok
}

access_lines() { [[ -f $scratch/nginx/access.log ]] && wc -l < "$scratch/nginx/access.log" || echo 0; }
log_lines() { wc -l < "$scratch/server.log" 2>/dev/null || echo 0; }

# load NAME FILE [extra dnsperf options]
run_load() {
  local name=$1 file=$2; shift 2
  local before logged_before sampler ticks_before ticks_after syscalls completed
  before=$(access_lines)
  logged_before=$(log_lines)
  start_syscall_count "$scratch/$name"
  ticks_before=$(cpu_ticks "$server_pid")
  ( while kill -0 "$server_pid" 2>/dev/null; do rss_kb "$server_pid"; sleep 0.5; done ) > "$scratch/$name.rss" &
  sampler=$!
  dnsperf -s 127.0.0.1 -d "$file" -c 10 -q 100 -l "$duration" -v "$@" > "$scratch/$name.dnsperf" 2>&1 || true
  ticks_after=$(cpu_ticks "$server_pid")
  stop_syscall_count "$scratch/$name"
  kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
  $python "$here/dnsperf_stats.py" "$scratch/$name.dnsperf" > "$out/$name.json"
  completed=$($python -c 'import json, sys; print(json.load(open(sys.argv[1]))["completed"])' "$out/$name.json")
  grep -v '^>' "$scratch/$name.dnsperf" > "$out/$name.dnsperf-summary" || true
  rm -f "$scratch/$name.dnsperf"
  sleep 2  # the access log is flushed every second
  {
    echo "rss_max_kb=$(sort -n "$scratch/$name.rss" | tail -1)"
    if ((completed > 0)); then
      awk -v t=$((ticks_after - ticks_before)) -v hz="$(getconf CLK_TCK)" -v n="$completed" \
        'BEGIN {printf "cpu_us_per_query=%.3f\n", t / hz * 1e6 / n}'
      [[ -n $syscalls ]] && awk -v s="$syscalls" -v n="$completed" 'BEGIN {printf "syscalls_per_query=%.3f\n", s / n}'
      # Shows which servers log every query: those write about one line each.
      awk -v l=$(($(log_lines) - logged_before)) -v n="$completed" 'BEGIN {printf "log_lines_per_query=%.3f\n", l / n}'
    fi
    if [[ $kind == kestrum* ]]; then
      tail -n +"$((before + 1))" "$scratch/nginx/access.log" |
        awk '{n++} $2 == 1 {c++} END {printf "reports=%d\nnew_connections=%d\n", n, c}'
    fi
  } > "$out/$name.extra"
}

start_server
if ! wait_ready; then
  echo "ready=false" > "$out/server.extra"
  echo "$kind did not come up; its log:" >&2
  tail -20 "$scratch/server.log" >&2 || true
  exit 1
fi
sleep 1
echo "rss_idle_kb=$(rss_kb "$server_pid")" > "$out/server.extra"
if [[ $kind != responder ]] && ! run_checks; then
  echo "checks=failed" >> "$out/server.extra"
  cat "$out/checks.txt" >&2
  exit 1
fi

if ((fresh_rounds > 0)); then
  case $kind in
    kestrum*) schema=kestrum database=/home/root/kestrum/config/kestrum-dns.db ;;
    peer-*) schema=peer database=$scratch/peer/peer.sqlite3 ;;
    *) echo "$kind has no database to change" >&2; exit 2 ;;
  esac
  $python "$here/freshness.py" "$schema" "$database" "$fresh_rounds" > "$out/freshness.json"
  exit 0
fi

run_load mixed-saturating "$data/mixed.txt"
sleep 1
run_load miss-saturating "$data/miss-only.txt"
sleep 1
run_load flood-saturating "$data/flood.txt"
# The server hands freed memory back once a whole 5 s check interval has
# been quiet, so at the latest 10 s after the load.
sleep 11
echo "rss_after_kb=$(rss_kb "$server_pid")" >> "$out/server.extra"
run_load mixed-fixed "$data/mixed.txt" -Q "$rate"
kill -0 "$server_pid" 2>/dev/null && echo "alive_at_end=true" >> "$out/server.extra"
