"""The databases the tests run the library against: an SQLite file made here, or a schema of
its own on a PostgreSQL server. Each can open the library's store on itself, read its table
back without the library, and be made to refuse changes."""

import os
import sqlite3
import uuid

import pytest

import ztd


def _schema(engine):
    """The Fingerprints table of `engine` as `ztdb init` makes it: schema/<engine>.sql, which
    the tool and the C and C++ tests take it from too."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                        "schema", engine + ".sql")
    with open(path, encoding="utf-8") as text:
        return text.read()


SQLITE_SCHEMA = _schema("sqlite")
POSTGRES_SCHEMA = _schema("postgres")

SELECT_ROWS = ("SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo "
               "FROM Fingerprints ORDER BY Serial")


def template(size, seed):
    return bytes((index * 31 + seed * 7 + 1) % 256 for index in range(size))


# (user, finger, template 1, template 2, memo): what a station has enrolled before the fault.
SEED = [
    ("1001", 1, template(300, 1), template(200, 2), "front desk"),
    ("1001", 2, template(512, 3), None, ""),
    ("1002", 1, template(1024, 4), template(1, 5), "Größe Ω"),
]


def _row_record(row):
    serial, user, finger, template1, template2, memo = row
    return ztd.Record(serial, user, finger, bytes(template1 or b""), bytes(template2 or b""),
                      memo or "")


def sorted_records(records):
    return sorted(records, key=lambda record: record.serial)


class SqliteSite:
    def __init__(self, lib, path, journal_mode="WAL", seed=SEED):
        self.lib = lib
        self.path = str(path)
        self.stores = []
        db = self.connect()
        try:
            db.executescript(SQLITE_SCHEMA)
            db.execute(f"PRAGMA journal_mode={journal_mode}")
            db.executemany("INSERT INTO Fingerprints (UserID, FingerIndex, Template1, "
                           "Template2, Memo) VALUES (?, ?, ?, ?, ?)", seed)
        finally:
            db.close()

    def connect(self):
        return sqlite3.connect(self.path, isolation_level=None)

    def connection_string(self, extra=""):
        return f'Data Source="{self.path}"' + extra

    def open(self, extra=""):
        status, store = self.lib.open(self.connection_string(extra))
        if store is not None:
            self.stores.append(store)
        assert status == ztd.STATUS_OK, (status, self.lib.reports[-1:])
        return store

    def execute(self, *statements):
        db = self.connect()
        try:
            for statement in statements:
                db.execute(statement)
        finally:
            db.close()

    def table(self, db=None):
        own = db is None
        db = db or self.connect()
        try:
            return sorted_records(_row_record(row) for row in db.execute(SELECT_ROWS))
        finally:
            if own:
                db.close()

    def refuse(self, event, message, when=None):
        condition = f"WHEN ({when}) " if when else ""
        self.execute(f"CREATE TRIGGER refuse_{event.lower()} BEFORE {event} ON Fingerprints "
                     f"{condition}BEGIN SELECT RAISE(ABORT, '{message}'); END")

    def allow(self, event):
        self.execute(f"DROP TRIGGER refuse_{event.lower()}")

    def close(self):
        for store in self.stores:
            if not store.closed:
                assert store.close() == ztd.STATUS_OK


def skip_postgres_test(why):
    """Skips a PostgreSQL test that cannot run for `why`, or fails it under
    ZTD_TEST_REQUIRE_POSTGRES=1 (scripts/test.sh), as tests/support/postgres_required.h has it
    for the C and C++ tests."""
    if os.environ.get("ZTD_TEST_REQUIRE_POSTGRES") == "1":
        pytest.fail(f"{why}; ZTD_TEST_REQUIRE_POSTGRES=1 requires the PostgreSQL tests "
                    "(scripts/test.sh starts a server and names it in ZTD_TEST_PG_*)")
    pytest.skip(why)


class PostgresServer:
    """Settings of a server, from ZTD_TEST_PG_* (or a private server's env file)."""

    def __init__(self, settings):
        self.host = settings["ZTD_TEST_PG_HOST"]
        self.port = settings["ZTD_TEST_PG_PORT"]
        self.database = settings["ZTD_TEST_PG_DATABASE"]
        self.user = settings["ZTD_TEST_PG_USER"]
        with open(settings["ZTD_TEST_PG_PASSWORD_FILE"], encoding="utf-8") as file:
            self.password = file.read().strip()

    @staticmethod
    def from_environment():
        names = ("ZTD_TEST_PG_HOST", "ZTD_TEST_PG_PORT", "ZTD_TEST_PG_DATABASE",
                 "ZTD_TEST_PG_USER", "ZTD_TEST_PG_PASSWORD_FILE")
        if not all(os.environ.get(name) for name in names):
            return None
        return PostgresServer(os.environ)

    def connect(self, schema=None):
        import psycopg2
        options = f"-c search_path={schema}" if schema else None
        db = psycopg2.connect(host=self.host, port=self.port, dbname=self.database,
                              user=self.user, password=self.password, options=options,
                              application_name="ztd-python-test")
        db.autocommit = True
        return db

    def run(self, statement, parameters=None, schema=None):
        """Runs one statement on a connection of its own; the rows it returns, if any."""
        db = self.connect(schema)
        try:
            with db.cursor() as cursor:
                cursor.execute(statement, parameters)
                return cursor.fetchall() if cursor.description else None
        finally:
            db.close()


class PostgresSite:
    def __init__(self, lib, server, monkeypatch, seed=SEED):
        self.lib = lib
        self.server = server
        self.schema = "ztd_py_" + uuid.uuid4().hex[:12]
        self.stores = []
        server.run(f"CREATE SCHEMA {self.schema}")
        # libpq reads PGOPTIONS when it connects: the library's connections use this schema.
        monkeypatch.setenv("PGOPTIONS", f"-c search_path={self.schema}")
        self.execute(POSTGRES_SCHEMA)
        for row in seed:
            self.execute("INSERT INTO Fingerprints (UserID, FingerIndex, Template1, Template2, "
                         "Memo) VALUES (%s, %s, %s, %s, %s)", row)

    def execute(self, statement, parameters=None):
        return self.server.run(statement, parameters, self.schema)

    def connection_string(self, application_name):
        server = self.server
        return (f"Provider=PostgreSQL;Host={server.host};Port={server.port};"
                f"Database={server.database};User ID={server.user};"
                f"Application Name={application_name}")

    def open(self):
        # A name of its own finds the store's connection among the server's backends.
        name = "ztd-py-" + uuid.uuid4().hex[:12]
        status, store = self.lib.open(self.connection_string(name), None, self.server.password)
        if store is not None:
            self.stores.append(store)
        assert status == ztd.STATUS_OK, (status, self.lib.reports[-1:])
        store.application_name = name
        return store

    def table(self):
        return sorted_records(_row_record(row) for row in self.execute(SELECT_ROWS))

    def refuse(self, event, message, when=None):
        condition = f"WHEN ({when}) " if when else ""
        function = f"refuse_{event.lower()}"
        self.execute(f"CREATE FUNCTION {function}() RETURNS trigger LANGUAGE plpgsql AS "
                     f"$$ BEGIN RAISE EXCEPTION '{message}'; END $$")
        self.execute(f"CREATE TRIGGER {function} BEFORE {event} ON Fingerprints FOR EACH ROW "
                     f"{condition}EXECUTE FUNCTION {function}()")

    def allow(self, event):
        self.execute(f"DROP TRIGGER refuse_{event.lower()} ON Fingerprints")

    def close(self):
        failed = [store for store in self.stores if not store.closed and store.close() != 0]
        self.server.run(f"DROP SCHEMA {self.schema} CASCADE")
        assert not failed, "ZTD_Close failed"
