"""Memory follows what the server sends, not what is stored: a huge stored
record list costs a query no more than one DNS message, and while it is
read, other names are answered and the management application can write."""

import socket
import sqlite3
import subprocess
import threading
import time

import dns.message
import dns.name
import dns.rcode
import pytest

from conftest import DB_PATH, put_records, record
from dnswire import ReplyArrivals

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
    if server.sanitized():
        pytest.skip("a sanitizer's build reads such a list many times slower: 30 a second overload it")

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
    assert max(waits) < 0.1, [round(w, 3) for w in waits]


def _paced_with_times(sock, wire_of, rate, seconds, sample=None):
    """Sends wire_of(i) at `rate` a second for `seconds`; the send times. A
    query our own full send buffer cannot take is lost on the way, as on a
    congested link."""
    start, sent_at = time.monotonic(), []
    while (now := time.monotonic()) < start + seconds:
        due = start + len(sent_at) / rate
        if now < due:
            time.sleep(min(due - now, 0.002))
            continue
        try:
            sock.sendto(wire_of(len(sent_at)), socket.MSG_DONTWAIT, ("127.0.0.1", 53))
        except (BlockingIOError, TimeoutError):
            pass
        sent_at.append(now)
        if sample and len(sent_at) % 200 == 0:
            sample()
    return sent_at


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
            _paced_with_times(sock, lambda i: hits[i % len(hits)], 2000, 3)
            peak = server.resident_kb()
        finally:
            silent.close()  # the service is gone: reports are refused at once
        # Light load goes on: 150 queries a second, for up to 40 s.
        deadline = time.monotonic() + 40
        samples = []
        while time.monotonic() < deadline:
            _paced_with_times(sock, lambda i: hits[i % len(hits)], 150, 1)
            samples.append(server.resident_kb())
            if len(samples) > 8 and samples[-1] < idle + (16 << 10):
                break
    assert peak > idle + (16 << 10), f"no peak to hand back: {idle} kB idle, {peak} kB at the peak"
    assert samples[-1] < idle + (16 << 10), f"{idle} kB idle, {peak} kB at the peak, then {samples}"


# A refused name of 249 octets, most of them printed as \DDD: a line of about
# 1 KB, so 4,000 queries a second fill the log's 8 MB within seconds.
LONG_LABELS = [b"\xff" * 63] * 3 + [b"\xff" * 40, b"invalid", b""]
LONG_LINE = "[DNS] Refused (not authoritative): n{}." + ("\\255" * 63 + ".") * 3 + "\\255" * 40 + ".invalid. A"


def _long_refusal(i):
    return dns.message.make_query(dns.name.Name([f"n{i}".encode()] + LONG_LABELS), "A", id=i % 65536).to_wire()


def test_a_stalled_log_holds_bounded_memory_and_loses_no_line(start_server):
    server = start_server(pipe_log=True)
    if server.sanitized():
        pytest.skip("a sanitizer's own memory says nothing here")
    peak = [0]

    def sample():
        peak[0] = max(peak[0], server.resident_kb())

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        arrivals = ReplyArrivals(sock)
        server.log_pipe.stall()
        at_stall = server.resident_kb()
        _paced_with_times(sock, _long_refusal, 4000, 8, sample)
        sample()
        server.log_pipe.resume()
        time.sleep(3)
        arrivals.stop()
    assert peak[0] - at_stall < (8 << 10) + (64 << 10), f"{at_stall} kB at the stall, {peak[0]} kB at the peak"
    answered = set(arrivals.at)
    assert answered, "nothing was answered"
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        lines = set(server.log_messages())
        missing = [i for i in answered if LONG_LINE.format(i) not in lines]
        if not missing:
            break
        time.sleep(0.5)
    assert missing == [], f"{len(missing)} answered queries have no line"


def test_a_silent_service_holds_bounded_memory_and_name_errors_go_on(start_server):
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind(("127.0.0.1", 4050))
    silent.listen(4096)
    try:
        put_records(SMALL, [record(SMALL, "A", "192.0.2.1")])
        server = start_server()
        if server.sanitized():
            pytest.skip("a sanitizer's own memory says nothing here")
        before = server.resident_kb()
        peak = [before]
        waits = []
        stop = threading.Event()

        def ask_name_errors():
            while not stop.is_set():
                started = time.monotonic()
                reply = server.query(f"nothing{len(waits)}.small.example.", timeout=2)
                waits.append(time.monotonic() - started)
                assert reply.rcode() == dns.rcode.NXDOMAIN
                time.sleep(0.1)

        asker = threading.Thread(target=ask_name_errors, daemon=True)
        asker.start()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            _paced_with_times(sock, lambda i: dns.message.make_query(SMALL, "A", id=i % 65536).to_wire(), 2000, 5,
                              lambda: peak.__setitem__(0, max(peak[0], server.resident_kb())))
        stop.set()
        asker.join()
    finally:
        silent.close()
    assert peak[0] - before < 64 << 10, f"{before} kB before, {peak[0]} kB at the peak"
    assert len(waits) > 20 and max(waits) < 0.1, [round(w, 3) for w in waits]


def test_a_slow_link_holds_bounded_memory_and_sends_no_late_reply(start_server, management):
    put_records("twokb.example.", [record("twokb.example.", "TXT", "y" * 2000)])
    server = start_server()
    if server.sanitized():
        pytest.skip("a sanitizer's own memory says nothing here")
    before = server.resident_kb()
    peak = [before]
    # Only the server's replies take the slow link (queries come at once);
    # its queue holds 1,000 packets, more than the server's send buffer, so
    # what waits longer waits in the server.
    for command in (["qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "20"],
                    ["class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", "1mbit",
                     "ceil", "1mbit", "burst", "32kb"],
                    ["class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "10gbit"],
                    ["filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
                     "match", "ip", "sport", "53", "0xffff", "flowid", "1:10"]):
        subprocess.run(["tc", *command], check=True, capture_output=True)
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            arrivals = ReplyArrivals(sock)
            sent_at = _paced_with_times(sock, lambda i: dns.message.make_query("twokb.example.", "TXT", id=i % 65536)
                                        .to_wire(), 500, 8,
                                        lambda: peak.__setitem__(0, max(peak[0], server.resident_kb())))
            time.sleep(8)
            arrivals.stop()
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
    late = {i: round(t - sent_at[i], 2) for i, t in arrivals.at.items() if i < len(sent_at) and t - sent_at[i] > 3}
    assert arrivals.at, "no reply came"
    assert late == {}, f"{len(late)} replies came more than 3 s after their query"
    assert peak[0] - before < 32 << 10, f"{before} kB before, {peak[0]} kB at the peak"
