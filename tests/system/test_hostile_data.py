"""Hostile stored data: values the other program might write that cannot all
be answered. The server never crashes or hangs on them, leaves out what it
cannot answer, sends no reply it cannot encode, and keeps serving."""

import json
import socket

import dns.exception
import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import put_records, record
from dnswire import framed, read_framed, read_header

PARENT = "example."
GOOD = record("good.example.", "A", "192.0.2.1")
LABEL_64 = "x" * 64
NAME_256 = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 62]) + "."  # 256 octets in wire form


def put_raw(key, value):
    """One row whose value is stored byte for byte. The row has an owner, so
    every value also goes through the owner merge's JSON reading."""
    put_records(key, value, owner="manager")


def as_bytes(records):
    return json.dumps(records).encode()


def nested(depth):
    return b'{"a":' * depth + b"1" + b"}" * depth


CASES = [
    pytest.param(as_bytes([record("addr.example.", "A", v) for v in ("999.1.1.1", "1.2.3", "192.0.2.1 x", "", "::1")]
                          + [record("addr.example.", "AAAA", "2001:db8::zz"), record("addr.example.", "A", "192.0.2.7")]),
                 "ANY", dns.rcode.NOERROR, ["192.0.2.7"], id="broken-addresses"),
    pytest.param(as_bytes([record(LABEL_64 + ".example.", "A", "192.0.2.2"),
                           record("label.example.", "CNAME", LABEL_64 + ".example."),
                           record("label.example.", "A", "192.0.2.7")]),
                 "ANY", dns.rcode.NOERROR, ["192.0.2.7"], id="label-of-64-octets"),
    pytest.param(as_bytes([record(NAME_256, "A", "192.0.2.2"), record(NAME_256, "TXT", "too long an owner"),
                           record("long.example.", "CNAME", NAME_256), record("long.example.", "A", "192.0.2.7")]),
                 "ANY", dns.rcode.NOERROR, ["192.0.2.7"], id="name-of-256-octets"),
    # Bytes that are not UTF-8 decode to U+FFFD, in record data and owner names alike.
    pytest.param(b'[{"name":"utf.example.","type":"TXT","value":"\xff\xfe\\u0000","ttl":1},'
                 b'{"name":"\xc3utf.example.","type":"A","value":"192.0.2.7","ttl":1}]',
                 "ANY", dns.rcode.NOERROR, ['"\\239\\191\\189\\239\\191\\189\\000"', "192.0.2.7"],
                 id="not-utf8"),
    # Decoding fails as a whole, so the name is held with nothing to answer.
    pytest.param(b"[" * 100_000 + b"]" * 100_000, "A", dns.rcode.NOERROR, [], id="arrays-nested-100000-deep"),
    # An object gains "owner" and is written out again, all 100,000 levels of it.
    pytest.param(nested(100_000), "A", dns.rcode.NOERROR, [], id="object-nested-100000-deep"),
    # A member nobody reads may hold anything, however deep.
    pytest.param(b'[{"extra":' + nested(100_000) + b',"name":"deep.example.","type":"A","value":"192.0.2.7","ttl":1}]',
                 "A", dns.rcode.NOERROR, ["192.0.2.7"], id="unread-member-nested-100000-deep"),
    pytest.param(as_bytes([record("big.example.", "A", "1" * 10_000_000), record("big.example.", "A", "192.0.2.7")]),
                 "A", dns.rcode.NOERROR, ["192.0.2.7"], id="value-of-10MB"),
    # Record data over 65,535 octets fits no message: that record is left out.
    pytest.param(as_bytes([record("txt.example.", "TXT", "t" * 70_000), record("txt.example.", "A", "192.0.2.7")]),
                 "ANY", dns.rcode.NOERROR, ["192.0.2.7"], id="txt-of-70000-bytes"),
    pytest.param(b" " * 10_000_000, "A", dns.rcode.NOERROR, [], id="white-space-of-10MB"),
    # A value that cannot be read counts as an absent key: the held parent answers.
    pytest.param(None, "A", dns.rcode.NXDOMAIN, [], id="null-value"),
]


def _answer_texts(reply):
    return sorted(rr.to_text() for rrset in reply.answer for rr in rrset)


def _still_answers(server):
    for proto in ("udp", "tcp"):
        reply = server.query(GOOD["name"], "A", proto=proto)
        assert reply.rcode() == dns.rcode.NOERROR and _answer_texts(reply) == ["192.0.2.1"], proto
    assert server.process.poll() is None


@pytest.mark.parametrize("value, rtype, rcode, answers", CASES)
def test_hostile_value_is_answered_as_far_as_it_can_be(start_server, value, rtype, rcode, answers):
    put_raw(PARENT, as_bytes([record(PARENT, "NS", "ns.example.")]))
    put_raw(GOOD["name"], as_bytes([GOOD]))
    put_raw("hostile.example.", value)
    server = start_server()
    for proto in ("udp", "tcp"):
        reply = server.query("hostile.example.", rtype, proto=proto, timeout=10.0)
        assert reply.rcode() == rcode, proto
        assert _answer_texts(reply) == sorted(answers), proto
    _still_answers(server)


def test_reply_too_long_to_encode_is_not_sent_and_the_connection_serves_on(start_server):
    """Two TXT records of 40,000 bytes each fit one record each, but not one message."""
    put_raw(PARENT, as_bytes([record(PARENT, "NS", "ns.example.")]))
    put_raw(GOOD["name"], as_bytes([GOOD]))
    put_raw("huge.example.", as_bytes([record("huge.example.", "TXT", c * 40_000) for c in "tu"]))
    server = start_server()

    too_long = dns.message.make_query("huge.example.", "TXT")
    too_long.id = 1
    with pytest.raises(dns.exception.Timeout):
        dns.query.udp(too_long, "127.0.0.1", timeout=1.5)

    good = dns.message.make_query(GOOD["name"], "A")
    good.id = 2
    with socket.create_connection(("127.0.0.1", 53), timeout=5.0) as sock:
        sock.sendall(framed(too_long.to_wire()) + framed(good.to_wire()))
        reply = read_framed(sock)
        assert reply is not None and read_header(reply)["id"] == 2
        assert _answer_texts(dns.message.from_wire(reply)) == ["192.0.2.1"]
    _still_answers(server)
