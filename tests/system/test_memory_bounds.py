"""Memory follows what the server sends, not what is stored: a huge stored
record list costs a query no more than one DNS message, and while it is
read, other names are answered and the management application can write."""

import socket
import sqlite3
import threading
import time

import dns.message
import dns.rcode
import pytest

from conftest import DB_PATH, put_records, record

BIG = "big.example."
SMALL = "small.example."


def _null_list(count):
    """A list of `count` null elements: about 5 bytes each, all of the ANY type."""
    return "[" + ",".join(["null"] * count) + "]"


def _a_list(count):
    """`count` plain A records: far more than one message can answer."""
    return [record(BIG, "A", f"192.0.{i // 256 % 256}.{i % 256}") for i in range(count)]


def _burst(name, rtype, count):
    """`count` queries sent at once, so the server takes them in few receives."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        for ident in range(count):
            query = dns.message.make_query(name, rtype, id=ident)
            sock.sendto(query.to_wire(), ("127.0.0.1", 53))


@pytest.mark.parametrize("value,rtype,count", [
    pytest.param(_null_list(200_000), "ANY", 200_000, id="200000-elements"),
    pytest.param(_a_list(20_000), "A", 20_000, id="20000-a-records"),
])
def test_queries_for_a_huge_list_take_memory_for_their_answer_only(start_server, management, value, rtype, count):
    put_records(BIG, value)
    put_records(SMALL, [record(SMALL, "A", "192.0.2.1")])
    server = start_server()
    rss_before = server.resident_kb()
    peak = rss_before

    _burst(BIG, rtype, 64)
    line = f"[DNS] Local hit: {BIG} {rtype} (Records: {count}, Exists: true)"
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and server.log_messages().count(line) < 64:
        peak = max(peak, server.resident_kb())
        time.sleep(0.01)
    peak = max(peak, server.resident_kb())

    assert server.log_messages().count(line) == 64
    assert server.query(SMALL).answer[0][0].address == "192.0.2.1"
    if not server.sanitized():  # a sanitizer's own memory says nothing here
        assert peak - rss_before < 64 << 10, f"RSS grew from {rss_before} kB to {peak} kB"


def test_other_names_and_the_writer_go_on_while_a_huge_list_is_read(start_server, management):
    put_records(BIG, _null_list(200_000))
    put_records(SMALL, [record(SMALL, "A", "192.0.2.1")])
    server = start_server()

    stop = threading.Event()

    def ask_for_the_big_list():  # 30 a second
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            ident = 0
            while not stop.is_set():
                sock.sendto(dns.message.make_query(BIG, "ANY", id=ident % 65536).to_wire(), ("127.0.0.1", 53))
                ident += 1
                time.sleep(1 / 30)

    loader = threading.Thread(target=ask_for_the_big_list, daemon=True)
    loader.start()
    try:
        time.sleep(0.5)
        waits = []
        commits = 0
        for i in range(20):
            started = time.monotonic()
            reply = server.query(SMALL, timeout=2)
            waits.append(time.monotonic() - started)
            assert reply.rcode() == dns.rcode.NOERROR and reply.answer[0][0].address == "192.0.2.1"
            # The management application's writer, with its 2 s busy time-out.
            with sqlite3.connect(DB_PATH, timeout=2) as db:
                db.execute("INSERT OR REPLACE INTO dns (bucket, domain, value) VALUES ('Records', ?, ?)",
                           (f"w{i}.example.", '[{"name":"w.example.","type":"A","value":"192.0.2.9","ttl":1}]'))
            commits += 1
            time.sleep(0.1)
    finally:
        stop.set()
        loader.join()

    assert commits == 20
    assert server.query("w19.example.").rcode() == dns.rcode.NOERROR
    if not server.sanitized():  # sanitizers slow every read many times over
        assert max(waits) < 0.1, [round(w, 3) for w in waits]


def _paced(sock, wires, rate, seconds):
    """Sends the wires in turn at `rate` a second for `seconds`."""
    start = time.monotonic()
    sent = 0
    while (now := time.monotonic()) < start + seconds:
        due = start + sent / rate
        if now < due:
            time.sleep(min(due - now, 0.005))
            continue
        sock.sendto(wires[sent % len(wires)], ("127.0.0.1", 53))
        sent += 1


def test_memory_of_a_peak_goes_back_while_light_load_goes_on(start_server):
    # A management service that takes connections into its queue and never
    # answers: every hit waits its 5 s for the report.
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind(("127.0.0.1", 4050))
    silent.listen(4096)
    put_records(SMALL, [record(SMALL, "TXT", "x" * 200)])
    server = start_server()
    if server.sanitized():
        silent.close()
        pytest.skip("a sanitizer's own memory says nothing here")
    idle = server.resident_kb()
    hits = [dns.message.make_query(SMALL, "TXT", id=i).to_wire() for i in range(256)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        try:
            _paced(sock, hits, 2000, 3)
            peak = server.resident_kb()
        finally:
            silent.close()  # the service is gone: reports are refused at once
        # Light load goes on: 150 queries a second, for up to 40 s.
        deadline = time.monotonic() + 40
        samples = []
        while time.monotonic() < deadline:
            _paced(sock, hits, 150, 1)
            samples.append(server.resident_kb())
            if len(samples) > 8 and samples[-1] < idle + (16 << 10):
                break
    assert peak > idle + (16 << 10), f"no peak to hand back: {idle} kB idle, {peak} kB at the peak"
    assert samples[-1] < idle + (16 << 10), f"{idle} kB idle, {peak} kB at the peak, then {samples}"
