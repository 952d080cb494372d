"""The management service down, slow (1 s an answer), or accepting and never
answering. Replies to hits wait for their report, but no longer than the
reporter's bound; queries that need no report are not held back by them;
each entry reaches the service at most once; and no thread is added per
pending report."""

import collections
import http.server
import json
import os
import select
import socket
import threading
import time

import dns.message
import dns.rcode
import pytest

from conftest import ManagementService, event_loop_threads, put_records, record

BOUND = 5.0  # the reporter's bound on one whole exchange, in seconds
MARGIN = 5.0  # sanity slack for a loaded machine; nothing here is a timing test
HITS = 20
MISSES = 5


class SilentService:
    """Accepts connections on localhost:4050, reads what comes, never answers."""

    def __init__(self, port=4050):
        self._listener = socket.create_server(("127.0.0.1", port), backlog=128)
        self._lock = threading.Lock()
        self._received = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        sockets = [self._listener]
        while not self._stop.is_set():
            readable, _, _ = select.select(sockets, [], [], 0.1)
            for sock in readable:
                if sock is self._listener:
                    sockets.append(sock.accept()[0])
                    continue
                data = sock.recv(65536)
                if not data:
                    sockets.remove(sock)
                    sock.close()
                with self._lock:
                    self._received.append(data)
        for sock in sockets:
            sock.close()

    def received(self):
        with self._lock:
            return b"".join(self._received)

    def close(self):
        self._stop.set()
        self._thread.join(timeout=5)


def threads_of(process):
    with open(f"/proc/{process.pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


def hit_name(i):
    return f"hit{i}.example."


def run_round(first_id):
    """Sends HITS hit queries (each round its own names), then MISSES refused
    ones, all at once over UDP; returns the replies in arrival order as (id,
    rcode, seconds after sending)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        wanted = {}
        for i in range(HITS):
            wanted[first_id + i] = dns.message.make_query(hit_name(first_id + i), "A")
        for i in range(MISSES):
            wanted[first_id + HITS + i] = dns.message.make_query(f"miss{i}.invalid.", "A")
        started = time.monotonic()
        for ident, query in wanted.items():
            query.id = ident
            sock.sendto(query.to_wire(), ("127.0.0.1", 53))
        arrivals = []
        deadline = started + BOUND + MARGIN
        while len(arrivals) < len(wanted) and time.monotonic() < deadline:
            if not select.select([sock], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            reply = dns.message.from_wire(sock.recv(65535))
            if reply.id in wanted:
                arrivals.append((reply.id, reply.rcode(), time.monotonic() - started))
        return arrivals


def check_round(arrivals, first_id, slow):
    hits = [a for a in arrivals if a[0] < first_id + HITS]
    misses = [a for a in arrivals if a[0] >= first_id + HITS]
    assert len(hits) == HITS and len(misses) == MISSES, arrivals
    assert all(rcode == dns.rcode.NOERROR for _, rcode, _ in hits)
    assert all(rcode == dns.rcode.REFUSED for _, rcode, _ in misses)
    if slow:
        # Queries that need no report overtake every hit still waiting for its report.
        assert arrivals.index(misses[-1]) < arrivals.index(hits[0]), arrivals


def expected_messages(first_ids):
    return [f"Local hit: {hit_name(first + i)} A (Records: 1)" for first in first_ids for i in range(HITS)]


@pytest.mark.parametrize("mode", ["down", "slow", "silent"])
def test_hits_wait_for_the_service_but_nothing_else_does(start_server, monkeypatch, mode):
    # All hits of a round connect at once: the stand-in's default backlog of 5
    # would drop connection attempts, and their retries outlast the bound.
    monkeypatch.setattr(http.server.ThreadingHTTPServer, "request_queue_size", 128)
    put_records("example.", [record("example.", "NS", "ns.example.")])
    rounds = (1000, 2000)
    for first in rounds:
        for i in range(HITS):
            put_records(hit_name(first + i), [record(hit_name(first + i), "A", f"192.0.2.{i + 1}")])
    service = {"down": lambda: None, "slow": lambda: ManagementService(delay=1.0), "silent": SilentService}[mode]()
    try:
        server = start_server()
        idle_threads = threads_of(server.process)

        check_round(run_round(rounds[0]), rounds[0], slow=mode != "down")
        after_first = threads_of(server.process)
        check_round(run_round(rounds[1]), rounds[1], slow=mode != "down")
        after_second = threads_of(server.process)

        # At most one thread for the reporter, made once, never one per report.
        assert after_first <= idle_threads + 1, (idle_threads, after_first)
        assert after_second == after_first, (after_first, after_second)

        if mode == "slow":
            entries = service.wait_for_entries(2 * HITS, timeout=BOUND + MARGIN)
            counts = collections.Counter(entry["message"] for entry in entries)
            assert counts == collections.Counter(expected_messages(rounds)), counts
            assert all(entry["type"] == "DNS" for entry in entries)
        if mode == "silent":
            # Each request was written and never answered: it must not be sent again.
            received = service.received()
            for message in expected_messages(rounds):
                body = json.dumps({"message": message, "type": "DNS"}, separators=(",", ":")).encode()
                assert received.count(body) == 1, message
        assert server.process.poll() is None
    finally:
        if service is not None:
            service.close()


def loop_threads(process):
    """The process's threads, leaving out the log writer ("kestrum-log") and
    the status thread ("kestrum-status")."""
    names = []
    for task in os.listdir(f"/proc/{process.pid}/task"):
        with open(f"/proc/{process.pid}/task/{task}/comm") as f:
            names.append(f.read().strip())
    return [name for name in names if name not in ("kestrum-log", "kestrum-status")]


def test_reports_run_on_the_event_loop_threads_alone(start_server, monkeypatch):
    monkeypatch.setattr(http.server.ThreadingHTTPServer, "request_queue_size", 128)
    put_records("example.", [record("example.", "NS", "ns.example.")])
    for i in range(HITS):
        put_records(hit_name(1000 + i), [record(hit_name(1000 + i), "A", f"192.0.2.{i + 1}")])
    service = ManagementService()
    try:
        server = start_server()
        check_round(run_round(1000), 1000, slow=False)
        assert len(service.wait_for_entries(HITS)) == HITS

        # The event-loop threads (and their helper) the server starts, and no
        # other (ThreadSanitizer's runtime keeps one of its own).
        sanitizer = 1 if "TSAN_OPTIONS" in os.environ else 0
        assert len(loop_threads(server.process)) == event_loop_threads() + sanitizer, loop_threads(server.process)
    finally:
        service.close()


def test_a_burst_of_reports_to_a_slow_service_keeps_descriptors_for_tcp(start_server, monkeypatch):
    # 256 descriptors: reports may hold 128. Of a burst of 400 hits against a
    # service taking 2 s an answer, those beyond the budget wait for a
    # connection to come free (or give up at the bound) instead of taking the
    # descriptors TCP needs.
    burst = 400
    monkeypatch.setattr(http.server.ThreadingHTTPServer, "request_queue_size", 512)
    put_records("example.", [record("example.", "NS", "ns.example.")])
    for i in range(burst):
        put_records(f"h{i}.example.", [record(f"h{i}.example.", "A", "192.0.2.1")])
    service = ManagementService(delay=2.0)
    try:
        server = start_server(open_files=256)
        idle_descriptors = len(os.listdir(f"/proc/{server.process.pid}/fd"))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            started = time.monotonic()
            for i in range(burst):
                query = dns.message.make_query(f"h{i}.example.", "A")
                query.id = i
                sock.sendto(query.to_wire(), ("127.0.0.1", 53))
                if i % 50 == 49:
                    time.sleep(0.05)  # in steps the server's receive buffer takes whole
            time.sleep(1.0)  # the budget is spent by now
            busy_descriptors = len(os.listdir(f"/proc/{server.process.pid}/fd"))
            tcp = server.query("nothere.invalid.", proto="tcp", timeout=3.0)
            tcp_took = time.monotonic() - started - 1.0
            answered = set()
            # Slack for a sanitizer build working through 400 hits.
            deadline = started + 3 * (BOUND + MARGIN)
            while len(answered) < burst and time.monotonic() < deadline:
                if not select.select([sock], [], [], max(0.0, deadline - time.monotonic()))[0]:
                    break
                reply = dns.message.from_wire(sock.recv(65535))
                assert reply.rcode() == dns.rcode.NOERROR
                answered.add(reply.id)

        assert tcp.rcode() == dns.rcode.REFUSED
        assert tcp_took < 2.0, tcp_took
        assert len(answered) == burst  # each hit's reply, its report ended at the latest at the bound
        time.sleep(2.5)  # the last answers the service was still giving
        counts = collections.Counter(entry["message"] for entry in service.entries())
        assert counts and max(counts.values()) == 1, counts.most_common(3)
        assert busy_descriptors <= idle_descriptors + 128 + 2, (idle_descriptors, busy_descriptors)
        assert "Too many open files" not in server.log()
        assert server.process.poll() is None
    finally:
        service.close()
