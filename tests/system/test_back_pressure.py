"""Back-pressure: a UDP send buffer that fills on a slow link delays replies
but drops none."""

import socket
import subprocess

import dns.message
import pytest

from conftest import put_records, record
from dnswire import collect_datagrams

LARGE = "large.example.com."
SO_RCVBUFFORCE = 33  # not in Python's socket module; root may pass the system's cap


@pytest.fixture
def slow_loopback():
    """Loopback limited to 8 Mbit/s. The limiter's queue holds 10 s of
    traffic, so it drops nothing itself: a lost reply is the server's."""
    subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "8mbit", "burst", "128kb",
                    "latency", "10s"], check=True)
    try:
        yield
    finally:
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], check=True)


def test_udp_replies_wait_for_room_in_a_full_send_buffer(start_server, management, slow_loopback):
    # About 42 KB a reply: a few of them fill the socket's send buffer while
    # the link carries about 1 MB/s.
    put_records(LARGE, [record(LARGE, "TXT", f"{i:03d}" + "x" * 247) for i in range(150)])
    server = start_server()
    clients = 40
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 16 << 20)
        for ident in range(clients):
            sock.sendto(dns.message.make_query(LARGE, "TXT", id=ident).to_wire(), ("127.0.0.1", 53))
        replies = collect_datagrams(sock, clients, timeout=30)
    assert sorted(replies) == list(range(clients)), f"{len(replies)} of {clients} replies came"
    for ident, datagrams in replies.items():
        assert len(datagrams) == 1
        reply = dns.message.from_wire(datagrams[0])
        assert sum(len(rrset) for rrset in reply.answer) == 150, ident
