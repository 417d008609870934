"""Transactions on a store: the with block commits or rolls back, and calls out of turn are
refused, on either engine."""

from typing import Any, Callable, List

import pytest

import ztdatabase
from conftest import template


def changes(store: ztdatabase.Store) -> None:
    store.add("2001", 1, template1=template(100, 9), memo="new")
    store.update("1001", 1, memo="changed")
    store.remove("1001", 2)


def test_with_block_commits_every_change_together(site: Any, store: ztdatabase.Store) -> None:
    before = site.table()
    with store.transaction():
        changes(store)
        assert site.table() == before  # nothing reaches another connection until the end
    assert list(store) == site.table()
    assert [r.user_id for r in store] == ["1001", "1002", "2001"]


def test_an_exception_rolls_the_block_back_and_goes_on(site: Any,
                                                       store: ztdatabase.Store) -> None:
    before = list(store)
    with pytest.raises(RuntimeError, match="stop"):
        with store.transaction():
            changes(store)
            store.clear()
            raise RuntimeError("stop")
    assert list(store) == before == site.table()
    assert store.get_by_serial(before[1].serial) == before[1]


def test_a_refused_change_leaves_the_transaction_open(site: Any, store: ztdatabase.Store) -> None:
    store.begin()
    store.add("2001", 1)
    with pytest.raises(ztdatabase.InvalidParameterError):
        store.add("x" * 51, 1)
    store.add("2002", 1)
    store.commit()
    assert list(store) == site.table()
    assert len(store) == 5


@pytest.mark.parametrize("call, inside", [
    (lambda s: s.commit(), False),
    (lambda s: s.rollback(), False),
    (lambda s: s.begin(), True),
    (lambda s: s.refresh(), True),
])
def test_calls_out_of_turn_raise_and_change_nothing(site: Any, store: ztdatabase.Store,
                                                    call: Callable[[ztdatabase.Store], Any],
                                                    inside: bool) -> None:
    before: List[ztdatabase.Record] = list(store)
    if inside:
        store.begin()
    with pytest.raises(ztdatabase.TransactionError):
        call(store)
    if inside:
        store.rollback()
    assert list(store) == before == site.table()
