"""TCP read deadlines: 2 s for the first message, 8 s for each later one,
one deadline covering the length prefix and the body, also when the prefix
comes just as the deadline passes. The cases run side by side so the whole
file takes about as long as the longest deadline."""

import socket
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from dnswire import closed_by_server, framed, header, question, read_framed, read_header

QUERY = framed(header(1) + question("x.invalid."))


def _connect():
    return socket.create_connection(("127.0.0.1", 53), timeout=3)


def _answered(sock):
    sock.settimeout(3)
    sock.sendall(QUERY)
    reply = read_framed(sock)
    return reply is not None and read_header(reply)["id"] == 1


def _seconds_until_closed(sock, limit):
    start = time.monotonic()
    return time.monotonic() - start if closed_by_server(sock, limit) else None


def silent_from_the_start():
    with _connect() as sock:
        return _seconds_until_closed(sock, 6)


def prefix_then_silence():
    with _connect() as sock:
        sock.sendall(b"\x00\x1d" + b"\x00" * 5)
        return _seconds_until_closed(sock, 6)


def prefix_at(offset):
    """The prefix alone, `offset` seconds after connecting."""
    with _connect() as sock:
        start = time.monotonic()
        time.sleep(offset)
        try:
            sock.sendall(b"\x00\x1d")
        except OSError:
            pass  # already closed: the deadline came first
        return time.monotonic() - start if closed_by_server(sock, 6) else None


def silent_after_one_query():
    with _connect() as sock:
        assert _answered(sock)
        return _seconds_until_closed(sock, 12)


def second_query_after_a_pause():
    with _connect() as sock:
        assert _answered(sock)
        time.sleep(6.5)  # past the first deadline, inside the later one
        return _answered(sock)


def test_deadlines(start_server):
    start_server()
    edge_offsets = (1.9, 1.95, 1.98, 1.99, 2.0, 2.01, 2.02, 2.05)
    with ThreadPoolExecutor(max_workers=4 + len(edge_offsets)) as pool:
        silent = pool.submit(silent_from_the_start)
        prefix = pool.submit(prefix_then_silence)
        later = pool.submit(silent_after_one_query)
        paused = pool.submit(second_query_after_a_pause)
        at_the_edge = [pool.submit(prefix_at, offset) for offset in edge_offsets]
        # Generous bounds: the machine is shared, but 2 s and 8 s are far apart.
        assert silent.result() == pytest.approx(2.0, abs=0.8)
        assert prefix.result() == pytest.approx(2.0, abs=0.8)
        for offset, closed_after in zip(edge_offsets, at_the_edge):
            assert closed_after.result() == pytest.approx(2.0, abs=0.8), offset
        assert later.result() == pytest.approx(8.0, abs=1.5)
        assert paused.result() is True
