"""Hand-built DNS messages and small socket helpers for the transport tests."""

import select
import socket
import struct
import threading
import time

QR, AA, TC, RD = 0x8000, 0x0400, 0x0200, 0x0100
RA, Z, AD, CD = 0x0080, 0x0040, 0x0020, 0x0010


def opcode(number):
    return number << 11


def header(ident, flags=RD, qd=1, an=0, ns=0, ar=0):
    return struct.pack("!HHHHHH", ident, flags, qd, an, ns, ar)


def name(text):
    labels = [label for label in text.split(".") if label]
    return b"".join(bytes([len(label)]) + label.encode() for label in labels) + b"\0"


def question(text, rtype=1, rclass=1):
    return name(text) + struct.pack("!HH", rtype, rclass)


def opt_record():
    return b"\0" + struct.pack("!HHIH", 41, 1232, 0, 0)


def a_record(owner):
    return name(owner) + struct.pack("!HHIH", 1, 1, 300, 4) + bytes([192, 0, 2, 1])


def read_header(data):
    ident, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", data[:12])
    return {"id": ident, "qr": bool(flags & QR), "opcode": flags >> 11 & 0xF, "aa": bool(flags & AA),
            "tc": bool(flags & TC), "rd": bool(flags & RD), "rcode": flags & 0xF,
            "qd": qd, "an": an, "ns": ns, "ar": ar}


def framed(message):
    return struct.pack("!H", len(message)) + message


def recv_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_framed(sock):
    """One length-prefixed message, or None when the connection ends."""
    prefix = recv_exactly(sock, 2)
    if prefix is None:
        return None
    return recv_exactly(sock, struct.unpack("!H", prefix)[0])


def closed_by_server(sock, timeout):
    """True when the server ends the connection within `timeout` seconds."""
    sock.settimeout(timeout)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def collect_datagrams(sock, want, timeout=3.0, linger=0.3):
    """Replies by ID: until `want` have come (or `timeout`), then `linger` more
    seconds so that a reply that should not come has its chance to show."""
    replies = {}
    deadline = time.monotonic() + timeout
    while True:
        now = time.monotonic()
        if len(replies) >= want:
            deadline = min(deadline, now + linger)
        if now >= deadline:
            return replies
        ready, _, _ = select.select([sock], [], [], deadline - now)
        if ready:
            data, _ = sock.recvfrom(70000)
            if len(data) >= 2:
                replies.setdefault(struct.unpack("!H", data[:2])[0], []).append(data)


class ReplyArrivals:
    """Receives on `sock` in a thread: the time each query's first reply came,
    by its ID."""

    def __init__(self, sock):
        self.at = {}
        self._sock = sock
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        while not self._done.is_set():
            if select.select([self._sock], [], [], 0.1)[0]:
                data = self._sock.recv(65535)
                self.at.setdefault(struct.unpack("!H", data[:2])[0], time.monotonic())

    def stop(self):
        self._done.set()
        self._thread.join()
