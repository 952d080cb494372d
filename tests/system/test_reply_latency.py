"""No reply waits for a lookup that is not its own: the transport's own
replies (a refusal of a query without a question, a format error) that arrive
in one receive with a query whose lookup is slow leave before that lookup
ends, and a refusal from another socket is not held by that batch either.

The slow lookup is real: a name whose stored list has 600,000 records, all
decoded to find none of the asked type. Datagrams sent together, before the
server reads them, arrive in one receive call."""

import select
import socket
import time

from conftest import put_records, record
from dnswire import header, question, read_header

SLOW_NAME = "slow.example."
TRIALS = 8
BOUND = 0.050  # seconds from the send to the reply


def _slow_query(ident):
    return header(ident) + question(SLOW_NAME, rtype=1)


def _refusal(ident):
    return header(ident)  # a question counted, none present: the transport refuses it


def _format_error(ident):
    return header(ident, qd=2) + question("a.example.") + question("b.example.")


def _collect(socks, arrived, until):
    """Notes the arrival time and rcode of each reply, by ID, until `until`
    (a time.monotonic() value)."""
    while time.monotonic() < until:
        ready, _, _ = select.select(socks, [], [], max(0.0, until - time.monotonic()))
        for sock in ready:
            data = sock.recv(70000)
            now = time.monotonic()
            fields = read_header(data)
            arrived.setdefault(fields["id"], (now, fields["rcode"]))


def _open_client():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.connect(("127.0.0.1", 53))
    return sock


def test_transport_replies_leave_before_a_slow_lookup_of_their_batch(start_server, management):
    put_records(SLOW_NAME, [record(SLOW_NAME, "TXT", f'"{i}"') for i in range(600_000)])
    server = start_server()

    # The lookup must be slow for the rest to say anything.
    started = time.monotonic()
    reply = server.query(SLOW_NAME, "A", timeout=30)
    alone = time.monotonic() - started
    assert reply.rcode() == 0 and not reply.answer
    assert alone > 4 * BOUND, f"the slow lookup took only {alone * 1000:.0f} ms"

    fast_in_batch = 0
    late_elsewhere = []
    details = []
    for trial in range(TRIALS):
        batch, other = _open_client(), _open_client()
        base = 100 * trial
        with batch, other:
            sent = time.monotonic()
            batch.send(_slow_query(base + 1))
            batch.send(_refusal(base + 2))
            batch.send(_format_error(base + 3))
            arrived = {}
            _collect([batch], arrived, until=sent + 0.030)  # the slow lookup is under way
            sent_elsewhere = time.monotonic()
            other.send(_refusal(base + 4))
            deadline = time.monotonic() + 30
            while len(arrived) < 4 and time.monotonic() < deadline:
                _collect([batch, other], arrived, until=min(deadline, time.monotonic() + 0.1))

        assert set(arrived) == {base + 1, base + 2, base + 3, base + 4}, f"trial {trial}: {arrived}"
        assert [arrived[base + i][1] for i in (1, 2, 3, 4)] == [0, 5, 1, 5]
        refusal, format_error = arrived[base + 2][0] - sent, arrived[base + 3][0] - sent
        elsewhere = arrived[base + 4][0] - sent_elsewhere
        slow = arrived[base + 1][0] - sent
        details.append(f"refusal {refusal * 1000:.1f} ms, format error {format_error * 1000:.1f} ms, "
                       f"other socket {elsewhere * 1000:.1f} ms, slow query {slow * 1000:.0f} ms")
        if refusal <= BOUND and format_error <= BOUND:
            fast_in_batch += 1
        # Held by the batch: late, and out only with the batch's own reply.
        if elsewhere > BOUND and arrived[base + 4][0] >= arrived[base + 1][0] - BOUND:
            late_elsewhere.append(trial)

    report = "\n".join(details)
    assert fast_in_batch >= TRIALS - 1, f"only {fast_in_batch} of {TRIALS} trials fast:\n{report}"
    assert not late_elsewhere, f"a refusal from another socket waited for the batch in trials {late_elsewhere}:\n{report}"
