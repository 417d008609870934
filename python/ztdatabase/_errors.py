"""The exceptions of the package: every one derives from ZtdError."""

from typing import Optional, Sequence, Tuple

__all__ = [
    "ZtdError",
    "LibraryNotFoundError",
    "RecordNotFoundError",
    "DuplicateRecordError",
    "InvalidParameterError",
    "StoreClosedError",
    "ReadOnlyStoreError",
    "TransactionError",
    "DatabaseFailure",
]


class ZtdError(Exception):
    """Base of every error of this package.

    ``status`` is the library's ZTD_STATUS_* code when a call returned one, else None.
    """

    def __init__(self, message: str, status: Optional[int] = None) -> None:
        super().__init__(message)
        self.status = status


class LibraryNotFoundError(ZtdError, OSError):
    """No ZTDatabase library could be loaded; ``tried`` lists each (place, why) tried."""

    def __init__(self, tried: Sequence[Tuple[str, str]]) -> None:
        self.tried = list(tried)
        lines = "; ".join(f"{place}: {why}" for place, why in self.tried)
        super().__init__("cannot load the ZTDatabase library (set ZTDATABASE_LIBRARY to "
                         f"the path of libztdatabase.so.0); tried {lines}")

    def __str__(self) -> str:
        return str(self.args[0])


class RecordNotFoundError(ZtdError, KeyError):
    """No record has this user ID and finger index, or this serial."""

    def __str__(self) -> str:
        # KeyError would show the message quoted, as a key.
        return str(self.args[0])


class DuplicateRecordError(ZtdError):
    """A record with the same user ID and finger index exists; nothing was added."""


class InvalidParameterError(ZtdError, ValueError):
    """A value the library refuses before changing anything: a user ID over 50 bytes, a memo
    over 100, a template over 1024, a NUL in a text, a number out of range."""


class StoreClosedError(ZtdError, ValueError):
    """The store was closed (or never opened) and cannot be used."""


class TransactionError(ZtdError):
    """A transaction call out of turn: a begin while one is open (they do not nest), a commit
    or rollback with none open, or a refresh inside one. Nothing was changed."""


class ReadOnlyStoreError(ZtdError):
    """The store was opened to read only (``Mode=Read`` in its connection string) and
    refuses every change; nothing was changed."""


class DatabaseFailure(ZtdError):
    """The database layer failed: the engine refused a change, a lock outlasted the busy
    timeout, the server went away, or the database could not be opened.

    ``code`` is the HRESULT and ``reason`` the engine's own words, as ZTD_GetLastFailure
    tells them. The store stands as it did before the failed call.
    """

    def __init__(self, action: str, code: int, reason: str, status: Optional[int]) -> None:
        self.action = action
        self.code = code
        self.reason = reason
        what = reason or "no reason given"
        super().__init__(f"{action}: {what} (HRESULT 0x{code & 0xFFFFFFFF:08X})", status)
