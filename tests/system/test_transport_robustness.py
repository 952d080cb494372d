"""Hostile and heavy traffic: the server keeps answering after garbage
datagrams and random TCP byte streams, and while many idle connections are
open. Every load is seeded and bounded."""

import os
import random
import resource
import socket
import struct
import time

import dns.exception
import dns.message
import dns.rcode

from dnswire import header, question, read_framed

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
    in_use = len(os.listdir(f"/proc/{pid}/fd"))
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
