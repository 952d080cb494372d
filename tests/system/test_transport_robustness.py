"""Hostile and heavy traffic: the server keeps answering after garbage
datagrams and random TCP byte streams, and while many idle connections are
open. Every load is seeded and bounded."""

import os
import random
import resource
import select
import socket
import struct
import time

import dns.exception
import dns.message
import dns.rcode
import pytest

from conftest import event_loop_threads, namespace_setting, put_records, record
from dnswire import framed, header, question, read_framed

TCP_ESTABLISHED = 1

VALID = dns.message.make_query("www.example.com.", "A").to_wire()


def _still_answers(server):
    """A few tries each: a flood may still fill the socket's queue for a moment,
    and a UDP query dropped then is lost by design, not by a fault."""
    for proto in ("udp", "tcp"):
        for address in ("127.0.0.1", "::1"):
            for attempt in range(5):
                try:
                    reply = server.query("alive.invalid.", "A", proto=proto, address=address, timeout=1.0)
                    break
                except dns.exception.Timeout:
                    assert server.process.poll() is None, server.log()[-2000:]
            else:
                raise AssertionError(f"no answer over {proto} at {address}")
            assert reply.rcode() == dns.rcode.REFUSED


def _garbage(rng):
    """Random bytes, a random header over a valid question, or a cut or
    flipped valid query: each reaches a different part of the intake."""
    kind = rng.randrange(4)
    if kind == 0:
        return rng.randbytes(rng.randrange(0, 600))
    if kind == 1:
        counts = [rng.choice([0, 1, 2, 3, 0xFFFF]) for _ in range(4)]
        return struct.pack("!HH4H", rng.randrange(65536), rng.randrange(65536), *counts) + question("a.example.")
    data = bytearray(VALID + rng.randbytes(rng.randrange(0, 40)))
    if kind == 2:
        return bytes(data[:rng.randrange(0, len(data) + 1)])
    for _ in range(rng.randrange(1, 8)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    return bytes(data)


def test_garbage_datagrams(start_server):
    server = start_server()
    rng = random.Random(1035)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setblocking(False)
        for _ in range(20000):
            try:
                sock.sendto(_garbage(rng), ("127.0.0.1", 53))
            except BlockingIOError:
                pass  # our own send buffer is full; the datagram is simply not sent
            try:
                while True:
                    sock.recv(70000)  # keep our receive buffer from filling
            except BlockingIOError:
                pass
    _still_answers(server)


def test_random_tcp_streams(start_server):
    server = start_server()
    rng = random.Random(4096)
    for _ in range(300):
        with socket.create_connection(("127.0.0.1", 53), timeout=3) as sock:
            stream = rng.randbytes(rng.randrange(0, 3000))
            if rng.random() < 0.5:  # a sane prefix first, so some bodies are read and parsed
                body = _garbage(rng)
                stream = struct.pack("!H", len(body)) + body + stream
            try:
                sock.sendall(stream)
            except (BrokenPipeError, ConnectionResetError):
                pass
    _still_answers(server)


def test_many_idle_connections(start_server):
    server = start_server()
    idle = []
    try:
        for _ in range(500):
            idle.append(socket.create_connection(("127.0.0.1", 53), timeout=3))
        # Well inside the 2 s first-message deadline of the idle ones.
        _still_answers(server)
        with socket.create_connection(("::1", 53), timeout=3) as sock:
            sock.sendall(struct.pack("!H", 12 + 15) + header(5) + question("busy.invalid."))
            assert sock.recv(2)
    finally:
        for sock in idle:
            sock.close()
    _still_answers(server)


def test_running_out_of_descriptors_pauses_accepting_without_ending_it(start_server):
    server = start_server()
    # Served once before the limit, so the server is idle when it drops (a
    # sanitizer build needs descriptors of its own on a first call).
    _still_answers(server)
    pid = server.process.pid
    limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
    in_use = server.descriptors()
    clients = []
    try:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use, limits[1]))
        for ident in range(5):
            # The kernel completes these connections; the server cannot accept them yet.
            sock = socket.create_connection(("127.0.0.1", 53), timeout=3)
            sock.sendall(struct.pack("!H", 12 + 15) + header(ident) + question("busy.invalid."))
            clients.append(sock)
        time.sleep(0.3)  # room for the accept loop to meet the limit
        assert server.process.poll() is None, server.log()
    finally:
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
    for ident, sock in enumerate(clients):
        reply = read_framed(sock)
        assert reply is not None and struct.unpack("!H", reply[:2])[0] == ident
        sock.close()
    assert "TCP Listen error" not in server.log()


def _allow_open_files(count):
    """This test process holds `count` sockets at once."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < count + 100:
        if hard < count + 100:
            pytest.skip(f"needs {count + 100} open files, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (count + 100, hard))


def _wait_until(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


def _established(sock):
    """From the connection's state, so it holds while unread bytes wait on our side."""
    return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 1)[0] == TCP_ESTABLISHED


@pytest.fixture
def small_send_buffers():
    """Bounds what the kernel queues for each connection (in this test's own
    network namespace), so that 200 clients that never read stall the server's
    writes at about 64 KB each instead of megabytes."""
    with namespace_setting("/proc/sys/net/ipv4/tcp_wmem", "4096 16384 65536"):
        yield


def test_clients_that_never_read_are_closed_at_the_write_deadline(start_server, small_send_buffers):
    put_records("big.example.", [record("big.example.", "TXT", "x" * 16000)])
    server = start_server()
    query = framed(dns.message.make_query("big.example.", "TXT").to_wire())
    for _ in range(20):
        server.query("big.example.", "TXT", proto="tcp")
    time.sleep(6)  # one quiet interval: the server hands back what the warm-up freed
    rss_before, descriptors_before = server.resident_kb(), server.descriptors()

    readers = []
    for _ in range(200):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", 53))
        sock.sendall(query * 128)  # 128 replies of 16 KB: far more than the kernel queues
        readers.append(sock)
    try:
        started = time.monotonic()
        # A client that reads its replies is answered while the others hang.
        while time.monotonic() - started < 9:
            _still_answers(server)
            time.sleep(0.5)
        assert _wait_until(lambda: not any(_established(sock) for sock in readers), 12), \
            f"{sum(map(_established, readers))} of 200 connections still open"
    finally:
        for sock in readers:
            sock.close()
    # The database pool may keep one more idle connection than the warm-up needed.
    assert _wait_until(lambda: server.descriptors() <= descriptors_before + 2, 5), server.descriptors()
    # Within a few MB of before, once the next quiet interval has passed.
    if not server.sanitized():
        assert _wait_until(lambda: server.resident_kb() < rss_before + 6 * 1024, 15), \
            (rss_before, server.resident_kb())
    _still_answers(server)


def test_more_clients_than_the_connection_cap(start_server, management):
    put_records("held.example.", [record("held.example.", "A", "192.0.2.1")])
    open_files = 256
    server = start_server(open_files=open_files)
    # Half the open-file limit for reports, a reserve kept back, the rest for TCP.
    cap = open_files // 2 - 32 - 8 * event_loop_threads()
    clients = []
    for ident in range(cap + 200):
        sock = socket.create_connection(("127.0.0.1", 53), timeout=3)
        sock.sendall(framed(header(ident) + question("busy.invalid.")))
        clients.append(sock)
    waiting = set(clients)
    try:
        answered = _read_replies(waiting, lambda sock: None, 2.0)
        # One address holds at most its share of the cap: each client beyond
        # it takes the place of one of its own already answered.
        assert len(answered) == cap + 200
        # Beside a full set of connections: every UDP query answered, and every
        # hit reported, so reports found the descriptors they need.
        for _ in range(50):
            assert server.query("held.example.", "A", timeout=2).answer
        assert len(management.wait_for_entries(50)) == 50
        assert server.descriptors() < open_files
        # As clients leave, the waiting ones are accepted and served.
        for sock in answered:
            sock.close()
        _read_replies(waiting, lambda sock: sock.close(), 20.0)
        assert not waiting, f"{len(waiting)} clients never served"
    finally:
        for sock in clients:
            sock.close()
    assert server.process.poll() is None and "Listen error" not in server.log()
    _still_answers(server)


def _read_replies(waiting, then, timeout):
    """Reads one reply from each socket of `waiting` as it comes, removes it
    from the set and calls `then` on it, for at most `timeout` seconds."""
    answered = []
    deadline = time.monotonic() + timeout
    while waiting and time.monotonic() < deadline:
        readable, _, _ = select.select(list(waiting), [], [], 0.2)
        for sock in readable:
            assert read_framed(sock) is not None
            waiting.discard(sock)
            answered.append(sock)
            then(sock)
    return answered


def test_length_prefixes_alone_cost_little_memory(start_server):
    count = 2000
    _allow_open_files(count)
    server = start_server()
    _still_answers(server)
    rss_before, descriptors_before = server.resident_kb(), server.descriptors()
    # A query first, so the prefix is read under the later, 8-second deadline.
    opening = framed(header(1) + question("x.invalid.")) + b"\xff\xff"
    clients = []
    try:
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", 53), timeout=3)
            sock.sendall(opening)
            clients.append(sock)
        assert _wait_until(lambda: server.descriptors() >= descriptors_before + count, 5)
        time.sleep(0.5)  # every reply written, every prefix read
        grown = server.resident_kb() - rss_before
        assert server.descriptors() >= descriptors_before + count, "connections closed before the measurement"
        # A few KB each (the connection's own state and a small first piece of
        # the body buffer), not the 64 KB the prefix announces.
        if not server.sanitized():
            assert grown < count * 5, f"{count} prefix-only connections added {grown} kB"
    finally:
        for sock in clients:
            sock.close()
    _still_answers(server)


def test_standard_error_without_a_reader(start_server):
    reader, writer = os.pipe()
    server = start_server(stderr=writer)
    os.close(writer)
    os.close(reader)
    # Each of these queries logs a line, and each line meets the closed pipe.
    _still_answers(server)
    _still_answers(server)
    assert server.process.poll() is None
