"""A management service that redirects every report to a host name whose
look-up hangs: the look-up must not hold the event loop, so queries that need
no report are answered at once meanwhile, and the hits' replies wait no
longer than the reporter's bound."""

import http.server
import os
import select
import socket
import subprocess
import threading
import time

import dns.message
import dns.rcode
import pytest

from conftest import put_records, record

BOUND = 5.0  # the reporter's bound on one whole exchange, in seconds
HANGING_HOST = "reports.hangs.test"
# Routed into the loopback interface, where nothing owns it: queries to it are
# dropped, and the resolver waits out its time-out.
SILENT_NAMESERVER = "10.9.9.9"


@pytest.fixture
def hanging_look_ups(tmp_path):
    """Inside the test's own mount and network namespaces, a resolv.conf whose
    only name server never answers."""
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"nameserver {SILENT_NAMESERVER}\noptions timeout:30 attempts:1\n")
    subprocess.run(["ip", "route", "add", "10.9.9.0/24", "dev", "lo"], check=True)
    subprocess.run(["mount", "--bind", str(conf), "/etc/resolv.conf"], check=True)
    try:
        yield
    finally:
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
        subprocess.run(["ip", "route", "del", "10.9.9.0/24", "dev", "lo"], check=False)


def look_up_hangs(host, seconds):
    """True when the system's look-up of `host` has not ended after `seconds`."""
    ended = threading.Event()

    def look_up():
        try:
            socket.getaddrinfo(host, 4050)
        except OSError:
            pass
        ended.set()

    threading.Thread(target=look_up, daemon=True).start()
    return not ended.wait(seconds)


class RedirectingService:
    """localhost:4050, answering every report with a 307 to HANGING_HOST."""

    def __init__(self):
        self.posts = 0
        lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                with lock:
                    service.posts += 1
                self.send_response(307)
                self.send_header("Location", f"http://{HANGING_HOST}:4050/api/internal/log/add")
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            request_queue_size = 128
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # a server stopped mid-exchange resets its connections

        self._server = Server(("127.0.0.1", 4050), Handler)
        threading.Thread(target=self._server.serve_forever, daemon=True).start()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


def ask(sock, name, ident):
    query = dns.message.make_query(name, "A")
    query.id = ident
    sock.sendto(query.to_wire(), ("127.0.0.1", 53))


def test_a_hanging_look_up_of_a_redirect_host_holds_no_other_query(start_server, hanging_look_ups):
    assert look_up_hangs(HANGING_HOST, 1.0), "the test's resolver answered"
    put_records("example.com.", [record("example.com.", "A", "192.0.2.10")])
    hits = [f"hit{i}.example.com." for i in range(4)]  # more than the event loop has threads
    for name in hits:
        put_records(name, [record(name, "A", "192.0.2.1")])
    service = RedirectingService()
    try:
        server = start_server()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as hit_socket, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as miss_socket:
            started = time.monotonic()
            for ident, name in enumerate(hits):
                ask(hit_socket, name, ident)
            deadline = time.monotonic() + 2.0
            while service.posts < len(hits) and time.monotonic() < deadline:
                time.sleep(0.01)
            assert service.posts == len(hits)
            time.sleep(0.2)  # every report is on its redirect by now

            # Name errors, one at a time, while the redirects' look-up hangs.
            delays = []
            for ident in range(10):
                sent = time.monotonic()
                ask(miss_socket, f"nothing{ident}.example.com.", ident)
                if select.select([miss_socket], [], [], 1.0)[0]:
                    reply = dns.message.from_wire(miss_socket.recv(65535))
                    assert reply.id == ident and reply.rcode() == dns.rcode.NXDOMAIN
                    delays.append(time.monotonic() - sent)
                else:
                    delays.append(None)
                time.sleep(0.05)
            assert all(delay is not None and delay < 0.1 for delay in delays), delays

            # Each hit is answered once its report gives up, at the bound.
            answered = set()
            limit = started + BOUND + 3.0
            while len(answered) < len(hits) and time.monotonic() < limit:
                if not select.select([hit_socket], [], [], max(0.0, limit - time.monotonic()))[0]:
                    break
                reply = dns.message.from_wire(hit_socket.recv(65535))
                assert reply.rcode() == dns.rcode.NOERROR
                answered.add(reply.id)
            assert len(answered) == len(hits), answered
        assert server.process.poll() is None
    finally:
        service.close()
