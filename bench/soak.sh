#!/usr/bin/env bash
# Soak: a long fixed-rate load over UDP and TCP, with idle TCP connections
# held open beside it, then phases of abuse under a lighter load: slow
# readers that send 128 queries for a large answer and never read,
# connections that send only a length prefix, queries for a stored list of
# 200,000 elements, a management service that takes connections and never
# answers, and a loopback slowed to 1 Mbit/s under queries for a 2 KB answer;
# against the release binary in fresh mount and network namespaces (nginx
# stands in for the management service). Open descriptors, threads and resident memory are
# sampled every second; after each phase they must come back to their idle
# level within seconds, and the server must still answer correctly.
#
# Usage (as root): bench/soak.sh [--binary PATH] [--minutes N] [--abuse-minutes N] [--udp-rate QPS]
#                                [--tcp-rate QPS] [--idle-connections N] [--slow-readers N]
#                                [--prefix-only N] [--out DIR]
# Defaults: 10 minutes of load, 2 minutes of each abusive phase, 1,500
# queries/s over UDP, 150/s over TCP, 40 idle connections, 50 slow readers,
# 2,000 prefix-only connections. Figures go to OUT (default
# /tmp/kestrum-soak/<date-time>): samples.tsv (one line a second) and summary.txt.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/load_common.sh"
binary="" minutes=10 abuse_minutes=2 udp_rate=1500 tcp_rate=150 idle=40 slow_readers=50 prefix_only=2000 out=""
while (($#)); do
  case $1 in
    --binary) binary=$(realpath "$2"); shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --abuse-minutes) abuse_minutes=$2; shift 2 ;;
    --slow-readers) slow_readers=$2; shift 2 ;;
    --prefix-only) prefix_only=$2; shift 2 ;;
    --udp-rate) udp_rate=$2; shift 2 ;;
    --tcp-rate) tcp_rate=$2; shift 2 ;;
    --idle-connections) idle=$2; shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
  esac
done

if [[ ${KESTRUM_SOAK_INSIDE:-} != 1 ]]; then
  ((EUID == 0)) || { echo "run as root: the server runs in namespaces of its own" >&2; exit 2; }
  [[ -n $binary ]] || binary=$(build_release_binary "$root")
  out=${out:-/tmp/kestrum-soak/$(date +%Y%m%d-%H%M%S)}
  mkdir -p "$out"
  exec unshare --mount --net --propagation private -- env KESTRUM_SOAK_INSIDE=1 bash "$0" --binary "$binary" \
    --minutes "$minutes" --abuse-minutes "$abuse_minutes" --udp-rate "$udp_rate" --tcp-rate "$tcp_rate" \
    --idle-connections "$idle" --slow-readers "$slow_readers" --prefix-only "$prefix_only" --out "$out"
fi

# From here on: inside the namespaces, so port 53, port 4050 and /home are ours.
python=/usr/bin/python3
scratch=$out/scratch
mkdir -p "$scratch"
pids=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; done
  exit "$status"
}
trap cleanup EXIT

ip link set lo up
mount -t tmpfs -o mode=0755 kestrum-soak /home
mkdir -p /home/root/kestrum/config

# 1,000 held names in 10 zones; queries: 60% hits, 20% name errors, 20% refusals.
"$python" - "$scratch/queries" <<'PY'
import json, sqlite3, sys
db = sqlite3.connect("/home/root/kestrum/config/kestrum-dns.db")
db.execute("CREATE TABLE IF NOT EXISTS dns (bucket TEXT, domain TEXT, value TEXT, owner TEXT, "
           "PRIMARY KEY (bucket, domain))")
rows = []
for zone in range(10):
    apex = f"zone{zone}.soak."
    rows.append(("Records", apex, json.dumps([{"name": apex, "type": "NS", "value": "ns." + apex, "ttl": 300}])))
    for i in range(100):
        name = f"host{i}.{apex}"
        rows.append(("Records", name, json.dumps([{"name": name, "type": "A", "value": f"192.0.2.{i + 1}",
                                                   "ttl": 300}, {"name": name, "type": "TXT",
                                                   "value": "soak " * 20, "ttl": 300}])))
# One large answer (about 60 KB) for the slow readers: 128 of them are more
# than the kernel queues for one connection, so the server's writes stall.
rows.append(("Records", "big.zone0.soak.", json.dumps([{"name": "big.zone0.soak.", "type": "TXT",
                                                        "value": "x" * 60000, "ttl": 300}])))
# A list of 200,000 elements (about 1 MB), and a 2 KB answer for the slow link.
rows.append(("Records", "huge.zone0.soak.", "[" + ",".join(["null"] * 200000) + "]"))
rows.append(("Records", "twokb.zone0.soak.", json.dumps([{"name": "twokb.zone0.soak.", "type": "TXT",
                                                          "value": "y" * 2000, "ttl": 300}])))
db.executemany("INSERT OR REPLACE INTO dns (bucket, domain, value) VALUES (?, ?, ?)", rows)
db.commit()
templates = (["host{h}.zone{z}.soak. A"] * 4 + ["host{h}.zone{z}.soak. TXT"] * 2 +
             ["missing{i}.zone{z}.soak. A"] * 2 + ["elsewhere{i}.invalid. A"] * 2)
with open(sys.argv[1], "w") as f:
    f.writelines(templates[i % 10].format(h=i % 100, z=i % 10, i=i) + "\n" for i in range(10000))
PY

start_management_service "$root" "$scratch/nginx"
pids+=("$nginx_pid")

"$binary" < /dev/null > /dev/null 2> "$scratch/server.log" &
server=$!
pids+=("$server")

answers_correctly() {
  dig +short +tries=1 +time=2 @127.0.0.1 host5.zone3.soak. A | grep -qx 192.0.2.6 &&
    dig +tries=1 +time=2 @127.0.0.1 nothing.zone3.soak. A | grep -q "status: NXDOMAIN" &&
    dig +tries=1 +time=2 +tcp @127.0.0.1 elsewhere.invalid. A | grep -q "status: REFUSED"
}
for _ in $(seq 100); do answers_correctly && break; sleep 0.1; done
answers_correctly || { echo "server did not answer:"; cat "$scratch/server.log"; exit 1; }

# One line a second: seconds since start, phase, descriptors, threads, resident kB.
phase_file=$scratch/phase
echo warm-up > "$phase_file"
(
  start=$SECONDS
  while kill -0 "$server" 2>/dev/null; do
    fds=$(find "/proc/$server/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
    read -r threads rss < <(awk '/^Threads:/ {t=$2} /^VmRSS:/ {r=$2} END {print t, r}' "/proc/$server/status")
    printf '%d\t%s\t%d\t%d\t%d\n' $((SECONDS - start)) "$(cat "$phase_file")" "$fds" "$threads" "$rss"
    sleep 1
  done
) > "$out/samples.tsv" &
pids+=($!)

# Warm-up: a short burst brings the report pool and the allocator to their
# working state, then the server idles so its idle level can be read.
dnsperf -s 127.0.0.1 -d "$scratch/queries" -Q "$udp_rate" -l 10 -c 4 -t 2 > "$scratch/warm-up.txt" 2>&1
echo idle-before > "$phase_file"
sleep 20
# What the descriptors are, to tell apart whatever stays after the load.
snapshot() { { ls -l "/proc/$server/fd"; ss -tanp; } > "$out/descriptors-$1.txt" 2>&1 || true; }
snapshot idle

# Holds COUNT connections of one KIND for SECONDS, opening a new one as soon
# as the server closes one; prints how many were opened and closed by it.
#   idle:         sends nothing (closed at the first-message deadline)
#   slow-reader:  sends 128 queries for the large answer, reads nothing
#                 (closed when a reply is not taken within the write deadline)
#   prefix-only:  sends a length prefix announcing 65,535 bytes, then nothing
hold_connections() {
  "$python" - "$@" <<'PY'
import resource, socket, struct, sys, time
kind, count, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 1000)), hard))
query = b"\x00\x01\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
query += b"".join(bytes([len(l)]) + l.encode() for l in "big.zone0.soak".split(".")) + b"\x00\x00\x10\x00\x01"
opening = {"idle": b"", "slow-reader": (struct.pack("!H", len(query)) + query) * 128,
           "prefix-only": b"\xff\xff"}[kind]
def open_one():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", 53))
    sock.sendall(opening)
    return sock
def established(sock):  # the state, so unread replies on our side do not hide a close
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == 1
end = time.monotonic() + seconds
opened = closed = 0
conns = []
while time.monotonic() < end:
    while len(conns) < count:
        conns.append(open_one())
        opened += 1
    time.sleep(0.5)
    still = [sock for sock in conns if established(sock)]
    for sock in set(conns) - set(still):
        sock.close()
        closed += 1
    conns = still
for sock in conns:
    sock.close()
print(f"{kind} connections opened: {opened}, closed by the server: {closed}")
PY
}

# Sends RATE UDP queries a second for NAME TYPE during SECONDS; prints how many.
send_udp() {
  "$python" - "$@" <<'PY'
import socket, sys, time
name, rtype, rate, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
qtype = {"ANY": 255, "TXT": 16, "A": 1}[rtype]
wire = lambda i: (i.to_bytes(2, "big") + b"\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00" +
                  b"".join(bytes([len(l)]) + l.encode() for l in name.rstrip(".").split(".")) + b"\x00" +
                  qtype.to_bytes(2, "big") + b"\x00\x01")
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
start, sent = time.monotonic(), 0
while (now := time.monotonic()) < start + seconds:
    if now < start + sent / rate:
        time.sleep(0.002)
        continue
    sock.sendto(wire(sent % 65536), ("127.0.0.1", 53))
    sent += 1
print(f"{rate:g}/s for {name} {rtype}: {sent} sent")
PY
}

# A service on the management port that takes connections into its queue
# and never answers, for SECONDS.
silent_service() {
  "$python" - "$1" <<'PY'
import socket, sys, time
sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("127.0.0.1", 4050))
sock.listen(4096)
time.sleep(float(sys.argv[1]))
print("silent service: closed")
PY
}

# What stands beside the well-behaved load in a phase of KIND, for SECONDS.
disturb() {
  local kind=$1 count=$2 seconds=$3
  case $kind in
    idle|slow-reader|prefix-only) hold_connections "$kind" "$count" "$seconds" ;;
    large-value) send_udp huge.zone0.soak. ANY 30 "$seconds" ;;
    silent-service)  # run_phase has stopped nginx
      silent_service "$seconds" &
      local silent=$!
      send_udp host1.zone1.soak. A 2000 "$seconds"
      wait "$silent" ;;
    slow-link)
      tc qdisc add dev lo root tbf rate 1mbit burst 32kb latency 10s
      send_udp twokb.zone0.soak. TXT 500 "$seconds"
      tc qdisc del dev lo root ;;
  esac
}

# One phase: the disturbance of KIND beside dnsperf over UDP and TCP, then
# 30 s of idling.
run_phase() {
  local name=$1 kind=$2 count=$3 seconds=$4 udp=$5 tcp=$6
  echo "$name" > "$phase_file"
  if [[ $kind == silent-service ]]; then kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; fi
  disturb "$kind" "$count" "$seconds" > "$scratch/$name-clients.txt" 2>&1 &
  local holder=$!
  dnsperf -s 127.0.0.1 -d "$scratch/queries" -Q "$udp" -l "$seconds" -c 4 -t 2 > "$scratch/$name-udp.txt" 2>&1 &
  local udp_pid=$!
  # A few outstanding queries per connection: the server closes every
  # connection after 128 queries, and what is in flight then is lost by design.
  dnsperf -m tcp -s 127.0.0.1 -d "$scratch/queries" -Q "$tcp" -l "$seconds" -c 8 -q 8 -t 2 \
    > "$scratch/$name-tcp.txt" 2>&1 &
  local tcp_pid=$!
  wait "$udp_pid" "$tcp_pid" "$holder"
  if [[ $kind == silent-service ]]; then start_management_service "$root" "$scratch/nginx"; pids+=("$nginx_pid"); fi
  echo "idle-after-$name" > "$phase_file"
  sleep 30
  snapshot "after-$name"
}

abuse_seconds=$((abuse_minutes * 60))
run_phase load idle "$idle" $((minutes * 60)) "$udp_rate" "$tcp_rate"
# The abusive phases keep a tenth of the load beside them, as users that behave.
run_phase slow-readers slow-reader "$slow_readers" "$abuse_seconds" $((udp_rate / 10)) $((tcp_rate / 10))
run_phase prefix-only prefix-only "$prefix_only" "$abuse_seconds" $((udp_rate / 10)) $((tcp_rate / 10))
run_phase large-value large-value 0 "$abuse_seconds" $((udp_rate / 10)) $((tcp_rate / 10))
run_phase silent-service silent-service 0 "$abuse_seconds" $((udp_rate / 10)) $((tcp_rate / 10))
run_phase slow-link slow-link 0 "$abuse_seconds" $((udp_rate / 10)) $((tcp_rate / 10))
echo end > "$phase_file"
sleep 1.5

alive=false
kill -0 "$server" 2>/dev/null && answers_correctly && alive=true

"$python" - "$out/samples.tsv" "$scratch" "$alive" <<'PY' | tee "$out/summary.txt"
import re, sys
samples = [line.split("\t") for line in open(sys.argv[1]).read().splitlines()]
rows = [(int(t), phase, int(fds), int(threads), int(rss)) for t, phase, fds, threads, rss in samples]
def phase(name):
    return [r for r in rows if r[1] == name]
idle = phase("idle-before")[-1]
ok = True
for name in ("load", "slow-readers", "prefix-only", "large-value", "silent-service", "slow-link"):
    during, after = phase(name), phase("idle-after-" + name)
    print(f"\n{name}\nfigure       idle  phase-max  after+5s  after+10s  after+30s")
    for index, label, slack in ((2, "descriptors", 2), (3, "threads", 0), (4, "rss_kB", 4096)):
        at = lambda second: after[min(second, len(after) - 1)][index]
        print(f"{label:<11} {idle[index]:>6} {max(r[index] for r in during):>10} {at(5):>9} {at(10):>10} "
              f"{after[-1][index]:>10}")
        # Back within 10 s: the deadlines close what is left, and the next quiet
        # interval of the memory return hands memory back.
        if at(10) > idle[index] + slack:
            ok = False
            print(f"  {label} not back to its idle level 10 s after the phase (allowed: +{slack})")
    for proto in ("udp", "tcp"):
        text = open(f"{sys.argv[2]}/{name}-{proto}.txt").read()
        figures = {key: re.search(rf"{key}:\s+(\S+)", text) for key in ("Queries sent", "Queries completed",
                                                                          "Queries lost", "Queries per second")}
        print(f"{proto}: " + ", ".join(f"{k.lower()} {m.group(1) if m else '?'}" for k, m in figures.items()))
    print(open(f"{sys.argv[2]}/{name}-clients.txt").read().strip())
print(f"\nalive and answering at the end: {sys.argv[3]}")
sys.exit(0 if ok and sys.argv[3] == "true" else 1)
PY
