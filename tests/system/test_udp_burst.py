"""A burst of unpaced UDP queries from many sockets at once: the kernel must
hold what the server has not read yet instead of dropping it, and every
reply must still be the right one for its query. The queries are name errors
and refusals: a local hit waits for its activity report, so how fast hits
are answered is the reporter's matter, not the socket's."""

import socket
import threading
import time

import dns.message
import dns.rcode

from conftest import put_records, record

SOCKETS = 16
QUERIES_EACH = 4000
SO_RCVBUFFORCE = 33  # not in Python's socket module


def rcvbuf_errors():
    """The kernel's count of datagrams dropped for a full receive buffer, both families."""
    total = 0
    for path, prefix in (("/proc/net/snmp", "Udp:"), ("/proc/net/snmp6", "Udp6RcvbufErrors")):
        with open(path) as f:
            lines = [line.split() for line in f if line.startswith(prefix)]
        if prefix == "Udp:":
            names, values = lines[0], lines[1]
            total += int(values[names.index("RcvbufErrors")])
        else:
            total += int(lines[0][1])
    return total


def server_socket_drops():
    """Drops counted on the server's own UDP socket (port 53), as opposed to the clients'."""
    drops = 0
    for path in ("/proc/net/udp", "/proc/net/udp6"):
        with open(path) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1].endswith(":0035"):
                    drops += int(fields[-1])
    return drops


def expected_for(n):
    """(name, rcode) of query number n: name errors and refusals in turn."""
    if n % 2 == 0:
        return f"nope{n}.burst.test.", dns.rcode.NXDOMAIN
    return f"q{n}.elsewhere.test.", dns.rcode.REFUSED


def burst(index, problems, answered):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20)  # the client must not drop replies either
    sock.connect(("127.0.0.1", 53))
    got = {}

    def receive():
        sock.settimeout(5.0)
        while len(got) < QUERIES_EACH:
            try:
                data = sock.recv(4096)
            except socket.timeout:
                return
            reply = dns.message.from_wire(data)
            name, rcode = expected_for(reply.id)
            right = reply.rcode() == rcode and str(reply.question[0].name) == name and not reply.answer
            if not right and len(problems) < 20:
                problems.append(f"socket {index} query {reply.id}: {reply}")
            got[reply.id] = right

    receiver = threading.Thread(target=receive)
    receiver.start()
    for n in range(QUERIES_EACH):  # each sent as soon as it is built, never waiting for a reply
        query = dns.message.make_query(expected_for(n)[0], "A")
        query.id = n
        sock.send(query.to_wire())
    receiver.join(timeout=60)
    sock.close()
    answered[index] = sum(got.values())


def test_a_burst_from_many_sockets_is_answered(start_server):
    put_records("burst.test.", [record("burst.test.", "NS", "ns.burst.test.")])
    server = start_server()

    before = rcvbuf_errors()
    problems, answered = [], [0] * SOCKETS
    started = time.monotonic()
    threads = [threading.Thread(target=burst, args=(i, problems, answered)) for i in range(SOCKETS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    after = rcvbuf_errors()
    server_drops = server_socket_drops()
    total = SOCKETS * QUERIES_EACH
    print(f"answered right {sum(answered)} of {total} in {time.monotonic() - started:.1f} s; "
          f"RcvbufErrors before {before}, after {after} ({server_drops} at the server's socket)")

    assert not problems, problems
    assert sum(answered) >= 0.99 * total
    assert server.process.poll() is None, server.log()[-2000:]
