"""Fingerprint records in SQLite or PostgreSQL through the ZTDatabase C library.

>>> import ztdatabase
>>> with ztdatabase.open("Data Source=fingerprints.db") as store:   # doctest: +SKIP
...     record = store.add("1001", 6, template1=b"...", memo="front desk")
...     for record in store:
...         print(record.serial, record.user_id, record.finger_index)

The library is loaded on first use (or by :func:`load_library`), put in status mode so that
no C++ exception reaches the interpreter, and its reports go to the ``ztdatabase`` logger
at WARNING. Texts are ``str`` (UTF-8 on Linux), templates ``bytes``.
"""

from ._errors import (DatabaseFailure, DuplicateRecordError, InvalidParameterError,
                      LibraryNotFoundError, ReadOnlyStoreError, RecordNotFoundError,
                      StoreClosedError, TransactionError, ZtdError)
from ._library import LOGGER_NAME, Library, library_path, load_library
from ._store import Record, Store, Template, open

__version__ = "0.1.0"

__all__ = [
    "DatabaseFailure",
    "DuplicateRecordError",
    "InvalidParameterError",
    "LOGGER_NAME",
    "Library",
    "LibraryNotFoundError",
    "ReadOnlyStoreError",
    "Record",
    "RecordNotFoundError",
    "Store",
    "StoreClosedError",
    "Template",
    "TransactionError",
    "ZtdError",
    "library_path",
    "load_library",
    "open",
]
