"""Each kind of error the package raises, on both engines: what it is, what it says, and that
the store and its table stand as they were."""

import logging
from typing import Any, Callable, Dict

import pytest

import ztdatabase
from conftest import template

Call = Callable[[ztdatabase.Store], Any]


def test_duplicate_finger(site: Any, store: ztdatabase.Store) -> None:
    before = site.table()
    with pytest.raises(ztdatabase.DuplicateRecordError) as error:
        store.add("1001", 1, template1=b"other", memo="again")
    assert isinstance(error.value, ztdatabase.ZtdError)
    assert error.value.status == -501
    assert list(store) == site.table() == before
    store.add("1001", 3)  # another finger of the same user is no duplicate


TOO_LONG: Dict[str, Call] = {
    "user ID of 51 bytes": lambda s: s.add("u" * 51, 1),
    "user ID of 52 bytes in 26 characters": lambda s: s.add("é" * 26, 1),
    "memo of 101 bytes": lambda s: s.add("2001", 1, memo="m" * 101),
    "template 1 of 1025 bytes": lambda s: s.add("2001", 1, template1=template(1025, 1)),
    "template 2 of 1025 bytes": lambda s: s.add("2001", 1, template2=template(1025, 1)),
    "update memo": lambda s: s.update("1001", 1, memo="é" * 51),
    "update template": lambda s: s.update_by_serial(s[0].serial, template2=bytes(1025)),
    "NUL in a user ID": lambda s: s.add("20\x0001", 1),
    "NUL in a memo": lambda s: s.add("2001", 1, memo="a\x00b"),
    "finger index past 32 bits": lambda s: s.add("2001", 2 ** 31),
    "negative finger index": lambda s: s.add("2001", -3),
    "serial past 32 bits": lambda s: s.get_by_serial(-(2 ** 31) - 1),
}


@pytest.mark.parametrize("call", TOO_LONG.values(), ids=TOO_LONG.keys())
def test_invalid_parameters(site: Any, store: ztdatabase.Store, call: Call) -> None:
    before = site.table()
    with pytest.raises(ztdatabase.InvalidParameterError) as error:
        call(store)
    assert isinstance(error.value, ValueError)
    assert list(store) == site.table() == before


WRONG_TYPES: Dict[str, Call] = {
    "bytes user ID": lambda s: s.add(b"1001", 1),  # type: ignore[arg-type]
    "str template": lambda s: s.add("2001", 1, template1="abc"),  # type: ignore[arg-type]
    "float finger": lambda s: s.get("1001", 1.0),  # type: ignore[arg-type]
    "bool finger": lambda s: s.get("1001", True),
}


@pytest.mark.parametrize("call", WRONG_TYPES.values(), ids=WRONG_TYPES.keys())
def test_wrong_types(sqlite_store: ztdatabase.Store, call: Call) -> None:
    with pytest.raises(TypeError):
        call(sqlite_store)


NOT_FOUND: Dict[str, Call] = {
    "get": lambda s: s.get("1001", 7),
    "get by serial": lambda s: s.get_by_serial(99999),
    "update": lambda s: s.update("9999", 1, memo="x"),
    "update by serial": lambda s: s.update_by_serial(99999, memo="x"),
    "remove": lambda s: s.remove("1001", 7),
    "remove user": lambda s: s.remove_user("1001 "),
    "remove by serial": lambda s: s.remove_by_serial(99999),
    "get with another case": lambda s: s.get("1001".upper() + "A", 1),
}


@pytest.mark.parametrize("call", NOT_FOUND.values(), ids=NOT_FOUND.keys())
def test_not_found(site: Any, store: ztdatabase.Store, call: Call) -> None:
    before = site.table()
    with pytest.raises(ztdatabase.RecordNotFoundError) as error:
        call(store)
    assert isinstance(error.value, KeyError)
    assert "no such record" in str(error.value)
    assert list(store) == site.table() == before


ANY_USE: Dict[str, Call] = {
    "add": lambda s: s.add("2001", 1),
    "get": lambda s: s.get("1001", 1),
    "get by serial": lambda s: s.get_by_serial(1),
    "update": lambda s: s.update("1001", 1, memo="x"),
    "update by serial": lambda s: s.update_by_serial(1, memo="x"),
    "remove": lambda s: s.remove("1001", 1),
    "remove user": lambda s: s.remove_user("1001"),
    "remove by serial": lambda s: s.remove_by_serial(1),
    "clear": lambda s: s.clear(),
    "templates": lambda s: s.templates(),
    "len": len,
    "index": lambda s: s[0],
    "iterate": list,
    "in": lambda s: ("1001", 1) in s,
    "with": lambda s: s.__enter__(),
}


@pytest.mark.parametrize("call", ANY_USE.values(), ids=ANY_USE.keys())
def test_closed_store(site: Any, call: Call) -> None:
    store = site.open()
    store.close()
    store.close()  # a second close is harmless
    with pytest.raises(ztdatabase.StoreClosedError) as error:
        call(store)
    assert isinstance(error.value, ValueError)
    assert "closed" in str(error.value)


# Each change that a trigger can refuse, with the event that refuses it.
CHANGES: Dict[str, Any] = {
    "add": ("INSERT", lambda s: s.add("2001", 3, template1=b"t", memo="new")),
    "update": ("UPDATE", lambda s: s.update("1001", 1, memo="changed")),
    "update by serial": ("UPDATE",
                         lambda s: s.update_by_serial(s.get("1002", 1).serial, template1=b"n")),
    "remove": ("DELETE", lambda s: s.remove("1001", 2)),
    "remove user": ("DELETE", lambda s: s.remove_user("1001")),
    "remove by serial": ("DELETE", lambda s: s.remove_by_serial(s.get("1002", 1).serial)),
    "clear": ("DELETE", lambda s: s.clear()),
}


@pytest.mark.parametrize("change", [change for _, change in CHANGES.values()],
                         ids=CHANGES.keys())
def test_read_only_store(site: Any, change: Call) -> None:
    writer = site.open()
    before = list(writer)
    server = getattr(site, "server", None)
    reader = ztdatabase.open(site.connection_string() + ";Mode=Read",
                             user_id=server.user if server else None,
                             password=server.password if server else None)
    with pytest.raises(ztdatabase.ReadOnlyStoreError) as error:
        change(reader)
    assert error.value.status == -111
    assert "read only" in str(error.value)
    assert list(reader) == before == site.table()
    assert reader.refresh() == 0
    reader.close()


@pytest.mark.parametrize("event,change", CHANGES.values(), ids=CHANGES.keys())
def test_database_failure(site: Any, store: ztdatabase.Store, event: str, change: Call,
                          caplog: pytest.LogCaptureFixture) -> None:
    reason = f"no {event.lower()} during the audit"
    before = site.table()
    site.refuse(event, reason)
    caplog.set_level(logging.WARNING, logger=ztdatabase.LOGGER_NAME)
    caplog.clear()

    with pytest.raises(ztdatabase.DatabaseFailure) as failure:
        change(store)

    error = failure.value
    assert reason in error.reason
    assert reason in str(error)
    assert error.code < 0, "an HRESULT of failure has its high bit set"
    assert f"0x{error.code & 0xFFFFFFFF:08X}" in str(error)
    assert error.status == -601
    # The report went to logging at WARNING, from the library's handler.
    # The library's report (its own words: "Database Add Error: ...", the engine's reason is
    # in the exception) went to logging at WARNING.
    reports = [record for record in caplog.records if record.name == ztdatabase.LOGGER_NAME]
    assert reports and all(record.levelno == logging.WARNING for record in reports)
    assert all(record.getMessage().startswith("Database ") for record in reports)
    # Nothing changed, and the store is still usable: the same change goes through.
    assert list(store) == site.table() == before
    site.allow(event)
    change(store)
    assert list(store) == site.table() != before


def test_open_without_the_table(empty_site: Any, caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.WARNING, logger=ztdatabase.LOGGER_NAME)
    with pytest.raises(ztdatabase.DatabaseFailure) as failure:
        empty_site.open()
    assert empty_site.missing_table_reason in failure.value.reason
    assert empty_site.missing_table_reason in str(failure.value)
    assert failure.value.code != 0
    assert any(empty_site.missing_table_reason in record.getMessage()
               for record in caplog.records if record.name == ztdatabase.LOGGER_NAME)
    # Once the table is there, the same site opens.
    empty_site.make_table()
    with empty_site.open() as store:
        assert len(store) == 0
        store.add("1001", 1)


def test_open_of_a_missing_file(library: ztdatabase.Library, tmp_path: Any) -> None:
    with pytest.raises(ztdatabase.DatabaseFailure) as failure:
        ztdatabase.open(f'Data Source="{tmp_path / "absent.db"}"')
    assert "unable to open database file" in failure.value.reason
    assert not (tmp_path / "absent.db").exists()


def test_failing_log_handler_does_not_escape(site: Any, store: ztdatabase.Store) -> None:
    """A logging handler that raises cannot take the call, or the interpreter, with it."""

    class Raising(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            raise RuntimeError("handler broke")

        def handleError(self, record: logging.LogRecord) -> None:
            raise RuntimeError("handleError broke too")

    logger = logging.getLogger(ztdatabase.LOGGER_NAME)
    handler = Raising()
    logger.addHandler(handler)
    try:
        site.refuse("INSERT", "refused under a broken handler")
        with pytest.raises(ztdatabase.DatabaseFailure, match="refused under a broken handler"):
            store.add("2001", 1)
    finally:
        logger.removeHandler(handler)
    site.allow("INSERT")
    assert store.add("2001", 1).user_id == "2001"
