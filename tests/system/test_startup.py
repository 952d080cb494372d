"""Start-up: the log, the record database file and its table."""

import os
import re
import sqlite3
import stat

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
