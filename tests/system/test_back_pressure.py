"""Back-pressure: a UDP send buffer that fills on a slow link delays replies
but drops none; a log reader that stalls holds up only the queries that log,
and loses no line."""

import collections
import re
import socket
import struct
import subprocess
import time

import dns.message
import pytest

from conftest import LOG_PREFIX, put_records, record
from dnswire import ReplyArrivals, collect_datagrams, header, opcode, question

LARGE = "large.example.com."
SO_RCVBUFFORCE = 33  # not in Python's socket module; root may pass the system's cap


@pytest.fixture
def slow_loopback():
    """Loopback limited to 8 Mbit/s. The limiter's queue holds 10 s of
    traffic, so it drops nothing itself: a lost reply is the server's."""
    subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8mbit", "burst", "128kb",
                    "latency", "10s"], check=True)
    try:
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)


def test_udp_replies_wait_for_room_in_a_full_send_buffer(start_server, management, slow_loopback):
    # About 42 KB a reply: a few of them fill the socket's send buffer while
    # the link carries about 1 MB/s.
    put_records(LARGE, [record(LARGE, "TXT", f"{i:03d}" + "x" * 247) for i in range(150)])
    server = start_server()
    clients = 40
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
        for ident in range(clients):
            sock.sendto(dns.message.make_query(LARGE, "TXT", id=ident).to_wire(), ("127.0.0.1", 53))
        replies = collect_datagrams(sock, clients, timeout=30)
    assert sorted(replies) == list(range(clients)), f"{len(replies)} of {clients} replies came"
    for ident, datagrams in replies.items():
        assert len(datagrams) == 1
        reply = dns.message.from_wire(datagrams[0])
        assert sum(len(rrset) for rrset in reply.answer) == 150, ident


# ------------------------------------------------- a log reader that stalls

RATE = 2500  # queries a second
STALL_FROM, STALL_UNTIL, LOAD_UNTIL = 1.0, 6.0, 7.0  # seconds after the load starts
HIT_FORM = "[DNS] Local hit: h{}.example. A (Records: 1, Exists: true)"
# A refused name of 249 octets, most of them printed as \DDD: a line of about 1 KB,
# so the load writes about 2 MB of log a second, more than the log holds back.
LONG_LABELS = [b"\xff" * 63] * 3 + [b"\xff" * 40, b"invalid"]
REFUSED_FORM = ("[DNS] Refused (not authoritative): q{}." + ("\\255" * 63 + ".") * 3 + "\\255" * 40
                + ".invalid. A")


def _wire_name(labels):
    return b"".join(bytes([len(label)]) + label for label in labels) + b"\0"


def _mixed_query(ident):
    """(kind, message): mostly refusals with long log lines, some hits under a
    wildcard, and format errors and not-implemented replies that log nothing."""
    kind = ("formerr", "notimp", "hit")[ident % 20] if ident % 20 < 3 else "refused"
    if kind == "formerr":
        return kind, header(ident, qd=2) + question("x.invalid.") * 2
    if kind == "notimp":
        return kind, header(ident, opcode(5)) + question("x.invalid.")
    if kind == "hit":
        return kind, header(ident) + question(f"h{ident}.example.")
    return kind, header(ident) + _wire_name([f"q{ident}".encode()] + LONG_LABELS) + struct.pack("!HH", 1, 1)


def _rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def test_a_stalled_log_reader_stops_only_the_queries_that_log(start_server):
    put_records("*.example.", [record("*.example.", "A", "192.0.2.1")])
    server = start_server(pipe_log=True)
    rss_before = peak_rss = _rss_kb(server.process.pid)
    queries = [_mixed_query(ident) for ident in range(int(RATE * LOAD_UNTIL))]
    sent_at = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 32 << 20)
        replies = ReplyArrivals(sock)
        start = time.monotonic()
        stall_start = stall_end = None
        for ident, (_, wire) in enumerate(queries):
            due = start + ident / RATE
            while (now := time.monotonic()) < due:
                time.sleep(min(due - now, 0.002))
            if stall_start is None and now >= start + STALL_FROM:
                server.log_pipe.stall()
                stall_start = now
            if stall_end is None and now >= start + STALL_UNTIL:
                stall_end = time.monotonic()
                peak_rss = max(peak_rss, _rss_kb(server.process.pid))
                server.log_pipe.resume()
            if ident % 250 == 0:
                peak_rss = max(peak_rss, _rss_kb(server.process.pid))
            sock.sendto(wire, ("127.0.0.1", 53))
            sent_at.append(now)
        # Until every query is answered, or none has been for a while
        # (loopback may have dropped some).
        deadline = time.monotonic() + 20
        last = (time.monotonic(), len(replies.at))
        while len(replies.at) < len(queries) and time.monotonic() < min(deadline, last[0] + 2):
            time.sleep(0.1)
            if len(replies.at) > last[1]:
                last = (time.monotonic(), len(replies.at))
        replies.stop()

    def in_stall(kinds):
        return [i for i, (kind, _) in enumerate(queries) if kind in kinds and stall_start <= sent_at[i] < stall_end]

    # Replies that log nothing kept flowing while the log could not be
    # written: some came in every half second of the stall after the first.
    arrivals = [replies.at[i] - stall_start for i in in_stall({"formerr", "notimp"}) if i in replies.at]
    slices = collections.Counter(int(t * 2) for t in arrivals if t < stall_end - stall_start)
    assert [s for s in range(1, int((stall_end - stall_start) * 2)) if slices[s] < 10] == [], slices
    # Queries that log waited once the held-back lines reached their bound,
    # and were answered when the reader went on.
    waited = [i for i in in_stall({"hit", "refused"}) if replies.at.get(i, 0) >= stall_end]
    assert waited, "no logging query waited during the stall: is the log unbounded?"
    if not server.sanitized():  # a sanitizer's own memory says nothing of the log's bound
        assert peak_rss - rss_before < 64 << 10, f"RSS grew from {rss_before} kB to {peak_rss} kB"

    # Every answered query's line is there once, whole. (Loopback drops what
    # the server's receive buffer cannot take on a busy machine, but most
    # queries must have been answered.)
    logging = [i for i, (kind, _) in enumerate(queries) if kind in ("hit", "refused")]
    expected = {HIT_FORM.format(i) if queries[i][0] == "hit" else REFUSED_FORM.format(i)
                for i in logging if i in replies.at}
    assert len(expected) > 0.5 * len(logging)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not expected <= set(server.log_messages()):
        time.sleep(0.2)
    lines = server.log().splitlines()
    assert all(re.match(LOG_PREFIX, line) for line in lines), "a line without its date and time"
    counts = collections.Counter(line[20:] for line in lines)
    assert {message for message in expected if counts[message] != 1} == set()
    # Nor is any other query's line torn or written twice.
    known = {HIT_FORM.format(i) for i in logging} | {REFUSED_FORM.format(i) for i in logging} | {
        "[DNS] Refused (not authoritative): ready.invalid. A"}  # start_server's readiness check
    query_lines = [m for m in counts if "Local hit" in m or "Refused" in m]
    assert [m[:100] for m in query_lines if m not in known or counts[m] > 1] == []
