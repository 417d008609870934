"""Faults of an SQLite file that a station meets: another program holding the lock, a file
the engine will only read, a table gone from under the open store, a file that is not
there."""

import sqlite3

import pytest

import sites
import ztd
from checks import ADD, CHANGE_IDS, CHANGES, check_change_goes_through, check_failed_call

# Byte 18 of the file's header is its write version: SQLite opens a file with a version it
# does not know for reading only, whoever the user is (root ignores file modes).
WRITE_VERSION_OFFSET = 18

OPEN_REASON = "unable to open database file"


@pytest.mark.parametrize("change", CHANGES, ids=CHANGE_IDS)
def test_lock_held_past_busy_timeout(lib, sqlite_site, change):
    store = sqlite_site.open(";Busy Timeout=200")
    serial = store.serial_of("1001", 1)
    before = sqlite_site.table()
    holder = sqlite_site.connect()
    try:
        holder.execute("BEGIN EXCLUSIVE")
        # A WAL reader is not held up by the lock: a change that finds its row first gets
        # as far as its write.
        check_failed_call(lib, store, lambda: change.run(store, serial), change.report,
                          "database is locked")
        assert sorted(store.records()) == sqlite_site.table(holder) == before
        holder.execute("ROLLBACK")
    finally:
        holder.close()

    after = check_change_goes_through(lib, store, sqlite_site, change, serial, before)
    if change.event == "INSERT":
        # No record was left behind by the failed add to make the retry a duplicate.
        added = [record for record in after if (record.user_id, record.finger_index) ==
                 ("2001", 3)]
        assert len(added) == 1


@pytest.fixture
def read_only_site(lib, reports, tmp_path):
    site = sites.SqliteSite(lib, tmp_path / "read-only.db", journal_mode="DELETE")
    with open(site.path, "r+b") as file:
        file.seek(WRITE_VERSION_OFFSET)
        file.write(bytes([3]))
    db = site.connect()
    try:
        with pytest.raises(sqlite3.OperationalError, match="readonly"):
            db.execute("DELETE FROM Fingerprints")
    finally:
        db.close()
    yield site
    site.close()


@pytest.mark.parametrize("change", CHANGES, ids=CHANGE_IDS)
def test_read_only_file(lib, read_only_site, change):
    store = read_only_site.open(";Journal Mode=DELETE")
    before = read_only_site.table()
    assert len(before) == len(sites.SEED)
    assert sorted(store.records()) == before

    check_failed_call(lib, store, lambda: change.run(store, store.serial_of("1001", 1)),
                      change.report, "attempt to write a readonly database")
    assert sorted(store.records()) == read_only_site.table() == before


@pytest.mark.parametrize("change", CHANGES, ids=CHANGE_IDS)
def test_table_dropped_while_open(lib, sqlite_site, change):
    store = sqlite_site.open()
    serial = store.serial_of("1001", 1)
    before = sorted(store.records())
    sqlite_site.execute("DROP TABLE Fingerprints")

    # Nothing can be read either, so a change that finds its row first fails there.
    check_failed_call(lib, store, lambda: change.run(store, serial),
                      change.report_when(reads_fail=True), "no such table: Fingerprints")
    # No table to compare with: the list stands as it was.
    assert sorted(store.records()) == before


def open_missing_file(lib, tmp_path):
    missing = tmp_path / "not-there.db"
    seen = len(lib.reports)
    status, store = lib.open(f'Data Source="{missing}"')
    assert status == ztd.STATUS_ERROR
    assert store is not None, "a failed open hands out a store to close"
    assert len(lib.reports) == seen + 1
    assert lib.reports[-1].startswith("Database Open Error")
    return missing, store


@pytest.mark.parametrize("change", CHANGES, ids=CHANGE_IDS)
def test_change_to_a_store_whose_open_failed(lib, reports, tmp_path, change):
    missing, store = open_missing_file(lib, tmp_path)
    try:
        opened = store.last_failure()
        assert opened[0] < 0
        assert OPEN_REASON in opened[1].decode("utf-8")
        assert store.last_failure_b() == (opened[0], opened[1].decode("utf-8"))

        # Refused rather than made to a list that no table keeps. The open's report has
        # told of the failure, and its reason stays the one to give.
        check_failed_call(lib, store, lambda: change.run(store, 1), None, OPEN_REASON)
        assert store.last_failure() == opened
        assert store.records() == []
        assert not missing.exists()
    finally:
        assert store.close() == ztd.STATUS_OK


def test_unknown_failure_mode_changes_nothing(lib, reports, tmp_path):
    for mode in (2, -1, 0x7FFFFFFF):
        assert lib.set_failure_mode(mode) == ztd.STATUS_INVALID_PARAMETERS
    assert lib.error_string(ztd.STATUS_DATABASE_FAILURE)[0] == ztd.STATUS_OK

    # Still in status mode: a failure returns its status (in the exception mode it would end
    # this process).
    _, store = open_missing_file(lib, tmp_path)
    try:
        assert ADD.run(store, None) == ztd.STATUS_DATABASE_FAILURE
    finally:
        assert store.close() == ztd.STATUS_OK
