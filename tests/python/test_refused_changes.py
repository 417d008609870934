"""A table whose trigger refuses changes, on SQLite and on PostgreSQL: the engine's own
error, raised inside the write, reaches the caller as a status and a reason."""

import pytest

from checks import (ADD, CHANGE_IDS, CHANGES, check_change_goes_through, check_cut_texts,
                    check_failed_call, check_no_failure)

REFUSAL = "station is read-only"


@pytest.mark.parametrize("change", CHANGES, ids=CHANGE_IDS)
def test_refused_change_leaves_store_and_table_as_they_were(lib, site, change):
    store = site.open()
    serial = store.serial_of("1001", 1)
    before = site.table()
    assert sorted(store.records()) == before
    site.refuse(change.event, REFUSAL)

    check_failed_call(lib, store, lambda: change.run(store, serial), change.report, REFUSAL)
    assert sorted(store.records()) == site.table() == before
    check_no_failure(store)  # the reads just made succeeded

    # Once the table takes changes again, the same change writes through.
    site.allow(change.event)
    check_change_goes_through(lib, store, site, change, serial, before)


def test_removal_of_a_users_fingers_stops_at_the_refused_one(lib, site):
    store = site.open()
    site.refuse("DELETE", REFUSAL, when="OLD.FingerIndex = 2")

    check_failed_call(lib, store, lambda: store.remove_by_user_id("1001"),
                      "Database Remove Error: ", REFUSAL)
    # What was removed before the refusal is gone from both; the refused row is in both.
    table = site.table()
    assert sorted(store.records()) == table
    assert ("1001", 2) in [(record.user_id, record.finger_index) for record in table]


def test_failure_text_is_cut_between_characters(lib, site):
    message = "Zugriff verweigert – Größe Ω"
    store = site.open()
    site.refuse("INSERT", message)

    text = check_failed_call(lib, store, lambda: ADD.run(store, None), ADD.report, message)
    encoded = text.encode("utf-8")
    assert len(encoded) > len(text)
    check_cut_texts(store, encoded, sizes=range(len(encoded) + 2))
