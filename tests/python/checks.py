"""The changes a station makes, and what a caller in status mode sees when one fails."""

from dataclasses import dataclass
from typing import Callable

import ztd
from sites import template

ADD_REPORT = "Database Add Error: "
UPDATE_REPORT = "Database Update Error: "
FIND_REPORT = "Find Record Error: "
REMOVE_REPORT = "Database Remove Error: "
CLEAR_REPORT = "Database Clear Error: "

NEW_TEMPLATE = template(700, 9)


@dataclass(frozen=True)
class Change:
    name: str
    event: str  # the statement that writes it: INSERT, UPDATE or DELETE
    report: str
    # An update or a removal of one record finds its row first; where the engine cannot be
    # read either, that search is what fails.
    locates: bool
    run: Callable  # (store, serial of 1001/1) -> status

    def report_when(self, reads_fail):
        return FIND_REPORT if reads_fail and self.locates else self.report


# Each aims at records of the seeded user 1001 (fingers 1 and 2), or adds user 2001.
CHANGES = [
    Change("add", "INSERT", ADD_REPORT, False,
           lambda store, serial: store.add("2001", 3, NEW_TEMPLATE, None, "new")),
    Change("add_b", "INSERT", ADD_REPORT, False,
           lambda store, serial: store.add_b("2001", 3, NEW_TEMPLATE, NEW_TEMPLATE, "neu Ω")),
    Change("update_by_serial", "UPDATE", UPDATE_REPORT, True,
           lambda store, serial: store.update_by_serial(serial, NEW_TEMPLATE, None, "changed")),
    Change("update_by_serial_b", "UPDATE", UPDATE_REPORT, True,
           lambda store, serial: store.update_by_serial_b(serial, None, NEW_TEMPLATE, "")),
    Change("update_by_user_info", "UPDATE", UPDATE_REPORT, True,
           lambda store, serial: store.update_by_user_info("1001", 2, NEW_TEMPLATE, None,
                                                           None)),
    Change("update_by_user_info_b", "UPDATE", UPDATE_REPORT, True,
           lambda store, serial: store.update_by_user_info_b("1001", 1, None, None, "b")),
    Change("remove_by_serial", "DELETE", REMOVE_REPORT, True,
           lambda store, serial: store.remove_by_serial(serial)),
    Change("remove_by_user_info", "DELETE", REMOVE_REPORT, True,
           lambda store, serial: store.remove_by_user_info("1001", 2)),
    Change("remove_by_user_info_b", "DELETE", REMOVE_REPORT, True,
           lambda store, serial: store.remove_by_user_info_b("1001", 1)),
    Change("remove_by_user_id", "DELETE", REMOVE_REPORT, True,
           lambda store, serial: store.remove_by_user_id("1001")),
    Change("remove_by_user_id_b", "DELETE", REMOVE_REPORT, True,
           lambda store, serial: store.remove_by_user_id_b("1001")),
    Change("remove_all", "DELETE", CLEAR_REPORT, False,
           lambda store, serial: store.remove_all()),
]

CHANGE_IDS = [change.name for change in CHANGES]
ADD = CHANGES[0]

GUARD = 0xA5
GUARD_BYTES = 16


def cut(text: bytes, limit: int) -> bytes:
    """The longest start of a UTF-8 text that fits `limit` bytes without splitting a
    character."""
    return text[:limit].decode("utf-8", "ignore").encode("utf-8")


def check_cut_texts(store, full: bytes, sizes=None):
    """ZTD_GetLastFailure with buffers from none to more than enough: the text is cut
    between characters, ends in its NUL, and no byte past textSize is touched."""
    if sizes is None:
        sizes = {0, 1, 2, 5, len(full) // 2, len(full), len(full) + 1}
    for size in sorted(sizes):
        buffer = (ztd.ctypes.c_char * (size + GUARD_BYTES))()
        ztd.ctypes.memset(buffer, GUARD, len(buffer))
        assert store.last_failure_into(buffer, size) == ztd.STATUS_OK
        raw = bytes(buffer)
        assert raw[size:] == bytes([GUARD]) * GUARD_BYTES, f"written past textSize {size}"
        if size == 0:
            continue
        assert 0 in raw[:size], f"no NUL within textSize {size}"
        assert raw[:raw.index(0)] == cut(full, size - 1), f"textSize {size}"


def check_failed_call(lib, store, call, report, reason):
    """Makes the call that must fail and checks what the caller is told: one report that
    starts with `report` (None: no report, one was made before), and a last failure in which
    `reason` is the engine's words, or a tuple of the words it may use. Reaching the end at all shows that
    no exception left the library: one would have ended the interpreter. Returns the last
    failure's text."""
    reasons = reason if isinstance(reason, tuple) else (reason,)
    seen = len(lib.reports)
    status = call()
    assert status == ztd.STATUS_DATABASE_FAILURE
    new_reports = lib.reports[seen:]
    if report is None:
        assert new_reports == []
    else:
        assert len(new_reports) == 1, new_reports
        assert new_reports[0].startswith(report), new_reports[0]
    # Read before any other call on the handle: a call that succeeds clears it.
    code, text = store.last_failure()
    assert code < 0, code
    decoded = text.decode("utf-8")
    assert any(words in decoded for words in reasons), decoded
    check_cut_texts(store, text)
    assert store.last_failure_b() == (code, decoded)
    return decoded


def check_no_failure(store):
    assert store.last_failure() == (0, b"")
    assert store.last_failure_b() == (0, "")


def check_change_goes_through(lib, store, site, change, serial, before):
    """Once the fault is gone, the same change succeeds without a report, clears the last
    failure and writes through. Returns the table afterwards."""
    reports = len(lib.reports)
    assert change.run(store, serial) == ztd.STATUS_OK
    check_no_failure(store)
    assert len(lib.reports) == reports
    after = site.table()
    assert sorted(store.records()) == after != before
    return after
