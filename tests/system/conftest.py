"""Harness for system tests: the real binary in its own namespaces.

tests/system/run.sh starts pytest inside `unshare --mount --net`. Each test
gets a fresh tmpfs over /home (so /home/root/kestrum starts absent) and over
/run (where the server writes its metrics file), an
optional fake management service on localhost:4050 that records every
request, and the server process with its standard error captured.
"""

import contextlib
import http.server
import json
import os
import resource
import signal
import socket
import sqlite3
import subprocess
import threading
import time

import dns.message
import dns.query
import dns.rdatatype
import pytest

BINARY = os.environ.get("KESTRUM_BINARY", "")
BASE_DIR = "/home/root/kestrum"
DB_PATH = BASE_DIR + "/config/kestrum-dns.db"
SCHEMA = ("CREATE TABLE IF NOT EXISTS dns (\n\t\tbucket TEXT,\n\t\tdomain TEXT,\n\t\tvalue TEXT,\n"
          "\t\towner TEXT,\n\t\tPRIMARY KEY (bucket, domain)\n\t)")
LOG_PREFIX = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def _own_network_namespace():
    """True in a fresh network namespace: loopback is its only interface."""
    with open("/proc/self/net/dev") as f:
        interfaces = [line.split(":")[0].strip() for line in f.readlines()[2:]]
    return interfaces == ["lo"]


def pytest_configure(config):
    if not _own_network_namespace():
        pytest.exit("system tests must run in their own namespaces: use tests/system/run.sh", returncode=2)
    if not BINARY or not os.access(BINARY, os.X_OK):
        pytest.exit(f"KESTRUM_BINARY is not an executable: {BINARY!r}", returncode=2)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Servers close connections on port 53 (deadlines, the message limit,
    # room for a newcomer); their TIME_WAIT would keep a later test from
    # binding that port without address reuse. This namespace is the suite's own.
    with open("/proc/sys/net/ipv4/tcp_max_tw_buckets", "w") as f:
        f.write("0")


def event_loop_threads():
    """How many threads may run the server's event loop: one per core but
    one, and the helper that joins them while they are held up."""
    return max(1, os.cpu_count() - 1) + 1


@contextlib.contextmanager
def namespace_setting(path, value):
    """A /proc/sys setting of the test's own network namespace, set to
    `value` for the while and then put back."""
    with open(path) as f:
        saved = f.read()
    with open(path, "w") as f:
        f.write(value)
    try:
        yield
    finally:
        with open(path, "w") as f:
            f.write(saved)


# ---------------------------------------------------------------- database

def put_records(name, value, owner=None, bucket="Records"):
    """Stores one row; `value` is a list of record dicts, or a raw text or
    bytes stored as text byte for byte (so it may hold bytes that are not
    UTF-8), or None for NULL."""
    os.makedirs(os.path.dirname(DB_PATH), exist_ok=True)
    text = value if value is None or isinstance(value, (str, bytes)) else json.dumps(value)
    with sqlite3.connect(DB_PATH) as db:
        db.execute(SCHEMA)
        db.execute("INSERT OR REPLACE INTO dns (bucket, domain, value, owner) VALUES (?, ?, CAST(? AS TEXT), ?)",
                   (bucket, name, text, owner))
    db.close()


def record(name, rtype, value, ttl=300, priority=None):
    r = {"name": name, "type": rtype, "value": value, "ttl": ttl}
    if priority:
        r["priority"] = priority
    return r


# ------------------------------------------------------ management service

class ManagementService:
    """A stand-in for the management service: records every request."""

    def __init__(self, status=200, delay=0.0, port=4050):
        self.status = status
        self.delay = delay
        self.requests = []  # (method, path, headers as list of pairs, body bytes)
        self.connections = 0
        self._lock = threading.Lock()
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                with service._lock:
                    service.connections += 1

            def _record(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with service._lock:
                    service.requests.append((self.command, self.path, list(self.headers.items()), body))
                if service.delay:
                    time.sleep(service.delay)
                self.send_response(service.status)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_POST = _record
            do_GET = _record

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def entries(self):
        with self._lock:
            return [json.loads(body) for (_, _, _, body) in self.requests]

    def wait_for_entries(self, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.requests) >= count:
                break
            time.sleep(0.02)
        return self.entries()

    def close(self):
        self._server.shutdown()
        self._server.server_close()


# ------------------------------------------------------------------ server

class LogPipe:
    """Copies the server's standard error from a pipe into the log file;
    stall() stops reading, so the pipe fills, and resume() reads on."""

    def __init__(self, source, sink):
        self._reading = threading.Event()
        self._reading.set()
        self._thread = threading.Thread(target=self._copy, args=(source, sink), daemon=True)
        self._thread.start()

    def _copy(self, source, sink):
        while True:
            self._reading.wait()
            data = os.read(source.fileno(), 1 << 16)
            if not data:
                return
            sink.write(data)
            sink.flush()

    def stall(self):
        self._reading.clear()

    def resume(self):
        self._reading.set()

    def join(self):
        self.resume()
        self._thread.join(timeout=10)


class Server:
    """The real binary, started in the test's namespaces. Its standard error
    goes to the log file, through a LogPipe when `pipe_log` is set, or to the
    descriptor `stderr`; `env` is added to its environment; `open_files` sets its open-file limit (soft and hard,
    as the server raises the soft one to the hard one)."""

    def __init__(self, log_path, open_files=None, stderr=None, pipe_log=False, env=None):
        self.log_path = log_path
        self._log = open(log_path, "wb")

        def limit_open_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.process = subprocess.Popen([BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE if pipe_log else self._log if stderr is None else stderr,
                                        preexec_fn=limit_open_files if open_files else None,
                                        env={**os.environ, **(env or {})})
        self.log_pipe = LogPipe(self.process.stderr, self._log) if pipe_log else None

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def sanitized(self):
        """True for a sanitizer build, whose memory figures mean nothing here."""
        with open(f"/proc/{self.process.pid}/maps") as f:
            return any("libtsan" in line or "libasan" in line for line in f)

    def resident_kb(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_messages(self):
        """Log lines without their date and time prefix."""
        return [line[20:] for line in self.log().splitlines()]

    def wait_for_log(self, text, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            if self.process.poll() is not None:
                return text in self.log()
            time.sleep(0.02)
        return False

    def wait_ready(self, timeout=10.0):
        """Until both listeners answer, or the process has ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                query = dns.message.make_query("ready.invalid.", "A")
                dns.query.udp(query, "127.0.0.1", timeout=0.2)
                with socket.create_connection(("127.0.0.1", 53), timeout=0.2):
                    return True
            except (OSError, dns.exception.Timeout):
                time.sleep(0.05)
        return False

    def query(self, name, rtype="A", proto="udp", address="127.0.0.1", timeout=3.0, **kwargs):
        q = dns.message.make_query(name, rtype, **kwargs)
        send = dns.query.udp if proto == "udp" else dns.query.tcp
        return send(q, address, timeout=timeout)

    def stop(self):
        if self.process.poll() is None:
            if self.log_pipe:
                self.log_pipe.resume()  # a stop writes every waiting line first
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=12)  # the unit's stop time-out, and some
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.log_pipe:
            self.log_pipe.join()
            self.process.stderr.close()
        self._log.close()


# ---------------------------------------------------------------- fixtures

@pytest.fixture
def home():
    """A fresh, empty tmpfs over /home with /home/root in it."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "kestrum-test", "/home"], check=True)
    os.makedirs("/home/root", exist_ok=True)
    try:
        yield BASE_DIR
    finally:
        subprocess.run(["umount", "-l", "/home"], check=False)


@pytest.fixture
def runtime_dir():
    """A fresh tmpfs over /run in the test's mount namespace, where the server
    writes its metrics file; the host's /run is never touched."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "kestrum-run", "/run"], check=True)
    try:
        yield "/run"
    finally:
        subprocess.run(["umount", "-l", "/run"], check=False)


@pytest.fixture
def notify_socket(tmp_path):
    """A datagram socket standing in for systemd's notification socket; its
    path is the server's NOTIFY_SOCKET."""
    path = str(tmp_path / "notify")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(path)
        yield sock, {"NOTIFY_SOCKET": path}


@pytest.fixture
def management():
    service = ManagementService()
    try:
        yield service
    finally:
        service.close()


@pytest.fixture
def start_server(home, runtime_dir, tmp_path):
    """start_server(wait_ready=True, **Server options) -> Server; stops it after the test."""
    servers = []

    def start(wait_ready=True, **options):
        server = Server(str(tmp_path / f"server{len(servers)}.log"), **options)
        servers.append(server)
        if wait_ready:
            assert server.wait_ready(), "server did not come up:\n" + server.log()
        return server

    yield start
    for server in servers:
        server.stop()
