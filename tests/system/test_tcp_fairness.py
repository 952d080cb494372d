"""A client that holds many TCP connections, each almost always waiting for
its next query, does not keep other clients from DNS over TCP: one address
holds at most its share of the connection cap, and at the cap a new
connection takes the place of the one that has waited longest."""

import select
import socket
import threading
import time

import dns.exception
import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import event_loop_threads
from dnswire import framed, header, question

OPEN_FILES = 256
INTERVAL = 6.0  # seconds between the queries of one held connection


class Holders:
    """`count` connections spread over `sources`, each sending a query every
    INTERVAL seconds and reading the replies; a connection the server closed
    is opened again at its next turn. Runs on its own thread until stop()."""

    def __init__(self, sources, count):
        self._query = framed(header(7) + question("held.invalid."))
        started = time.monotonic()
        # Turns spread over the interval, so some connection asks at any moment.
        self._slots = [{"source": sources[i % len(sources)], "sock": None,
                        "due": started + INTERVAL * i / count} for i in range(count)]
        for slot in self._slots:
            self._ask(slot)  # every connection opens with a query, as a real client would
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _ask(self, slot):
        try:
            if slot["sock"] is None:
                slot["sock"] = socket.create_connection(("127.0.0.1", 53), timeout=1,
                                                        source_address=(slot["source"], 0))
            slot["sock"].sendall(self._query)
        except OSError:
            self._drop(slot)
        slot["due"] += INTERVAL

    @staticmethod
    def _drop(slot):
        if slot["sock"] is not None:
            slot["sock"].close()
            slot["sock"] = None

    def _run(self):
        while not self._stopped.is_set():
            now = time.monotonic()
            for slot in self._slots:
                if slot["due"] <= now:
                    self._ask(slot)
            open_slots = {slot["sock"]: slot for slot in self._slots if slot["sock"] is not None}
            readable, _, _ = select.select(list(open_slots), [], [], 0.05)
            for sock in readable:
                try:
                    if not sock.recv(4096):
                        self._drop(open_slots[sock])
                except OSError:
                    self._drop(open_slots[sock])

    def stop(self):
        self._stopped.set()
        self._thread.join(timeout=5)
        for slot in self._slots:
            self._drop(slot)


@pytest.mark.parametrize("sources", [
    pytest.param(["127.0.0.1"], id="one-address"),
    # Each at its share, together above the cap: room comes from eviction.
    pytest.param(["127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"], id="five-addresses"),
])
def test_held_connections_do_not_keep_another_client_from_tcp(start_server, sources):
    server = start_server(open_files=OPEN_FILES)
    cap = OPEN_FILES // 2 - 32 - 8 * event_loop_threads()
    assert 150 > cap, "the holders must want more than the cap"
    holders = Holders(sources, 150)
    try:
        time.sleep(1.0)  # the holders have taken what they can
        took = []
        for ident in range(12):
            query = dns.message.make_query("other.invalid.", "A")
            query.id = ident
            started = time.monotonic()
            try:
                reply = dns.query.tcp(query, "127.0.0.1", timeout=2.0, source="127.0.0.2")
                assert reply.rcode() == dns.rcode.REFUSED
                took.append(time.monotonic() - started)
            except (dns.exception.Timeout, OSError):
                took.append(None)
            time.sleep(0.3)
        answered = [t for t in took if t is not None and t < 2.0]
        assert len(answered) == 12, f"{len(answered)} of 12 answered within 2 s: {took}"
    finally:
        holders.stop()
    assert server.process.poll() is None and "Listen error" not in server.log()
    assert server.query("alive.invalid.", proto="tcp", timeout=2.0).rcode() == dns.rcode.REFUSED
