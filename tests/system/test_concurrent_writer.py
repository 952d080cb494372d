"""A writer process rewrites held rows, one row per transaction and a few
hundred commits a second, while clients query those names: once with the
database in write-ahead-log mode and once with the rollback journal.

Every value names its row and a version, so an answer can be checked to the
letter: it must come from the row asked for, and be at least as new as the
last commit made before the query was sent. With the rollback journal a read
may find the file locked for a moment; the server then tries again after a
short wait, so no held name may ever come back absent. The writer waits on
locks with a 5 s busy time-out and must never see SQLITE_BUSY.

A writer that holds the file far longer than any commit does is not waited
out: queries asked meanwhile are answered within a short bound, as a server
failure, since the file could not be read."""

import multiprocessing
import random
import sqlite3
import threading
import time

import dns.exception
import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import DB_PATH, put_records, record

NAMES = [f"w{i}.example." for i in range(16)]
PARENT = "example."
WRITE_SECONDS = 6.0
COMMITS_PER_SECOND = 300
CLIENT_THREADS = 3
# The server's bound on waiting out a locked file is about 100 ms; the slack
# is for a loaded test machine.
LOCKED_ANSWER_WITHIN = 1.0


def value_of(name, version):
    return f'[{{"name":"{name}","type":"TXT","value":"{name}|{version}","ttl":1}}]'


def write_rows(committed, busy, commits, stop_at):
    """The writer: versions count up per row; `committed[i]` is set only
    after the commit of that version has returned."""
    db = sqlite3.connect(DB_PATH, timeout=5.0, isolation_level=None)
    versions = [0] * len(NAMES)
    interval = 1.0 / COMMITS_PER_SECOND
    next_at = time.monotonic()
    while time.monotonic() < stop_at:
        i = commits.value % len(NAMES)
        versions[i] += 1
        try:
            db.execute("BEGIN IMMEDIATE")
            db.execute("UPDATE dns SET value = ? WHERE bucket = 'Records' AND domain = ?",
                       (value_of(NAMES[i], versions[i]), NAMES[i]))
            db.execute("COMMIT")
        except sqlite3.OperationalError as e:
            busy.value += 1
            print("writer:", e)
            if db.in_transaction:
                db.execute("ROLLBACK")
            versions[i] -= 1
            continue
        committed[i] = versions[i]
        commits.value += 1
        next_at += interval
        time.sleep(max(0.0, next_at - time.monotonic()))
    db.close()


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.problems = []
        self.slowest = 0.0

    def add(self, outcome, problem=None, took=0.0):
        with self.lock:
            self.slowest = max(self.slowest, took)
            self.counts[outcome] = self.counts.get(outcome, 0) + 1
            if problem and len(self.problems) < 20:
                self.problems.append(problem)


def check_reply(reply, name, floor):
    """The outcome of one reply, and what is wrong with it (None if nothing)."""
    rcode = reply.rcode()
    if rcode in (dns.rcode.NXDOMAIN, dns.rcode.REFUSED):
        if reply.answer:
            return "miss", f"{name}: {dns.rcode.to_text(rcode)} with answers"
        return "miss", None
    texts = [b"".join(rr.strings).decode() for rrset in reply.answer for rr in rrset]
    if rcode != dns.rcode.NOERROR or len(texts) != 1:
        return "wrong", f"{name}: {dns.rcode.to_text(rcode)} {texts}"
    owner, _, version = texts[0].partition("|")
    if owner != name or not version.isdigit():
        return "wrong", f"{name}: answered {texts[0]}"
    if int(version) < floor:
        return "stale", f"{name}: version {version} after commit {floor}"
    return "answer", None


def query_until(stop_at, committed, tally, seed, proto):
    rng = random.Random(seed)
    send = dns.query.udp if proto == "udp" else dns.query.tcp
    while time.monotonic() < stop_at:
        i = rng.randrange(len(NAMES))
        floor = committed[i]  # read before the query leaves
        sent_at = time.monotonic()
        try:
            reply = send(dns.message.make_query(NAMES[i], "TXT"), "127.0.0.1", timeout=3.0)
        except dns.exception.Timeout:
            tally.add("no reply", f"{NAMES[i]}: no reply")
            continue
        except dns.exception.DNSException as e:
            tally.add("malformed", f"{NAMES[i]}: {e!r}")
            continue
        tally.add(*check_reply(reply, NAMES[i], floor), took=time.monotonic() - sent_at)


@pytest.mark.parametrize("journal", ["wal", "delete"])
def test_answers_follow_a_busy_writer(start_server, journal):
    put_records(PARENT, [record(PARENT, "NS", "ns.example.")])
    for name in NAMES:
        put_records(name, value_of(name, 0))
    with sqlite3.connect(DB_PATH) as db:
        assert db.execute(f"PRAGMA journal_mode={journal}").fetchone()[0] == journal
    db.close()
    server = start_server()

    committed = multiprocessing.Array("q", len(NAMES), lock=False)
    busy = multiprocessing.Value("q", 0)
    commits = multiprocessing.Value("q", 0)
    stop_at = time.monotonic() + WRITE_SECONDS
    writer = multiprocessing.Process(target=write_rows, args=(committed, busy, commits, stop_at))
    writer.start()
    tally = Tally()
    clients = [threading.Thread(target=query_until,
                                args=(stop_at, committed, tally, seed, "tcp" if seed == 0 else "udp"))
               for seed in range(CLIENT_THREADS)]
    for client in clients:
        client.start()
    for client in clients:
        client.join(timeout=WRITE_SECONDS + 30)
    writer.join(timeout=30)
    print(f"{journal}: {commits.value} commits, replies {tally.counts}, slowest {tally.slowest:.3f} s")

    assert writer.exitcode == 0
    assert busy.value == 0, "the writer saw SQLITE_BUSY"
    assert commits.value >= WRITE_SECONDS * COMMITS_PER_SECOND / 3, "the writer was held back"
    assert server.process.poll() is None, server.log()[-2000:]
    bad = {k: v for k, v in tally.counts.items() if k != "answer"}
    assert not bad, (bad, tally.problems)
    assert tally.counts.get("answer", 0) > 0
    assert tally.slowest < LOCKED_ANSWER_WITHIN

    # Once the writer is done, every name gives its last version.
    for i, name in enumerate(NAMES):
        reply = server.query(name, "TXT")
        assert check_reply(reply, name, committed[i]) == ("answer", None)
        assert b"".join(reply.answer[0][0].strings).decode() == f"{name}|{committed[i]}"


def hold_exclusive_lock(locked, seconds):
    """The writer: takes the file, changes a row, keeps the lock, then commits."""
    db = sqlite3.connect(DB_PATH, isolation_level=None)
    db.execute("BEGIN EXCLUSIVE")
    db.execute("UPDATE dns SET value = ? WHERE bucket = 'Records' AND domain = ?", (value_of(NAMES[0], 1), NAMES[0]))
    locked.set()
    time.sleep(seconds)
    db.execute("COMMIT")
    db.close()


def test_a_writer_holding_the_file_does_not_hold_the_answers(start_server):
    """Rollback journal only: in write-ahead-log mode the writer's lock does not keep readers out."""
    put_records(PARENT, [record(PARENT, "NS", "ns.example.")])
    put_records(NAMES[0], value_of(NAMES[0], 0))
    server = start_server()

    locked = multiprocessing.Event()
    writer = multiprocessing.Process(target=hold_exclusive_lock, args=(locked, 2.0))
    writer.start()
    assert locked.wait(10)
    taken = []
    for proto in ("udp", "tcp", "udp"):
        started = time.monotonic()
        reply = server.query(NAMES[0], "TXT", proto=proto)
        taken.append(time.monotonic() - started)
        # The name's read finds the file locked past the bound: a server
        # failure, never a name error or refusal that would be cached.
        assert reply.rcode() == dns.rcode.SERVFAIL, reply
        assert not reply.answer
    assert writer.is_alive(), "the writer let go before the queries were answered"
    # The lines are written by the log's own thread, perhaps just after the reply.
    line = f"[DNS] Server failure (database unreadable): {NAMES[0]} TXT"
    deadline = time.monotonic() + 5
    while server.log_messages().count(line) < 3 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server.log_messages().count(line) == 3
    print(f"answered while the file was held, in {', '.join(f'{t:.3f}' for t in taken)} s")
    assert max(taken) < LOCKED_ANSWER_WITHIN
    assert min(taken) >= 0.09, "gave up on the lock before waiting it out for the bound"
    writer.join(timeout=30)
    assert writer.exitcode == 0

    reply = server.query(NAMES[0], "TXT")
    assert check_reply(reply, NAMES[0], 1) == ("answer", None)
