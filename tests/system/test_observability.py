"""What an operator sees of the running server, and how it stops: the
counters in /run/kestrum-dns/metrics.prom, the status and watchdog messages
for systemd, and a stop on SIGTERM or SIGINT that answers every query taken
and loses no line or entry of an answered one."""

import collections
import os
import re
import select
import signal
import socket
import stat
import threading
import time

import dns.exception
import dns.message
import dns.query
import dns.rcode
import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import LOG_PREFIX, put_records, record
from dnswire import QR, header, question

METRICS = "/run/kestrum-dns/metrics.prom"


def read_metrics():
    """{(name, ((label, value), ...)): value} of the metrics file, or None
    while it is absent. Parsing fails the test on anything that is not
    Prometheus text."""
    try:
        with open(METRICS) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    samples = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            samples[(sample.name, tuple(sorted(sample.labels.items())))] = sample.value
    return samples


def queries(samples, protocol, outcome):
    return samples.get(("kestrum_dns_queries_total", (("outcome", outcome), ("protocol", protocol))))


def reports(samples, result):
    return samples.get(("kestrum_dns_reports_total", (("result", result),)))


def wait_for_metrics(condition, timeout):
    deadline = time.monotonic() + timeout
    samples = None
    while time.monotonic() < deadline:
        samples = read_metrics()
        if samples is not None and condition(samples):
            return samples
        time.sleep(0.2)
    return samples


def zones():
    put_records("*.hit.test.", [record("*.hit.test.", "A", "192.0.2.1")])
    put_records("nx.test.", [record("nx.test.", "A", "192.0.2.2")])


def test_metrics_file_counts_what_was_sent(start_server, management):
    zones()
    server = start_server()
    sent = {("udp", "answer"): 5, ("udp", "nxdomain"): 3, ("udp", "refused"): 2,
            ("tcp", "answer"): 2, ("tcp", "nxdomain"): 4, ("tcp", "refused"): 1}
    names = {"answer": "h{}.hit.test.", "nxdomain": "n{}.nx.test.", "refused": "r{}.other.test."}
    expected_rcode = {"answer": dns.rcode.NOERROR, "nxdomain": dns.rcode.NXDOMAIN, "refused": dns.rcode.REFUSED}
    for (protocol, outcome), count in sent.items():
        for i in range(count):
            reply = server.query(names[outcome].format(f"{protocol}{i}"), proto=protocol)
            assert reply.rcode() == expected_rcode[outcome]
    # A response sent to the server is dropped without a reply.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.sendto(header(7, flags=QR) + question("x.test."), ("127.0.0.1", 53))
    hits = sent[("udp", "answer")] + sent[("tcp", "answer")]
    assert len(management.wait_for_entries(hits)) == hits

    started = time.monotonic()
    refused = dict(sent)
    # start_server's readiness queries (it may try more than once).
    refused[("udp", "refused")] += server.log().count("[DNS] Refused (not authoritative): ready.invalid. A")
    samples = wait_for_metrics(
        lambda s: all(queries(s, p, o) == n for (p, o), n in refused.items()) and reports(s, "sent") == hits,
        timeout=12)
    assert samples is not None, "no metrics file within 12 s"
    assert time.monotonic() - started < 12
    for (protocol, outcome), count in refused.items():
        assert queries(samples, protocol, outcome) == count, (protocol, outcome)
    assert queries(samples, "udp", "dropped") == 1
    assert queries(samples, "tcp", "servfail") == 0
    assert reports(samples, "sent") == len(management.entries())
    assert [reports(samples, r) for r in ("failed", "timed_out", "over_budget")] == [0, 0, 0]
    closed = sum(v for (name, _), v in samples.items() if name == "kestrum_dns_tcp_connections_closed_total")
    accepted = samples[("kestrum_dns_tcp_connections_accepted_total", ())]
    assert accepted >= sum(n for (p, _), n in sent.items() if p == "tcp")  # and the readiness check's
    assert samples[("kestrum_dns_tcp_connections_open", ())] == accepted - closed
    assert samples[("process_resident_memory_bytes", ())] > 1 << 20
    assert samples[("process_open_fds", ())] > 3
    assert abs(samples[("process_start_time_seconds", ())] - time.time()) < 60
    # Readable by the exporter, which runs as another user.
    assert stat.S_IMODE(os.stat(METRICS).st_mode) == 0o644
    assert stat.S_IMODE(os.stat(os.path.dirname(METRICS)).st_mode) == 0o755
    assert "metrics" not in server.log()


def test_a_metrics_file_that_cannot_be_written_is_said_once(start_server):
    with open("/run/kestrum-dns", "w") as f:  # a file where the directory belongs
        f.write("x")
    server = start_server()
    time.sleep(11)  # two rounds of writing
    assert server.process.poll() is None
    lines = [m for m in server.log_messages() if m.startswith("[DNS] Cannot write the metrics file: ")]
    assert len(lines) == 1, server.log()
    assert server.query("still.invalid.").rcode() == dns.rcode.REFUSED


def test_status_and_watchdog_messages_for_systemd(start_server, notify_socket):
    notify, env = notify_socket
    notify.settimeout(10)
    server = start_server(wait_ready=False, env={**env, "WATCHDOG_USEC": "1500000"})
    assert notify.recv(4096) == b"READY=1"
    assert server.wait_ready()
    messages = []
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline and not (b"WATCHDOG=1" in messages and
                                               any(m.startswith(b"STATUS=") for m in messages)):
        messages.append(notify.recv(4096))
    assert b"WATCHDOG=1" in messages  # fed every half second here, a third of its interval
    status = next(m for m in messages if m.startswith(b"STATUS="))
    assert re.fullmatch(rb"STATUS=Queries answered: \d+, hits: 0, entries lost: 0, failed reads: 0", status)

    server.process.send_signal(signal.SIGTERM)
    assert server.process.wait(timeout=6) == 0
    rest = []
    notify.settimeout(0.5)
    try:
        while True:
            rest.append(notify.recv(4096))
    except TimeoutError:
        pass
    assert b"STOPPING=1" in messages + rest


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_a_stop_signal_ends_the_process_with_status_zero(start_server, signum):
    server = start_server()
    server.process.send_signal(signum)
    assert server.process.wait(timeout=6) == 0
    # The counters were written on the way out.
    assert queries(read_metrics(), "udp", "refused") >= 1


def test_sighup_keeps_its_default_action(start_server):
    server = start_server()
    server.process.send_signal(signal.SIGHUP)
    assert server.process.wait(timeout=6) == -signal.SIGHUP


# --------------------------------------------------- a stop under load

RATE = 2000  # queries a second
HIT = "[DNS] Local hit: h{}.hit.test. A (Records: 1, Exists: true)"
NAME_ERROR = "[DNS] Scope Authority hit: nx.test. (Parent of n{}.nx.test.)"
REFUSAL = "[DNS] Refused (not authoritative): r{}.other.test. A"
FORMS = {"hit": HIT, "nxdomain": NAME_ERROR, "refused": REFUSAL}
KIND_NAMES = {"hit": "h{}.hit.test.", "nxdomain": "n{}.nx.test.", "refused": "r{}.other.test."}


def kind_of(ident):
    """One query in ten a hit (each waits for its report), the rest name
    errors and refusals."""
    return "hit" if ident % 10 == 0 else ("nxdomain", "refused")[ident % 2]


class UdpLoad:
    """Sends paced UDP queries of every kind on a thread, each with its own
    name; records which were answered."""

    def __init__(self, rate, first=0):
        self.answered = set()
        self.sent = 0
        self._rate, self._first = rate, first
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._send, daemon=True),
                         threading.Thread(target=self._receive, daemon=True)]
        for thread in self._threads:
            thread.start()

    def _send(self):
        start = time.monotonic()
        while not self._stop.is_set():
            due = start + self.sent / self._rate
            while (now := time.monotonic()) < due:
                time.sleep(min(due - now, 0.002))
            ident = self._first + self.sent
            wire = header(ident & 0xFFFF) + question(KIND_NAMES[kind_of(ident)].format(ident))
            try:
                self._sock.sendto(wire, ("127.0.0.1", 53))
            except OSError:
                pass  # port closed after the stop: the kernel says so
            self.sent += 1

    def _receive(self):
        while not self._stop.is_set() or select.select([self._sock], [], [], 0.5)[0]:
            if select.select([self._sock], [], [], 0.1)[0]:
                try:
                    data = self._sock.recv(4096)
                except OSError:
                    continue
                reply = dns.message.from_wire(data)
                self.answered.add(reply.question[0].name.to_text())

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()
        self._sock.close()


class TcpLoad:
    """A client on a thread sending one query at a time over TCP, a new
    connection after every ten; records which were answered."""

    def __init__(self, first):
        self.answered = set()
        self._first = first
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        ident = self._first
        while not self._stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", 53), timeout=6) as sock:
                    for _ in range(10):
                        name = KIND_NAMES[kind_of(ident)].format(ident)
                        ident += 1
                        dns.query.send_tcp(sock, dns.message.make_query(name, "A"))
                        reply, _ = dns.query.receive_tcp(sock, time.time() + 6)
                        self.answered.add(reply.question[0].name.to_text())
            except (OSError, EOFError, dns.exception.Timeout):
                time.sleep(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=15)


def answered_lines(answered):
    """The log line each answered name must have, and the hits among them."""
    lines, hits = set(), set()
    for name in answered:
        match = re.fullmatch(r"([hnr])(\d+)\..*", name)
        if not match:
            continue  # the readiness check
        kind = {"h": "hit", "n": "nxdomain", "r": "refused"}[match.group(1)]
        lines.add(FORMS[kind].format(match.group(2)))
        if kind == "hit":
            hits.add(f"Local hit: h{match.group(2)}.hit.test. A (Records: 1)")
    return lines, hits


def test_sigterm_under_load_answers_what_it_took_and_loses_nothing(start_server, management):
    zones()
    server = start_server()
    udp = UdpLoad(RATE - 100)
    tcp = [TcpLoad(first=1_000_000 * (i + 1)) for i in range(2)]
    time.sleep(2)
    stopped_at = time.monotonic()
    server.process.send_signal(signal.SIGTERM)
    status = server.process.wait(timeout=10)
    took = time.monotonic() - stopped_at
    udp.stop()
    for client in tcp:
        client.stop()
    assert status == 0
    assert took < 6, f"the stop took {took:.1f} s"

    answered = udp.answered.union(*(client.answered for client in tcp))
    print(f"stop took {took:.2f} s; answered {len(udp.answered)} of {udp.sent} over UDP, "
          f"{sum(len(c.answered) for c in tcp)} over TCP; {len(management.entries())} entries")
    assert len(udp.answered) > RATE, "the load did not get through"
    assert all(client.answered for client in tcp), "a TCP client got no answer"
    lines, hits = answered_lines(answered)
    log = server.log()
    physical = log.splitlines()
    assert all(re.match(LOG_PREFIX, line) for line in physical), "a line without its date and time"
    counts = collections.Counter(line[20:] for line in physical)
    assert sorted(line for line in lines if counts[line] != 1)[:5] == []
    entries = collections.Counter(entry["message"] for entry in management.entries())
    assert sorted(hit for hit in hits if entries[hit] != 1)[:5] == []
    assert max(entries.values()) == 1, "an entry sent twice"


def test_sigterm_with_standard_error_stalled_writes_every_answered_line(start_server, management):
    zones()
    server = start_server(pipe_log=True)
    server.log_pipe.stall()
    udp = UdpLoad(1000)
    time.sleep(2)
    udp.stop()  # every reply is in before the stop
    assert len(udp.answered) > 1000
    server.process.send_signal(signal.SIGTERM)
    time.sleep(1.5)
    assert server.process.poll() is None, "ended with lines still waiting"
    server.log_pipe.resume()
    assert server.process.wait(timeout=8) == 0
    server.log_pipe.join()

    lines, hits = answered_lines(udp.answered)
    counts = collections.Counter(server.log_messages())
    assert sorted(line for line in lines if counts[line] != 1)[:5] == []
    entries = collections.Counter(entry["message"] for entry in management.entries())
    assert sorted(hit for hit in hits if entries[hit] != 1)[:5] == []
