"""Start-up: the log, the record database file and its table."""

import os
import re
import socket
import sqlite3
import stat

import dns.message
import dns.query
import dns.rcode
import pytest

from conftest import DB_PATH, LOG_PREFIX, SCHEMA


def test_fresh_start_creates_database_and_logs_in_line_format(start_server):
    assert not os.path.exists("/home/root/kestrum")
    server = start_server(wait_ready=False)
    assert server.wait_for_log("[DNS] Database initialized"), server.log()

    lines = server.log().splitlines()
    assert re.fullmatch(LOG_PREFIX + r"\[DNS\] Kestrum Standalone DNS Server Starting\.\.\.", lines[0])
    assert any(re.fullmatch(LOG_PREFIX + r"\[DNS\] Database initialized", line) for line in lines)

    mode = stat.S_IMODE(os.stat("/home/root/kestrum/config").st_mode)
    assert mode == 0o755
    with sqlite3.connect(DB_PATH) as db:
        (sql,) = db.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'dns'").fetchone()
    # SQLite keeps the statement as given, less its "IF NOT EXISTS".
    assert len(SCHEMA.encode()) == 124
    assert sql == SCHEMA.replace("IF NOT EXISTS ", "")


def test_file_that_is_not_sqlite_is_logged_and_start_up_goes_on(start_server):
    os.makedirs(os.path.dirname(DB_PATH))
    with open(DB_PATH, "wb") as f:
        f.write(b"this is not a database, just some text that is long enough" * 20)
    server = start_server(wait_ready=False)
    assert server.wait_for_log("[DNS] Starting DNS server on TCP"), server.log()
    assert "[DNS] Failed to open SQLite: file is not a database (26)" in server.log_messages()
    assert "[DNS] Database initialized" not in server.log()


def test_existing_rows_survive_start_up(start_server):
    from conftest import put_records, record
    put_records("keep.example.", [record("keep.example.", "A", "192.0.2.7")])
    server = start_server(wait_ready=False)
    assert server.wait_for_log("[DNS] Database initialized"), server.log()
    with sqlite3.connect(DB_PATH) as db:
        rows = db.execute("SELECT bucket, domain FROM dns").fetchall()
    assert rows == [("Records", "keep.example.")]


def test_ready_notification_once_both_listeners_are_bound(start_server, notify_socket):
    notify, env = notify_socket
    notify.settimeout(10)
    server = start_server(wait_ready=False, env=env)
    assert notify.recv(4096) == b"READY=1"
    # Ready means bound: both protocols answer without a retry.
    reply = dns.query.udp(dns.message.make_query("ready.invalid.", "A"), "127.0.0.1", timeout=3)
    assert reply.rcode() == dns.rcode.REFUSED
    with socket.create_connection(("127.0.0.1", 53), timeout=3):
        pass
    notify.settimeout(0.5)
    with pytest.raises(TimeoutError):
        notify.recv(4096)  # said once
    assert server.process.poll() is None
