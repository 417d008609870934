"""Records through the package on both engines: every field there and back, the store as a
sequence and a container, updates and removals, checked against the table itself."""

from typing import Any, Dict, Optional

import pytest

import ztdatabase
from conftest import SEED, template

ADDED = {
    "both templates at their limits": dict(
        user_id="u" * 50, finger_index=9, template1=template(1024, 7),
        template2=template(1024, 8), memo="m" * 100),
    "no templates, no memo": dict(user_id="2001", finger_index=0),
    "only the second template": dict(user_id="2002", finger_index=10,
                                     template2=template(17, 9), memo=""),
    "non-ASCII texts": dict(user_id="Ünal-Ω", finger_index=2_147_483_647,
                            template1=bytearray(template(64, 1)), memo="Größe 名前"),
    "a template of NUL bytes": dict(user_id="2003", finger_index=5, template1=bytes(300),
                                    memo="zeros"),
}


def expected(fields: Dict[str, Any], serial: int) -> ztdatabase.Record:
    return ztdatabase.Record(serial, fields["user_id"], fields["finger_index"],
                             bytes(fields.get("template1") or b""),
                             bytes(fields.get("template2") or b""), fields.get("memo") or "")


@pytest.mark.parametrize("fields", ADDED.values(), ids=ADDED.keys())
def test_round_trip_of_every_field(site: Any, store: ztdatabase.Store,
                                   fields: Dict[str, Any]) -> None:
    added = store.add(**fields)
    assert added.serial not in {record.serial for record in site.table()[:len(SEED)]}
    want = expected(fields, added.serial)
    assert added == want
    assert store.get(fields["user_id"], fields["finger_index"]) == want
    assert store.get_by_serial(added.serial) == want
    assert store[-1] == want
    assert site.table()[-1] == want
    with site.open() as again:
        assert list(again)[-1] == want


def test_seed_rows_read_as_records(site: Any, store: ztdatabase.Store) -> None:
    table = site.table()
    assert [(r.user_id, r.finger_index, r.template1, r.template2 or None, r.memo or None)
            for r in table] == [(u, f, t1, t2, m or None) for u, f, t1, t2, m in SEED]
    assert list(store) == table


def test_store_as_a_sequence(site: Any, store: ztdatabase.Store) -> None:
    records = site.table()
    assert len(store) == len(records) == len(SEED)
    assert [store[i] for i in range(len(store))] == records
    assert store[-1] == records[-1] and store[-len(records)] == records[0]
    assert store[1:] == records[1:] and store[::-1] == records[::-1]
    for index in (len(records), -len(records) - 1):
        with pytest.raises(IndexError):
            store[index]
    with pytest.raises(TypeError):
        store["1001"]  # type: ignore[call-overload]

    added = store.add("3001", 4)
    assert len(store) == len(records) + 1
    assert list(store) == records + [added]


def test_membership_by_user_and_finger(store: ztdatabase.Store) -> None:
    assert ("1001", 1) in store and ("1002", 1) in store
    for absent in [("1001", 3), ("1003", 1), ("1001 ", 1), ("1002",), "1001", ("1001", "1"),
                   ("1001", 2 ** 40), ("10\x0001", 1)]:
        assert absent not in store
    # User IDs are case-sensitive.
    store.add("abc", 1)
    assert ("abc", 1) in store and ("ABC", 1) not in store


def test_templates_with_serials_in_list_order(store: ztdatabase.Store) -> None:
    store.add("3001", 1, template2=b"second only")
    want = [ztdatabase.Template(record.serial, data) for record in store
            for data in (record.template1, record.template2) if data]
    assert store.templates() == want
    assert len(want) == 6
    store.clear()
    assert store.templates() == []


UPDATES = {
    "memo only": (dict(memo="night shift"), dict(memo="night shift")),
    "empty memo empties it": (dict(memo=""), dict(memo="")),
    "None keeps everything": (dict(), dict()),
    "template 1 only": (dict(template1=template(700, 11)), dict(template1=template(700, 11))),
    "both templates and memo": (dict(template1=b"a", template2=b"b", memo="x"),
                                dict(template1=b"a", template2=b"b", memo="x")),
    "empty template keeps it": (dict(template1=b"", memo="kept"), dict(memo="kept")),
}


@pytest.mark.parametrize("by", ["key", "serial"])
@pytest.mark.parametrize("change,effect", UPDATES.values(), ids=UPDATES.keys())
def test_update(site: Any, store: ztdatabase.Store, by: str, change: Dict[str, Any],
                effect: Dict[str, Any]) -> None:
    before = store.get("1001", 1)
    if by == "key":
        updated = store.update("1001", 1, **change)
    else:
        updated = store.update_by_serial(before.serial, **change)
    want = ztdatabase.Record(before.serial, before.user_id, before.finger_index,
                             effect.get("template1", before.template1),
                             effect.get("template2", before.template2),
                             effect.get("memo", before.memo))
    assert updated == want == store.get("1001", 1)
    assert [record for record in site.table() if record.serial == before.serial] == [want]


REMOVALS = {
    "one finger": (lambda store, serial: store.remove("1001", 1), {("1001", 1)}),
    "by serial": (lambda store, serial: store.remove_by_serial(serial), {("1001", 1)}),
    "a user": (lambda store, serial: store.remove_user("1001"), {("1001", 1), ("1001", 2)}),
    "everything": (lambda store, serial: store.clear(), {(u, f) for u, f, *_ in SEED}),
}


@pytest.mark.parametrize("removal,gone", REMOVALS.values(), ids=REMOVALS.keys())
def test_removal(site: Any, store: ztdatabase.Store, removal: Any, gone: Any) -> None:
    before = site.table()
    removal(store, store.get("1001", 1).serial)
    left = [record for record in before if (record.user_id, record.finger_index) not in gone]
    assert list(store) == site.table() == left
    for key in gone:
        assert key not in store


def test_remove_user_tells_how_many(store: ztdatabase.Store) -> None:
    assert store.remove_user("1001") == 2
    assert store.remove_user("1002") == 1
    assert len(store) == 0
    store.clear()  # an empty store is no failure


def test_positions_follow_removals(store: ztdatabase.Store) -> None:
    """A record's serial is found again after the list shifted under it."""
    last = store.get("1002", 1)
    store.remove("1001", 1)
    assert store.get("1002", 1) == last
    added = [store.add("4001", finger) for finger in range(5)]
    store.remove("4001", 0)
    assert [store.get("4001", finger) for finger in range(1, 5)] == added[1:]


def test_with_block_closes(site: Any) -> None:
    with site.open() as store:
        assert not store.closed
        assert "open" in repr(store)
    assert store.closed and "closed" in repr(store)


def test_password_stays_out_of_messages(site: Any) -> None:
    store: Optional[ztdatabase.Store] = None
    with pytest.raises(ztdatabase.ZtdError) as failure:
        store = ztdatabase.open(site.connection_string() + ";Password=hunter2;Port=1;"
                                "Data Source=/nonexistent/dir/x.db", password="hunter3")
    assert store is None
    assert "hunter" not in str(failure.value)


def test_refresh_brings_in_what_another_station_changed(site: Any,
                                                        store: ztdatabase.Store) -> None:
    with site.open() as other:
        first = store[0]
        other.remove_by_serial(first.serial)
        added = other.add(user_id="from-the-other", finger_index=3, memo="there")
        assert store.refresh() == 2
        assert list(store) == list(other) == site.table()
        assert store.get_by_serial(added.serial) == added
        assert store.refresh() == 0
