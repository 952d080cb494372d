"""Generates the side-by-side benchmark's data set.

The same zones go into our record database (table dns, bucket "Records",
JSON record lists) and into the peer's SQLite schema; the query files give
the mixed load (hits, wildcard hits, name errors, refusals), a miss-only
load (name errors and refusals) and a flood of the same, each name new, plus
the checks made with dig before each load so that a fast wrong server cannot
win.

Usage: make_dataset.py OUT_DIR PEER_SCHEMA_SQL
"""

import json
import os
import random
import sqlite3
import sys

ZONES = 100
HOSTS_PER_ZONE = 99  # plus the apex: 10,000 held names
QUERIES = 100_000
FLOOD_QUERIES = 3_000_000  # more than a saturating load of 15 s asks, so no name comes twice
SEED = 20261215
TTL = 300
HOST_TYPES = ("A", "AAAA", "MX", "TXT")

OUR_SCHEMA = ("CREATE TABLE IF NOT EXISTS dns (\n\t\tbucket TEXT,\n\t\tdomain TEXT,\n\t\tvalue TEXT,\n"
              "\t\towner TEXT,\n\t\tPRIMARY KEY (bucket, domain)\n\t)")


def zone_name(z):
    return f"zone{z:02d}.test"


def soa(zone):
    return f"ns1.{zone}. hostmaster.{zone}. 2026121501 10800 3600 604800 3600"


def host_records(z, h):
    """(type, value, priority) of one name; the value is in our stored form."""
    zone = zone_name(z)
    return [
        ("A", f"10.{z}.{h // 256}.{h % 256}", 0),
        ("AAAA", f"2001:db8:{z:x}::{h:x}", 0),
        ("MX", f"mail.{zone}.", 10),
        ("TXT", f"v=spf1 ip4:10.{z}.0.0/16 -all host {h}", 0),
    ]


def wildcard_records(z):
    return [
        ("A", f"10.{z}.255.1", 0),
        ("AAAA", f"2001:db8:{z:x}:ffff::1", 0),
        ("MX", f"mail.{zone_name(z)}.", 20),
        ("TXT", f"wildcard of {zone_name(z)}", 0),
    ]


def apex_records(z):
    zone = zone_name(z)
    return [
        ("SOA", soa(zone), 0),
        ("NS", f"ns1.{zone}.", 0),
        ("A", f"10.{z}.0.254", 0),
        ("MX", f"mail.{zone}.", 10),
        ("TXT", f"apex of {zone}", 0),
    ]


def zone_contents(z):
    """[(owner name without final dot, records)] of one zone."""
    zone = zone_name(z)
    names = [(zone, apex_records(z))]
    names += [(f"host{h:03d}.{zone}", host_records(z, h)) for h in range(HOSTS_PER_ZONE)]
    names.append((f"*.dyn.{zone}", wildcard_records(z)))
    return names


def our_value(name, records):
    entries = []
    for rtype, value, priority in records:
        entry = {"name": name + ".", "type": rtype, "value": value, "ttl": TTL}
        if priority:
            entry["priority"] = priority
        entries.append(entry)
    return json.dumps(entries, separators=(",", ":"))


def peer_content(rtype, value):
    """The peer's stored form: quoted TXT, names without the final dot (MX keeps its
    preference in the prio column)."""
    if rtype == "TXT":
        return '"' + value + '"'
    if rtype in ("MX", "NS"):
        return value.rstrip(".")
    if rtype == "SOA":
        return value.replace(". ", " ").rstrip(".")
    return value


def write_our_database(path):
    db = sqlite3.connect(path)
    db.execute(OUR_SCHEMA)
    rows = []
    for z in range(ZONES):
        for name, records in zone_contents(z):
            rows.append(("Records", name + ".", our_value(name, records), "admin"))
    db.executemany("INSERT INTO dns (bucket, domain, value, owner) VALUES (?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def write_peer_database(path, schema_sql):
    db = sqlite3.connect(path)
    with open(schema_sql) as f:
        db.executescript(f.read())
    for z in range(ZONES):
        zone = zone_name(z)
        cur = db.execute("INSERT INTO domains (name, type) VALUES (?, 'NATIVE')", (zone,))
        domain_id = cur.lastrowid
        rows = []
        for name, records in zone_contents(z):
            for rtype, value, priority in records:
                rows.append((domain_id, name, rtype, peer_content(rtype, value), TTL, priority, 0, 1))
        db.executemany("INSERT INTO records (domain_id, name, type, content, ttl, prio, disabled, auth)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, ?)", rows)
    db.commit()
    db.close()


def query_kinds(rng):
    """Generators of one query line for each kind of question."""
    def hit():
        z, h = rng.randrange(ZONES), rng.randrange(HOSTS_PER_ZONE)
        return f"host{h:03d}.{zone_name(z)}. {rng.choice(HOST_TYPES)}"

    def wildcard():
        return f"w{rng.randrange(1_000_000)}.dyn.{zone_name(rng.randrange(ZONES))}. {rng.choice(HOST_TYPES)}"

    def name_error():
        return f"nx{rng.randrange(1_000_000)}.{zone_name(rng.randrange(ZONES))}. A"

    def refusal():
        return f"www.site{rng.randrange(1_000_000)}.com. A"

    return hit, wildcard, name_error, refusal


def write_queries(path, mix, rng):
    generators = query_kinds(rng)
    weights = [mix.get(kind, 0) for kind in ("hit", "wildcard", "name_error", "refusal")]
    with open(path, "w") as f:
        for make in rng.choices(generators, weights=weights, k=QUERIES):
            f.write(make() + "\n")


def write_flood(path, rng):
    """Name errors and refusals as in the miss-only file, each name asked once:
    a flood of random names, which no cache of names can help with."""
    zones = [zone_name(z) for z in range(ZONES)]
    with open(path, "w") as f:
        for n in range(FLOOD_QUERIES):
            if rng.random() < 0.6:
                f.write(f"nx{n}.{rng.choice(zones)}. A\n")
            else:
                f.write(f"www.site{n}.com. A\n")


def write_checks(path):
    """One tab-separated line per dig check: name, type, rcode, a text the answer must hold."""
    checks = [
        ("host007.zone03.test.", "A", "NOERROR", "10.3.0.7"),
        ("host042.zone77.test.", "MX", "NOERROR", "10 mail.zone77.test."),
        ("host042.zone77.test.", "TXT", "NOERROR", '"v=spf1 ip4:10.77.0.0/16 -all host 42"'),
        ("w12345.dyn.zone05.test.", "A", "NOERROR", "10.5.255.1"),
        ("w1.dyn.zone99.test.", "AAAA", "NOERROR", "2001:db8:63:ffff::1"),
        ("nx1.zone10.test.", "A", "NXDOMAIN", "-"),
        ("www.site1.com.", "A", "REFUSED", "-"),
    ]
    with open(path, "w") as f:
        for check in checks:
            f.write("\t".join(check) + "\n")


def main():
    out_dir, schema_sql = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    for name in ("kestrum-dns.db", "peer.sqlite3"):
        if os.path.exists(os.path.join(out_dir, name)):
            os.remove(os.path.join(out_dir, name))
    write_our_database(os.path.join(out_dir, "kestrum-dns.db"))
    write_peer_database(os.path.join(out_dir, "peer.sqlite3"), schema_sql)
    rng = random.Random(SEED)
    write_queries(os.path.join(out_dir, "mixed.txt"),
                  {"hit": 60, "wildcard": 15, "name_error": 15, "refusal": 10}, rng)
    write_queries(os.path.join(out_dir, "miss-only.txt"), {"name_error": 15, "refusal": 10}, rng)
    write_flood(os.path.join(out_dir, "flood.txt"), rng)
    write_checks(os.path.join(out_dir, "checks.txt"))


if __name__ == "__main__":
    main()
