#!/usr/bin/env bash
# A first load check: dnsperf at a moderate fixed rate against the release
# binary, in fresh mount and network namespaces, with nginx standing in for
# the management service. Fails when any query is lost.
#
# Usage (as root): bench/dnsperf_smoke.sh [--binary PATH] [--rate QPS] [--duration SECONDS]
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/load_common.sh"
binary="" rate=2000 duration=10
while (($#)); do
  case $1 in
    --binary) binary=$(realpath "$2"); shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --duration) duration=$2; shift 2 ;;
    *) echo "usage: $0 [--binary PATH] [--rate QPS] [--duration SECONDS]" >&2; exit 2 ;;
  esac
done

if [[ ${KESTRUM_SMOKE_INSIDE:-} != 1 ]]; then
  [[ -n $binary ]] || binary=$(build_release_binary "$root")
  exec unshare --mount --net --propagation private -- \
    env KESTRUM_SMOKE_INSIDE=1 bash "$0" --binary "$binary" --rate "$rate" --duration "$duration"
fi

# From here on: inside the namespaces, so port 53, port 4050 and /home are ours.
scratch=$(mktemp -d /tmp/kestrum-dnsperf-smoke.XXXXXX)
server_pid="" nginx_pid=""
cleanup() {
  local status=$?
  for pid in $server_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  exit "$status"
}
trap cleanup EXIT

ip link set lo up
mount -t tmpfs -o mode=0755 kestrum-smoke /home
mkdir -p /home/root/kestrum/config

# 100 names with an A record; queries: 60% hits, 20% name errors, 20% refusals.
/usr/bin/python3 - "$scratch/queries" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect("/home/root/kestrum/config/kestrum-dns.db")
db.execute("CREATE TABLE IF NOT EXISTS dns (bucket TEXT, domain TEXT, value TEXT, owner TEXT, "
           "PRIMARY KEY (bucket, domain))")
rows = [("Records", "smoke.example.", json.dumps([{"name": "smoke.example.", "type": "A",
                                                    "value": "192.0.2.1", "ttl": 300}]), None)]
for i in range(100):
    name = f"host{i}.smoke.example."
    rows.append(("Records", name, json.dumps([{"name": name, "type": "A", "value": f"192.0.2.{i + 1}",
                                               "ttl": 300}]), None))
db.executemany("INSERT OR REPLACE INTO dns VALUES (?, ?, ?, ?)", rows)
db.commit()
with open(sys.argv[1], "w") as f:
    for i in range(1000):
        kind = i % 10
        if kind < 6:
            f.write(f"host{i % 100}.smoke.example. A\n")
        elif kind < 8:
            f.write(f"missing{i}.smoke.example. A\n")
        else:
            f.write(f"elsewhere{i}.invalid. A\n")
PY

start_management_service "$root" "$scratch/nginx"

"$binary" < /dev/null > /dev/null 2> "$scratch/server.log" &
server_pid=$!
for _ in $(seq 50); do
  dig +short +tries=1 +time=1 @127.0.0.1 host1.smoke.example. A | grep -q 192.0.2.2 && break
  sleep 0.1
done
dig +short +tries=1 +time=1 @127.0.0.1 host1.smoke.example. A | grep -q 192.0.2.2 || {
  echo "server did not answer:"; cat "$scratch/server.log"; exit 1; }

dnsperf -s 127.0.0.1 -d "$scratch/queries" -Q "$rate" -l "$duration" -c 4 -t 2 > "$scratch/dnsperf.txt"
sed -n '/Statistics:/,$p' "$scratch/dnsperf.txt"
lost=$(awk '/Queries lost:/ {print $3}' "$scratch/dnsperf.txt")
qps=$(awk '/Queries per second:/ {print $4}' "$scratch/dnsperf.txt")
echo "rate asked: $rate/s, achieved: $qps/s, lost: $lost"
kill -0 "$server_pid" || { echo "server died"; exit 1; }
[[ $lost == 0 ]]
