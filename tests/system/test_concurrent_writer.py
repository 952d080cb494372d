"""A writer process rewrites held rows, one row per transaction and a few
hundred commits a second, while clients query those names: once with the
database in write-ahead-log mode and once with the rollback journal.

Every value names its row and a version, so an answer can be checked to the
letter: it must come from the row asked for, and be at least as new as the
last commit made before the query was sent. With the rollback journal a read
may find the file locked for that moment; the key then counts as absent, so
the only other outcome allowed is the name error under the held parent (or a
refusal, should the parent's read be locked too). The writer waits on locks
with a 5 s busy time-out and must never see SQLITE_BUSY."""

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

    def add(self, outcome, problem=None):
        with self.lock:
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
        try:
            reply = send(dns.message.make_query(NAMES[i], "TXT"), "127.0.0.1", timeout=3.0)
        except dns.exception.Timeout:
            tally.add("no reply", f"{NAMES[i]}: no reply")
            continue
        except dns.exception.DNSException as e:
            tally.add("malformed", f"{NAMES[i]}: {e!r}")
            continue
        tally.add(*check_reply(reply, NAMES[i], floor))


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
    print(f"{journal}: {commits.value} commits, replies {tally.counts}")

    assert writer.exitcode == 0
    assert busy.value == 0, "the writer saw SQLITE_BUSY"
    assert commits.value >= WRITE_SECONDS * COMMITS_PER_SECOND / 3, "the writer was held back"
    assert server.process.poll() is None, server.log()[-2000:]
    bad = {k: v for k, v in tally.counts.items() if k not in ("answer", "miss")}
    assert not bad, (bad, tally.problems)
    assert tally.counts.get("answer", 0) > 0
    if journal == "wal":
        assert "miss" not in tally.counts, tally.problems

    # Once the writer is done, every name gives its last version.
    for i, name in enumerate(NAMES):
        reply = server.query(name, "TXT")
        assert check_reply(reply, name, committed[i]) == ("answer", None)
        assert b"".join(reply.answer[0][0].strings).decode() == f"{name}|{committed[i]}"
