"""The freshness run of the side-by-side benchmark: round after round, commits
a change to a name in the server's database file and, once the commit has
finished, asks the server for that name. Counts for one server the answers
that show the commit (fresh), that show the name as it was at some time
before it (stale), and any other answer. Prints its figures as JSON.

Eight names under zone00.test take turns; each visit to a name adds it (its
TXT record "round N"), changes that record or removes the name, so every kind
of cache is put to the test: a cached name error, a cached answer, a cached
answer of a name that is gone.

Usage: freshness.py SCHEMA DATABASE ROUNDS [TIME_LIMIT_SECONDS]
  SCHEMA: kestrum (table dns, JSON record lists) | peer (the peer's tables)
Runs inside the benchmark's namespaces; asks 127.0.0.1:53 over UDP.
"""

import json
import socket
import sqlite3
import statistics
import sys
import time

import dns.exception
import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype

NAMES = [f"fresh{i}.zone00.test" for i in range(8)]
KINDS = ("added", "changed", "removed")
TTL = 300
QUERY_TIMEOUT = 2.0
MAX_TIMEOUTS_IN_A_ROW = 20


class KestrumRecords:
    """Writes as the management application does: one row per name in table
    dns, bucket "Records", the name's records as a JSON list."""

    def __init__(self, db):
        self.db = db

    def write(self, name, text, exists):
        value = json.dumps([{"name": name + ".", "type": "TXT", "value": text, "ttl": TTL}],
                           separators=(",", ":"))
        if exists:
            self.db.execute("UPDATE dns SET value = ? WHERE bucket = 'Records' AND domain = ?",
                            (value, name + "."))
        else:
            self.db.execute("INSERT INTO dns (bucket, domain, value, owner) VALUES ('Records', ?, ?, 'admin')",
                            (name + ".", value))

    def remove(self, name):
        self.db.execute("DELETE FROM dns WHERE bucket = 'Records' AND domain = ?", (name + ".",))


class PeerRecords:
    """The peer's schema: one row per record, names without the final dot."""

    def __init__(self, db):
        self.db = db
        self.domain_id = db.execute("SELECT id FROM domains WHERE name = 'zone00.test'").fetchone()[0]

    def write(self, name, text, exists):
        content = '"' + text + '"'
        if exists:
            self.db.execute("UPDATE records SET content = ? WHERE domain_id = ? AND name = ? AND type = 'TXT'",
                            (content, self.domain_id, name))
        else:
            self.db.execute("INSERT INTO records (domain_id, name, type, content, ttl, prio, disabled, auth)"
                            " VALUES (?, ?, 'TXT', ?, ?, 0, 0, 1)", (self.domain_id, name, content, TTL))

    def remove(self, name):
        self.db.execute("DELETE FROM records WHERE domain_id = ? AND name = ?", (self.domain_id, name))


def commit_change(db, records, name, kind, text):
    """Returns once the writer's transaction has committed."""
    db.execute("BEGIN IMMEDIATE")
    if kind == "removed":
        records.remove(name)
    else:
        records.write(name, text, exists=(kind == "changed"))
    db.execute("COMMIT")
    if db.in_transaction:
        raise RuntimeError("the change is not committed")


def state_seen(response):
    """What an answer says of the name: None for a name error, else its TXT texts."""
    if response.rcode() == dns.rcode.NXDOMAIN:
        return None
    texts = []
    for rrset in response.answer:
        if rrset.rdtype == dns.rdatatype.TXT:
            texts += [b"".join(rdata.strings).decode(errors="replace") for rdata in rrset]
    return (dns.rcode.to_text(response.rcode()), tuple(sorted(texts)))


def expected_state(text):
    return None if text is None else ("NOERROR", (text,))


def main():
    schema, path, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    time_limit = float(sys.argv[4]) if len(sys.argv) > 4 else 300.0
    # Autocommit mode: the transaction is the one begun and committed here.
    db = sqlite3.connect(path, timeout=5.0, isolation_level=None)
    records = KestrumRecords(db) if schema == "kestrum" else PeerRecords(db)
    for name in NAMES:  # a clean start: every name absent
        records.remove(name)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    # Every state each name has had: a cache may answer with any of them, not
    # only the last.
    past = {name: {expected_state(None)} for name in NAMES}
    counts = {outcome: dict.fromkeys(KINDS, 0) for outcome in ("fresh", "stale", "other")}
    timeouts = 0
    timeouts_in_a_row = 0
    samples = []
    query_ms = []
    stopped = ""
    started = time.monotonic()
    done = 0
    for r in range(rounds):
        if time.monotonic() - started > time_limit:
            stopped = f"time limit of {time_limit:.0f} s"
            break
        name = NAMES[r % len(NAMES)]
        kind = KINDS[(r // len(NAMES)) % len(KINDS)]
        text = None if kind == "removed" else f"round {r}"
        commit_change(db, records, name, kind, text)
        past[name].add(expected_state(text))

        query = dns.message.make_query(name + ".", "TXT")
        query.flags &= ~dns.flags.RD
        sent = time.monotonic()
        try:
            response = dns.query.udp(query, "127.0.0.1", port=53, timeout=QUERY_TIMEOUT, sock=sock,
                                     ignore_unexpected=True)
        except dns.exception.Timeout:
            timeouts += 1
            timeouts_in_a_row += 1
            done += 1
            if timeouts_in_a_row >= MAX_TIMEOUTS_IN_A_ROW:
                stopped = f"{MAX_TIMEOUTS_IN_A_ROW} time-outs in a row"
                break
            continue
        query_ms.append((time.monotonic() - sent) * 1000)
        timeouts_in_a_row = 0
        done += 1
        seen = state_seen(response)
        if seen == expected_state(text):
            outcome = "fresh"
        elif seen in past[name]:  # an earlier state: the current one was matched above
            outcome = "stale"
        else:
            outcome = "other"
        counts[outcome][kind] += 1
        if outcome != "fresh" and len(samples) < 5:
            samples.append({"round": r, "name": name, "kind": kind, "outcome": outcome,
                            "want": expected_state(text), "got": seen})

    print(json.dumps({
        "rounds": rounds,
        "done": done,
        "seconds": round(time.monotonic() - started, 3),
        "journal_mode": db.execute("PRAGMA journal_mode").fetchone()[0],
        "fresh": counts["fresh"],
        "stale": counts["stale"],
        "other": counts["other"],
        "timeouts": timeouts,
        "median_query_ms": statistics.median(query_ms) if query_ms else None,
        "stopped": stopped,
        "samples": samples,
    }))


if __name__ == "__main__":
    main()
