"""Fixtures of the package's tests: the library, and a store's database on either engine (an
SQLite file made here, or a schema of its own on the PostgreSQL test server)."""

import os
import sqlite3
import sys
import uuid
from typing import Any, Iterator, List, Optional, Sequence, Tuple

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
# The package from this source tree, unless an installed one is asked for; and the
# PostgreSQL helpers of the library's own Python tests, so that both follow one rule.
if os.environ.get("ZTD_TEST_INSTALLED_PACKAGE") != "1":
    sys.path.insert(0, os.path.dirname(HERE))
sys.path.insert(1, os.path.join(REPO, "tests", "python"))

import sites  # noqa: E402  (tests/python/sites.py)
import ztdatabase  # noqa: E402

Row = Tuple[str, int, Optional[bytes], Optional[bytes], Optional[str]]

template = sites.template

# The rows every database starts with, in serial order.
SEED: List[Row] = [
    ("1001", 1, template(300, 1), template(200, 2), "front desk"),
    ("1001", 2, template(512, 3), None, ""),
    ("1002", 1, template(1024, 4), template(1, 5), "Größe Ω"),
]

SELECT_ROWS = ("SELECT Serial, UserID, FingerIndex, Template1, Template2, Memo "
               "FROM Fingerprints ORDER BY Serial")


def row_record(row: Sequence[Any]) -> ztdatabase.Record:
    serial, user, finger, template1, template2, memo = row
    return ztdatabase.Record(serial, user, finger, bytes(template1 or b""),
                             bytes(template2 or b""), memo or "")


@pytest.fixture(scope="session")
def library() -> ztdatabase.Library:
    if not os.environ.get("ZTDATABASE_LIBRARY"):
        pytest.exit("ZTDATABASE_LIBRARY must name the built libztdatabase.so.0", returncode=2)
    return ztdatabase.load_library()


class SqliteSite:
    """An SQLite file with the Fingerprints table of schema/sqlite.sql."""

    engine = "sqlite"
    missing_table_reason = "no such table: Fingerprints"

    def __init__(self, path: str, table: bool = True) -> None:
        self.path = path
        self.stores: List[ztdatabase.Store] = []
        db = sqlite3.connect(path, isolation_level=None)
        try:
            if table:
                db.executescript(sites.SQLITE_SCHEMA)
                db.executemany("INSERT INTO Fingerprints (UserID, FingerIndex, Template1, "
                               "Template2, Memo) VALUES (?, ?, ?, ?, ?)", SEED)
        finally:
            db.close()

    def make_table(self) -> None:
        db = sqlite3.connect(self.path, isolation_level=None)
        try:
            db.executescript(sites.SQLITE_SCHEMA)
        finally:
            db.close()

    def connection_string(self) -> str:
        return f'Data Source="{self.path}"'

    def open(self) -> ztdatabase.Store:
        store = ztdatabase.open(self.connection_string())
        self.stores.append(store)
        return store

    def execute(self, statement: str) -> None:
        db = sqlite3.connect(self.path, isolation_level=None)
        try:
            db.execute(statement)
        finally:
            db.close()

    def table(self) -> List[ztdatabase.Record]:
        db = sqlite3.connect(self.path)
        try:
            return [row_record(row) for row in db.execute(SELECT_ROWS)]
        finally:
            db.close()

    def refuse(self, event: str, message: str) -> None:
        self.execute(f"CREATE TRIGGER refuse_{event.lower()} BEFORE {event} ON Fingerprints "
                     f"BEGIN SELECT RAISE(ABORT, '{message}'); END")

    def allow(self, event: str) -> None:
        self.execute(f"DROP TRIGGER refuse_{event.lower()}")

    def close(self) -> None:
        for store in self.stores:
            store.close()


class PostgresSite:
    """A schema of its own on the test server, with the table of schema/postgres.sql."""

    engine = "postgres"
    missing_table_reason = 'relation "fingerprints" does not exist'

    def __init__(self, server: Any, monkeypatch: pytest.MonkeyPatch, table: bool = True):
        self.server = server
        self.schema = "ztd_pkg_" + uuid.uuid4().hex[:12]
        self.stores: List[ztdatabase.Store] = []
        server.run(f"CREATE SCHEMA {self.schema}")
        # libpq reads PGOPTIONS when it connects: the library's connections use this schema.
        monkeypatch.setenv("PGOPTIONS", f"-c search_path={self.schema}")
        if table:
            self.execute(sites.POSTGRES_SCHEMA)
            for row in SEED:
                self.execute("INSERT INTO Fingerprints (UserID, FingerIndex, Template1, "
                             "Template2, Memo) VALUES (%s, %s, %s, %s, %s)", row)

    def make_table(self) -> None:
        self.execute(sites.POSTGRES_SCHEMA)

    def execute(self, statement: str, parameters: Optional[Sequence[Any]] = None) -> Any:
        return self.server.run(statement, parameters, self.schema)

    def connection_string(self) -> str:
        server = self.server
        return (f"Provider=PostgreSQL;Host={server.host};Port={server.port};"
                f"Database={server.database};Application Name=ztd-python-package")

    def open(self) -> ztdatabase.Store:
        store = ztdatabase.open(self.connection_string(), user_id=self.server.user,
                                password=self.server.password)
        self.stores.append(store)
        return store

    def table(self) -> List[ztdatabase.Record]:
        return [row_record(row) for row in self.execute(SELECT_ROWS)]

    def refuse(self, event: str, message: str) -> None:
        function = f"refuse_{event.lower()}"
        self.execute(f"CREATE FUNCTION {function}() RETURNS trigger LANGUAGE plpgsql AS "
                     f"$$ BEGIN RAISE EXCEPTION '{message}'; END $$")
        self.execute(f"CREATE TRIGGER {function} BEFORE {event} ON Fingerprints FOR EACH ROW "
                     f"EXECUTE FUNCTION {function}()")

    def allow(self, event: str) -> None:
        self.execute(f"DROP TRIGGER refuse_{event.lower()} ON Fingerprints")

    def close(self) -> None:
        try:
            for store in self.stores:
                store.close()
        finally:
            self.server.run(f"DROP SCHEMA {self.schema} CASCADE")


@pytest.fixture(scope="session")
def pg_server() -> Any:
    server = sites.PostgresServer.from_environment()
    if server is None:
        sites.skip_postgres_test(
            "ZTD_TEST_PG_* name no PostgreSQL server (scripts/pg_server.sh starts one)")
    return server


def _make_site(request: pytest.FixtureRequest, engine: str, table: bool) -> Any:
    request.getfixturevalue("library")
    if engine == "sqlite":
        tmp_path = request.getfixturevalue("tmp_path")
        return SqliteSite(str(tmp_path / "fingerprints.db"), table)
    server = request.getfixturevalue("pg_server")
    return PostgresSite(server, request.getfixturevalue("monkeypatch"), table)


@pytest.fixture(params=["sqlite", "postgres"])
def site(request: pytest.FixtureRequest) -> Iterator[Any]:
    """A database with the table and the SEED rows, on either engine."""
    made = _make_site(request, request.param, table=True)
    yield made
    made.close()


@pytest.fixture(params=["sqlite", "postgres"])
def empty_site(request: pytest.FixtureRequest) -> Iterator[Any]:
    """A database without the Fingerprints table, on either engine."""
    made = _make_site(request, request.param, table=False)
    yield made
    made.close()


@pytest.fixture
def store(site: Any) -> ztdatabase.Store:
    return site.open()


@pytest.fixture
def sqlite_store(library: ztdatabase.Library, tmp_path: Any) -> Iterator[ztdatabase.Store]:
    """A store on an SQLite file, for what does not depend on the engine."""
    made = SqliteSite(str(tmp_path / "fingerprints.db"))
    yield made.open()
    made.close()
