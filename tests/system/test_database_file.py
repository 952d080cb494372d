"""The record file as operators handle it: replaced by rename, held by its
writer while the server starts, damaged in place.

A held name's answer is its records or, when the file cannot be read,
SERVFAIL: never a name error or a refusal, which resolvers would cache as if
the name were gone."""

import json
import multiprocessing
import os
import random
import sqlite3
import time

import dns.flags
import dns.rcode
import pytest

from conftest import DB_PATH, SCHEMA, put_records, record

ZONE = "example."
# The server looks at the path at most every quarter second; the bound is
# the one operators are promised.
FOLLOW_WITHIN = 1.0


def write_file(path, names):
    """A complete record file at `path`, holding the zone and `names` (each
    with one A record)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        os.remove(path)
    with sqlite3.connect(path) as db:
        db.execute(SCHEMA)
        rows = [(ZONE, json.dumps([record(ZONE, "NS", "ns.example.")]))]
        rows += [(name, json.dumps([record(name, "A", "192.0.2.1")])) for name in names]
        db.executemany("INSERT INTO dns (bucket, domain, value) VALUES ('Records', ?, ?)", rows)
    db.close()


def rename_in(names=None, content=None):
    """Publishes a new file the way restores and sync tools do: written
    aside, then renamed over the database path."""
    aside = DB_PATH + ".new"
    if content is None:
        write_file(aside, names)
    else:
        with open(aside, "wb") as f:
            f.write(content)
    os.rename(aside, DB_PATH)


def rcode_of(server, name, proto="udp"):
    return server.query(name, "A", proto=proto).rcode()


def answered(server, name, proto="udp"):
    reply = server.query(name, "A", proto=proto)
    return reply.rcode() == dns.rcode.NOERROR and len(reply.answer) == 1


def query_for(server, seconds, names):
    """Keeps the server's connections busy while the file changes under them."""
    stop_at = time.monotonic() + seconds
    i = 0
    while time.monotonic() < stop_at:
        server.query(names[i % len(names)], "A", proto="tcp" if i % 3 == 0 else "udp")
        i += 1


@pytest.mark.parametrize("after_damaged_file", [False, True], ids=["valid", "after-damaged"])
def test_a_file_renamed_over_the_old_is_served_within_a_second(start_server, after_damaged_file):
    write_file(DB_PATH, ["old.example.", "kept.example."])
    server = start_server()
    assert answered(server, "old.example.")
    assert rcode_of(server, "new.example.") == dns.rcode.NXDOMAIN

    if after_damaged_file:
        rename_in(content=b"not a database, the copy went wrong " * 200)
        query_for(server, FOLLOW_WITHIN, ["old.example.", "kept.example."])
        # No answer from the old file, and no name seems gone: the file cannot be read.
        for proto in ("udp", "tcp"):
            assert rcode_of(server, "old.example.", proto) == dns.rcode.SERVFAIL
            assert rcode_of(server, "kept.example.", proto) == dns.rcode.SERVFAIL
        assert "[DNS] Server failure (database unreadable): old.example. A" in server.log_messages()

    rename_in(["new.example.", "kept.example."])
    query_for(server, FOLLOW_WITHIN, ["old.example.", "new.example."])
    for _ in range(20):
        for proto in ("udp", "tcp"):
            assert answered(server, "new.example.", proto)
            assert answered(server, "kept.example.", proto)
            assert rcode_of(server, "old.example.", proto) == dns.rcode.NXDOMAIN
    assert server.process.poll() is None


def hold_exclusive_lock(locked, released, seconds):
    """The writer: takes the whole file (rollback journal), keeps it, lets go."""
    db = sqlite3.connect(DB_PATH, isolation_level=None)
    db.execute("BEGIN EXCLUSIVE")
    db.execute("UPDATE dns SET value = value WHERE domain = ?", ("held.example.",))
    locked.set()
    time.sleep(seconds)
    db.execute("COMMIT")
    released.set()
    db.close()


def test_a_start_up_open_held_off_by_the_writers_lock_is_tried_again(start_server):
    write_file(DB_PATH, ["held.example."])
    locked, released = multiprocessing.Event(), multiprocessing.Event()
    writer = multiprocessing.Process(target=hold_exclusive_lock, args=(locked, released, 3.0))
    writer.start()
    assert locked.wait(10)
    server = start_server()
    assert "[DNS] Failed to open SQLite: database is locked (5) (SQLITE_BUSY)" in server.log_messages()
    # Not open yet: answered as with no database at all.
    assert rcode_of(server, "held.example.") == dns.rcode.REFUSED
    assert writer.is_alive(), "the writer let go before the server had started"

    assert released.wait(10)
    released_at = time.monotonic()
    while not answered(server, "held.example.") and time.monotonic() < released_at + 5:
        time.sleep(0.05)
    took = time.monotonic() - released_at
    print(f"answered {took:.3f} s after the lock went")
    assert took < 2.0
    assert server.wait_for_log("[DNS] Database initialized", timeout=1)
    # Each failed try is logged once, not once a second.
    assert server.log_messages().count("[DNS] Failed to open SQLite: database is locked (5) (SQLITE_BUSY)") == 1
    writer.join(timeout=10)
    assert writer.exitcode == 0


def test_a_file_damaged_in_place_gives_answers_or_servfail(start_server):
    names = [f"h{i}.example." for i in range(3000)]
    write_file(DB_PATH, names)
    server = start_server()
    assert answered(server, names[0])

    # Pages of the tables and their index overwritten with garbage, as a
    # failing disk or a torn copy leaves them; the first page stays whole.
    with open(DB_PATH, "r+b") as f:
        page_size = 4096
        pages = os.path.getsize(DB_PATH) // page_size
        rng = random.Random(7)
        for page in rng.sample(range(2, pages), 6):
            f.seek(page * page_size)
            f.write(rng.randbytes(page_size))

    outcomes = {}
    for i, name in enumerate(names):
        reply = server.query(name, "A", proto="tcp" if i % 10 == 0 else "udp")
        rcode = reply.rcode()
        if rcode == dns.rcode.NOERROR:
            assert [rr.address for rrset in reply.answer for rr in rrset] == ["192.0.2.1"], name
        else:
            assert rcode == dns.rcode.SERVFAIL, (name, dns.rcode.to_text(rcode))
            assert not reply.answer and not reply.flags & dns.flags.AA
        outcomes[rcode] = outcomes.get(rcode, 0) + 1
    print({dns.rcode.to_text(rcode): count for rcode, count in outcomes.items()})
    assert outcomes.get(dns.rcode.SERVFAIL, 0) > 0, "the damage hit no held name: the test shows nothing"
    assert server.process.poll() is None
