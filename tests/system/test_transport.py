"""DNS listeners: answers over both protocols and families, the acceptance
rule and the transport's own replies, UDP sizes and source addresses, the
TCP message limit, and a port that is already taken."""

import socket
import struct
import subprocess

import dns.flags
import dns.message
import dns.rcode
import pytest

from conftest import put_records, record
from dnswire import (AA, QR, RD, a_record, closed_by_server, collect_datagrams, framed, header, name, opcode,
                     opt_record, question, read_framed, read_header)

HIT = "www.example.com."


@pytest.fixture
def server(start_server, management):
    put_records("example.com.", [record("example.com.", "A", "192.0.2.10")])
    put_records(HIT, [record(HIT, "A", "192.0.2.1")])
    put_records("big.example.com.", [record("big.example.com.", "TXT", chr(ord("a") + i) * 240) for i in range(6)])
    return start_server()


def test_hit_name_error_and_refusal_over_both_protocols_and_families(server):
    for proto in ("udp", "tcp"):
        for address in ("127.0.0.1", "::1"):
            where = f"{proto} {address}"
            hit = server.query(HIT, "A", proto=proto, address=address)
            assert hit.rcode() == dns.rcode.NOERROR and hit.flags & dns.flags.AA, where
            assert [rr.to_text() for rrset in hit.answer for rr in rrset] == ["192.0.2.1"], where

            missing = server.query("nothing.example.com.", "A", proto=proto, address=address)
            assert missing.rcode() == dns.rcode.NXDOMAIN and missing.flags & dns.flags.AA, where

            elsewhere = server.query("www.example.org.", "A", proto=proto, address=address)
            assert elsewhere.rcode() == dns.rcode.REFUSED and not elsewhere.answer, where


def _cut(message, count):
    return message[:-count]


# (label, message, expected header fields or None for no reply, expected question name)
INTAKE_CASES = [
    ("11 bytes", lambda i: header(i)[:11], None, None),
    ("header only", lambda i: header(i), {"rcode": 5, "opcode": 0, "qd": 0, "qr": True, "rd": True}, None),
    ("QR set", lambda i: header(i, QR | RD) + question(HIT), None, None),
    ("UPDATE", lambda i: header(i, opcode(5) | RD) + question(HIT),
     {"rcode": 4, "opcode": 5, "qd": 0, "qr": True, "rd": True}, None),
    ("two questions", lambda i: header(i, qd=2) + question(HIT) + question(HIT),
     {"rcode": 1, "opcode": 0, "qd": 0}, None),
    ("two answers", lambda i: header(i, an=2) + question(HIT) + a_record(HIT) + a_record(HIT),
     {"rcode": 1, "qd": 0}, None),
    ("two authority records", lambda i: header(i, ns=2) + question(HIT) + a_record(HIT) + a_record(HIT),
     {"rcode": 1, "qd": 0}, None),
    ("three additional records",
     lambda i: header(i, ar=3) + question(HIT) + opt_record() + a_record(HIT) + a_record(HIT),
     {"rcode": 1, "qd": 0}, None),
    ("EDNS and one more additional record",
     lambda i: header(i, ar=2) + question(HIT) + opt_record() + a_record(HIT),
     {"rcode": 0, "aa": True, "qd": 1, "an": 1}, HIT),
    ("additional record cut short", lambda i: _cut(header(i, ar=1) + question(HIT) + a_record(HIT), 3),
     {"rcode": 1, "opcode": 0, "qd": 1, "an": 0}, HIT),
    ("NOTIFY", lambda i: header(i, opcode(4)) + question(HIT), {"rcode": 0, "opcode": 4, "aa": True, "an": 1}, HIT),
]


def _check_reply(label, data, expected, question_name):
    fields = read_header(data)
    assert {key: fields[key] for key in expected} == expected, label
    if question_name:
        assert [q.name.to_text() for q in dns.message.from_wire(data).question] == [question_name], label


def test_intake_over_udp(server):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for index, (_, build, _, _) in enumerate(INTAKE_CASES):
        sock.sendto(build(100 + index), ("127.0.0.1", 53))
    expected_replies = sum(1 for case in INTAKE_CASES if case[2] is not None)
    replies = collect_datagrams(sock, expected_replies)
    for index, (label, _, expected, question_name) in enumerate(INTAKE_CASES):
        got = replies.get(100 + index, [])
        if expected is None:
            assert got == [], label
        else:
            assert len(got) == 1, label
            _check_reply(label, got[0], expected, question_name)


def test_intake_over_tcp_keeps_the_connection_open(server):
    # After each case a refused query shows the connection is still served,
    # and that nothing came for a case that gets no reply.
    sentinel_id = 0xFFFF
    with socket.create_connection(("::1", 53), timeout=3) as sock:
        for index, (label, build, expected, question_name) in enumerate(INTAKE_CASES):
            sock.sendall(framed(build(100 + index)) + framed(header(sentinel_id) + question("x.invalid.")))
            if expected is not None:
                reply = read_framed(sock)
                assert reply is not None and read_header(reply)["id"] == 100 + index, label
                _check_reply(label, reply, expected, question_name)
            after = read_framed(sock)
            assert after is not None and read_header(after)["id"] == sentinel_id, label


def test_udp_reads_512_bytes_and_sends_long_replies_whole(server):
    sock = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    sock.settimeout(3)

    # A question and an answer record of unknown type fill 512 bytes; an
    # additional record counted in the header would follow as garbage.
    message = header(1, an=1, ar=1) + question(HIT) + name("a") + struct.pack("!HHI", 65283, 1, 60)
    message += struct.pack("!H", 512 - len(message) - 2)
    message = message.ljust(512, b"\x11").ljust(600, b"\xff")
    sock.sendto(message, ("::1", 53))
    reply = read_header(sock.recv(70000))
    assert (reply["id"], reply["rcode"], reply["an"]) == (1, 0, 1)

    sock.sendto(dns.message.make_query("big.example.com.", "TXT", id=2).to_wire(), ("::1", 53))
    data = sock.recv(70000)
    fields = read_header(data)
    assert len(data) > 1400 and not fields["tc"]
    assert sum(len(rrset) for rrset in dns.message.from_wire(data).answer) == 6


@pytest.fixture
def second_addresses():
    for address in ("127.0.0.2/8", "2001:db8::1/128"):
        family = "-6" if ":" in address else "-4"
        subprocess.run(["ip", family, "addr", "replace", address, "dev", "lo", "nodad"], check=True)
    return ["127.0.0.2", "2001:db8::1"]


def test_udp_reply_comes_from_the_address_asked(second_addresses, server):
    for address in ["127.0.0.1", "::1"] + second_addresses:
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        with socket.socket(family, socket.SOCK_DGRAM) as sock:
            sock.settimeout(3)
            sock.sendto(dns.message.make_query(HIT, "A", id=9).to_wire(), (address, 53))
            data, source = sock.recvfrom(70000)
            assert source[0] == address
            assert read_header(data)["id"] == 9


def test_tcp_connection_closes_after_128_messages(server):
    with socket.create_connection(("127.0.0.1", 53), timeout=3) as sock:
        for ident in range(1, 129):
            sock.sendall(framed(header(ident) + question("x.invalid.")))
            reply = read_framed(sock)
            assert reply is not None and read_header(reply)["id"] == ident
        sock.sendall(framed(header(129) + question("x.invalid.")))
        assert closed_by_server(sock, 3)


@pytest.mark.parametrize("proto, fatal", [
    ("udp", "[DNS] UDP Listen error: listen udp :53: bind: address already in use (Maybe run as root?)"),
    ("tcp", "[DNS] TCP Listen error: listen tcp :53: bind: address already in use"),
])
def test_port_taken_is_fatal(start_server, notify_socket, proto, fatal):
    notify, env = notify_socket
    kind = socket.SOCK_DGRAM if proto == "udp" else socket.SOCK_STREAM
    with socket.socket(socket.AF_INET6, kind) as squatter:
        squatter.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        squatter.bind(("::", 53))
        if proto == "tcp":
            squatter.listen()
        server = start_server(wait_ready=False, env=env)
        assert server.process.wait(timeout=10) == 1
    # systemd must not be told the service is up
    notify.setblocking(False)
    with pytest.raises(BlockingIOError):
        notify.recv(4096)
    messages = server.log_messages()
    assert messages[-1] == fatal
    assert messages.index("[DNS] Starting DNS server on UDP :53") < messages.index(
        "[DNS] Starting DNS server on TCP :53") < len(messages) - 1
