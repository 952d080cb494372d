#!/usr/bin/env bash
# The Debian package on a booted Debian 12: installs the built package into a
# minimal root, boots it with systemd-nspawn (no network but its own
# loopback) and checks the service's life as an operator sees it. As root:
#
#   tests/packaging/boot-test.sh [DEB_DIR]
#
# DEB_DIR holds kestrum-dns_*.deb (default: built into build-deb/ first). The
# minimal root is made once with debootstrap from the mirror of this machine's
# apt sources and kept in $KESTRUM_BOOT_CACHE (default
# /var/cache/kestrum-dns/boot-test); each run boots a fresh copy of it. Every
# step has a time bound; the container and the copy end with the script.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/packaging/container.sh

debs=${1:-}
if [[ -z "$debs" ]]; then
  debs=build-deb
  bash packaging/build-deb.sh "$debs"
fi
deb=$(ls "$debs"/kestrum-dns_*.deb | head -n 1)
cache=${KESTRUM_BOOT_CACHE:-/var/cache/kestrum-dns/boot-test}

work=$(mktemp -d /var/tmp/kestrum-boot-test.XXXXXX)
chmod 0755 "$work"  # the database's owner (uid 1000) writes in it too
trap 'stop_container; rm -rf "$work"' EXIT
trap 'exit 124' TERM INT HUP
check_log=$work/checks.log
root=$work/root

make_base_root "$cache"
prepare_root "$cache/root" "$root" "$deb"
repack_higher "$deb" "$root/packages/kestrum-dns-next.deb"
boot_container "$root" "$work/console.log"

db=$root/home/root/kestrum/config/kestrum-dns.db

# put_record NAME ADDRESS: written as the management application would.
put_record() {
  python3 - "$db" "$1" "$2" <<'PY'
import json, sqlite3, sys
path, name, address = sys.argv[1:]
with sqlite3.connect(path, timeout=5) as db:
    db.execute("CREATE TABLE IF NOT EXISTS dns (bucket TEXT, domain TEXT, value TEXT, owner TEXT,"
               " PRIMARY KEY (bucket, domain))")
    db.execute("INSERT OR REPLACE INTO dns (bucket, domain, value) VALUES ('Records', ?, ?)",
               (name, json.dumps([{"name": name, "type": "A", "value": address, "ttl": 60}])))
PY
}
# answers NAME ADDRESS: over UDP and over TCP.
answers() {
  [[ $(in_net dig +short +time=2 +tries=1 @127.0.0.1 "$1" A) == "$2" ]] &&
    [[ $(in_net dig +short +time=2 +tries=1 +tcp @127.0.0.1 "$1" A) == "$2" ]]
}
silent() { ! in_net dig +time=1 +tries=1 @127.0.0.1 probe.invalid. A; }
main_pid() { in_container systemctl show -P MainPID kestrum-dns; }
active() { [[ $(in_container systemctl is-active kestrum-dns) == active ]]; }
# active_within SECONDS [OLD_PID]: active, with a main process other than OLD_PID.
active_within() {
  local pid
  for ((i = 0; i < $1 * 10; i++)); do
    pid=$(main_pid)
    active && [[ $pid != 0 && $pid != "${2:-}" ]] && return 0
    sleep 0.1
  done
  return 1
}
gone() { ! active && silent && [[ -z $(container_processes kestrum-dns) ]]; }
hit() { answers www.example.com. 192.0.2.1; }

install_starts() {
  in_container apt-get install -y -q "/packages/$(basename "$deb")" &&
    [[ $(in_container systemctl is-enabled kestrum-dns) == enabled ]] && active
}
check "install enables and starts the service" install_starts

enable_now() {
  in_container systemctl disable --now kestrum-dns && gone &&
    in_container systemctl enable --now kestrum-dns && active
}
check "disable --now stops it, enable --now starts it" enable_now

put_record www.example.com. 192.0.2.1
check "a hit over UDP and TCP" hit

restart() {
  local old; old=$(main_pid)
  in_container systemctl restart kestrum-dns && active_within 1 "$old" && hit
}
check "restart: a new process that answers" restart

# The counters and the status line, as an operator's tools see them.
metrics_readable() {
  local file=$root/run/kestrum-dns/metrics.prom
  for ((i = 0; i < 120; i++)); do
    in_container setpriv --reuid 65534 --regid 65534 --clear-groups cat /run/kestrum-dns/metrics.prom 2>/dev/null |
      grep -q '^kestrum_dns_queries_total{protocol="udp",outcome="answer"} [1-9]' && return 0
    sleep 0.1
  done
  ls -l "$(dirname "$file")"
  return 1
}
check "metrics file in /run/kestrum-dns, readable by another user" metrics_readable
status_line() {
  for ((i = 0; i < 120; i++)); do
    in_container systemctl status --no-pager kestrum-dns | grep -q 'Status: "Queries answered: [1-9]' && return 0
    sleep 0.1
  done
  in_container systemctl status --no-pager kestrum-dns
  return 1
}
check "systemctl status shows the STATUS line" status_line

# A restart under a light load: every query answered before, during and
# after it has its line in the journal.
restart_loses_nothing() {
  put_record '*.load.example.com.' 192.0.2.3
  local answered=$work/answered old; old=$(main_pid)
  in_net python3 - "$answered" <<'PY' &
import socket, struct, sys, time
answered = set()
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
    sock.settimeout(0.01)
    end = time.monotonic() + 6
    ident = 0
    while time.monotonic() < end:
        name = f"l{ident}.load.example.com."
        wire = struct.pack("!HHHHHH", ident, 0x0100, 1, 0, 0, 0) + b"".join(
            bytes([len(l)]) + l.encode() for l in name.split(".") if l) + b"\0\0\1\0\1"
        try:
            sock.sendto(wire, ("127.0.0.1", 53))
        except OSError:
            pass
        ident += 1
        deadline = time.monotonic() + 0.02  # about 50 queries a second
        while time.monotonic() < deadline:
            try:
                data = sock.recv(4096)
                answered.add(struct.unpack("!H", data[:2])[0])
            except OSError:
                pass
with open(sys.argv[1], "w") as f:
    f.write("".join(f"l{i}.load.example.com.\n" for i in sorted(answered)))
PY
  local load=$!
  sleep 2
  in_container systemctl restart kestrum-dns && active_within 2 "$old" || return 1
  wait "$load" || return 1
  [[ $(wc -l <"$answered") -gt 200 ]] || { echo "only $(wc -l <"$answered") answered"; return 1; }
  local journal=$work/journal missing=0 name
  sleep 1
  in_container journalctl -q -u kestrum-dns -o cat --no-pager >"$journal"
  while read -r name; do
    grep -qF "[DNS] Local hit: $name A (Records: 1, Exists: true)" "$journal" || { echo "no line: $name"; missing=1; }
  done <"$answered"
  ((missing == 0))
}
check "restart under light load: every answered query has its line" restart_loses_nothing

# A server that stops turning (SIGSTOP) no longer feeds the watchdog
# (WatchdogSec=30s): systemd kills and restarts it.
watchdog_restarts() {
  local old; old=$(main_pid)
  kill -STOP "$(host_pid "$old")" && active_within 45 "$old" && hit
}
check "SIGSTOP: the watchdog restarts it within 45 s" watchdog_restarts

stop() { in_container systemctl stop kestrum-dns && gone; }
check "stop: no process, no answer" stop

# The checks above used up the unit's start limit (five starts a minute), so
# the restart after this crash would be refused; the check is about a crash
# alone and starts the count afresh, as `systemctl reset-failed` does.
kill_recovery() {
  local old
  in_container systemctl reset-failed kestrum-dns &&
    in_container systemctl start kestrum-dns && old=$(main_pid) &&
    kill -KILL "$(host_pid "$old")" && active_within 10 "$old" && hit
}
check "SIGKILL: restarted and answering within 10 s" kill_recovery

reboot_starts() { stop_container && boot_container "$root" "$work/console.log" && active_within 10 && hit; }
check "started at boot" reboot_starts

# The management application's user owns the database: 0600, WAL mode.
foreign_database() {
  in_container systemctl stop kestrum-dns &&
    python3 -c "import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute('PRAGMA journal_mode=WAL')" "$db" &&
    chown -R 1000:1000 "$(dirname "$db")" && chmod 0600 "$db" &&
    in_container systemctl start kestrum-dns && hit
}
check "database of another user (0600, WAL): answered" foreign_database
# The server opened it first, so it made the WAL and shared-memory files;
# they must be the owner's, or the owner could no longer write.
owner_still_writes() {
  [[ $(stat -c %u "$db-wal" "$db-shm" | sort -u) == 1000 ]] &&
    setpriv --reuid 1000 --regid 1000 --clear-groups \
      bash -c "$(declare -f put_record); db='$db'; put_record new.example.com. 192.0.2.2" &&
    answers new.example.com. 192.0.2.2
}
check "database of another user: its owner still writes" owner_still_writes

# Port 53 taken, as by a local stub resolver: the start fails, and once the
# start limit is reached the unit stays failed instead of restarting for ever.
port_taken_fails() {
  in_container systemctl stop kestrum-dns &&
    in_container systemd-run -q --unit port53-squatter \
      /usr/bin/systemd-socket-activate -l 53 --datagram /bin/sleep infinity &&
    ! in_container systemctl start kestrum-dns
}
check "port 53 taken: systemctl start fails" port_taken_fails
stays_failed() {
  for ((i = 0; i < 300; i++)); do
    [[ $(in_container systemctl show -P SubState kestrum-dns) == failed ]] && break
    sleep 0.1
  done
  sleep 5  # no further restart may come
  [[ $(in_container systemctl show -P SubState kestrum-dns) == failed ]] &&
    in_container systemctl stop port53-squatter && in_container systemctl reset-failed kestrum-dns &&
    in_container systemctl start kestrum-dns && hit
}
check "port 53 taken: ends failed, starts once it is free" stays_failed

upgrade() {
  local old; old=$(main_pid)
  in_container apt-get install -y -q /packages/kestrum-dns-next.deb && active_within 5 "$old" &&
    [[ $(stat -L -c %i "/proc/$(host_pid "$(main_pid)")/exe") == $(stat -c %i "$root/usr/sbin/kestrum-dns") ]] && hit
}
check "upgrade restarts onto the new binary" upgrade

remove() { in_container apt-get remove -y -q kestrum-dns && gone; }
check "remove stops the service" remove

leftovers() {
  (cd "$root" && find etc usr/lib/systemd usr/sbin usr/share/doc usr/share/man var/lib/systemd var/lib/dpkg/info \
    -name '*kestrum*')
  in_container dpkg-query -W -f '${db:Status-Status}\n' kestrum-dns 2>/dev/null | grep -vx not-installed || true
  in_container systemctl list-units --all --no-legend 'kestrum*'
}
purge() { in_container apt-get purge -y -q kestrum-dns && [[ -z $(leftovers) ]] || { leftovers; return 1; }; }
check "purge leaves nothing behind" purge

echo "boot-test: $passed passed, $failed failed"
((failed == 0))
