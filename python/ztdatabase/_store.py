"""An open store and its records."""

import contextlib
import ctypes
from ctypes import byref, c_int32, c_uint32, c_void_p, create_string_buffer
from dataclasses import dataclass
from typing import (Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple, Union,
                    overload)

from . import _library as lib
from ._errors import (DatabaseFailure, DuplicateRecordError, InvalidParameterError,
                      ReadOnlyStoreError, RecordNotFoundError, StoreClosedError,
                      TransactionError, ZtdError)

__all__ = ["Record", "Template", "Store", "open"]

BytesLike = Union[bytes, bytearray, memoryview]

_INT32_MIN = -(2 ** 31)
_INT32_MAX = 2 ** 31 - 1


@dataclass(frozen=True)
class Record:
    """One fingerprint record as the store holds it. A missing template is ``b""``, an
    empty memo ``""``."""

    serial: int
    user_id: str
    finger_index: int
    template1: bytes = b""
    template2: bytes = b""
    memo: str = ""


class Template(NamedTuple):
    """One stored template with the serial of its record."""

    serial: int
    data: bytes


def _text(value: Optional[str], name: str) -> Optional[bytes]:
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, not {type(value).__name__}")
    if "\0" in value:
        raise InvalidParameterError(f"{name} holds a NUL character")
    try:
        return value.encode(lib.ENCODING)
    except UnicodeEncodeError as error:
        raise InvalidParameterError(f"{name} cannot be written in {lib.ENCODING}: {error}") \
            from error


def _number(value: int, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be int, not {type(value).__name__}")
    if not _INT32_MIN <= value <= _INT32_MAX:
        raise InvalidParameterError(f"{name} {value} is out of the 32-bit range")
    return value


def _template(value: Optional[BytesLike], name: str) -> Tuple[Optional[bytes], int]:
    if value is None:
        return None, 0
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError(f"{name} must be bytes, not {type(value).__name__}")
    data = bytes(value)
    if len(data) > _INT32_MAX:
        raise InvalidParameterError(f"{name} is too long")
    return data, len(data)


def _decode(buffer: "ctypes.Array[ctypes.c_char]") -> str:
    return buffer.value.decode(lib.ENCODING, "replace")


class _Buffers:
    """The output buffers of one read."""

    def __init__(self) -> None:
        self.serial = c_int32()
        self.user_id = create_string_buffer(lib.USER_ID_BUFFER_SIZE)
        self.finger_index = c_int32()
        self.template1 = create_string_buffer(lib.TEMPLATE_BUFFER_SIZE)
        self.size1 = c_uint32()
        self.template2 = create_string_buffer(lib.TEMPLATE_BUFFER_SIZE)
        self.size2 = c_uint32()
        self.memo = create_string_buffer(lib.MEMO_BUFFER_SIZE)

    def record(self) -> Record:
        return Record(self.serial.value, _decode(self.user_id), self.finger_index.value,
                      self.template1.raw[:self.size1.value],
                      self.template2.raw[:self.size2.value], _decode(self.memo))


class Store:
    """An open ZTDatabase store: a list of records kept in memory and written through to
    its table. Made by :func:`open`; a context manager that closes it.

    A store behaves as a read-only sequence of :class:`Record` in list order (``len``,
    indexing, iteration) and as a container of ``(user_id, finger_index)`` pairs.

    Errors: a record that is not there raises :class:`RecordNotFoundError` (a KeyError) from
    every method that names one; there is no None result. A value the library refuses
    raises :class:`InvalidParameterError` (a ValueError), an add of a finger that exists
    :class:`DuplicateRecordError`, a failure of the database :class:`DatabaseFailure`, and
    any use after :meth:`close` :class:`StoreClosedError` (a ValueError). A failed call
    leaves the store and its table as they were.

    A store is used by one thread at a time (the library takes no locks); different stores
    may be used on different threads.
    """

    def __init__(self, handle: int, library: "lib.Library", description: str) -> None:
        """Wraps an open handle; use :func:`open` instead."""
        self._handle: Optional[int] = handle
        self._lib = library
        self._dll = library.dll
        self._description = description
        self._positions: Dict[Tuple[str, int], int] = {}

    # ---- life ----

    @property
    def closed(self) -> bool:
        """True once the store is closed."""
        return self._handle is None

    def close(self) -> None:
        """Closes the store. Closing a closed store does nothing. A close that fails in the
        database layer raises DatabaseFailure and leaves the store open, to close again."""
        if self._handle is None:
            return
        status = self._dll.ZTD_Close(self._handle)
        if status != lib.STATUS_OK:
            self._raise(status, "close")
        self._handle = None
        self._positions.clear()

    def __enter__(self) -> "Store":
        self._live()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:  # noqa: BLE001 - nothing to tell it to at collection
            pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<ztdatabase.Store {state} {self._description}>"

    # ---- changes ----

    def add(self, user_id: str, finger_index: int, template1: Optional[BytesLike] = None,
            template2: Optional[BytesLike] = None, memo: Optional[str] = None) -> Record:
        """Adds a record and returns it as stored, with the serial the database gave it.

        A template that is None or empty is no template; a memo of None is an empty memo.
        Raises DuplicateRecordError when the user already has this finger, and
        InvalidParameterError for a negative finger index (the library would keep it as -1,
        and ztdb refuses one too).
        """
        user = _text(user_id, "user_id")
        finger = _number(finger_index, "finger_index")
        if finger < 0:
            raise InvalidParameterError(f"finger_index {finger_index} is negative")
        data1, size1 = _template(template1, "template1")
        data2, size2 = _template(template2, "template2")
        note = _text(memo, "memo")
        status = self._dll.ZTD_AddData(self._live(), user, finger, data1, size1, data2, size2,
                                       note)
        self._check(status, f"add {user_id}/{finger_index}")
        return self.get(user_id, finger_index)

    def update(self, user_id: str, finger_index: int, template1: Optional[BytesLike] = None,
               template2: Optional[BytesLike] = None, memo: Optional[str] = None) -> Record:
        """Replaces the templates and memo of the user's finger; returns the record as it
        now is. A template of None (or empty) keeps the stored one; a memo of None keeps
        the memo, ``""`` empties it."""
        user = _text(user_id, "user_id")
        finger = _number(finger_index, "finger_index")
        data1, size1 = _template(template1, "template1")
        data2, size2 = _template(template2, "template2")
        note = _text(memo, "memo")
        status = self._dll.ZTD_UpdateDataByUserInfo(self._live(), user, finger, data1, size1,
                                                     data2, size2, note)
        self._check(status, f"update {user_id}/{finger_index}")
        return self.get(user_id, finger_index)

    def update_by_serial(self, serial: int, template1: Optional[BytesLike] = None,
                         template2: Optional[BytesLike] = None,
                         memo: Optional[str] = None) -> Record:
        """As :meth:`update`, for the record with this serial."""
        number = _number(serial, "serial")
        data1, size1 = _template(template1, "template1")
        data2, size2 = _template(template2, "template2")
        note = _text(memo, "memo")
        status = self._dll.ZTD_UpdateDataBySerial(self._live(), number, data1, size1, data2,
                                                  size2, note)
        self._check(status, f"update serial {serial}")
        return self.get_by_serial(serial)

    def remove(self, user_id: str, finger_index: int) -> None:
        """Removes the record of the user's finger."""
        status = self._dll.ZTD_RemoveDataByUserInfo(
            self._live(), _text(user_id, "user_id"), _number(finger_index, "finger_index"))
        self._check(status, f"remove {user_id}/{finger_index}")

    def remove_user(self, user_id: str) -> int:
        """Removes every record of the user, whatever the finger; returns how many."""
        user = _text(user_id, "user_id")
        before = len(self)
        status = self._dll.ZTD_RemoveDataByUserID(self._live(), user)
        self._check(status, f"remove user {user_id}")
        return before - len(self)

    def remove_by_serial(self, serial: int) -> None:
        """Removes the record with this serial."""
        status = self._dll.ZTD_RemoveDataBySerial(self._live(), _number(serial, "serial"))
        self._check(status, f"remove serial {serial}")

    def clear(self) -> None:
        """Removes every record; an empty store is no failure."""
        self._check(self._dll.ZTD_RemoveAllData(self._live()), "remove all records")

    def refresh(self) -> int:
        """Brings the records in line with the table that other stations share: returns how
        many records were added, changed or removed. Positions may move. Inside a
        transaction it raises TransactionError."""
        changes = c_int32()
        status = self._dll.ZTD_Refresh(self._live(), byref(changes))
        if status == lib.STATUS_NOT_SUPPORTED:
            raise TransactionError("refresh: not inside a transaction", status)
        self._check(status, "refresh")
        return changes.value

    # ---- transactions ----

    def begin(self) -> None:
        """Holds a transaction open: the changes until commit() reach the table together.
        TransactionError when one is open already."""
        status = self._dll.ZTD_BeginTransaction(self._live())
        if status == lib.STATUS_NOT_SUPPORTED:
            raise TransactionError("begin: a transaction is open already", status)
        self._check(status, "begin a transaction")

    def commit(self) -> None:
        """Commits the changes since begin(). A commit that fails raises DatabaseFailure with
        every change taken back, in the table and in the records; TransactionError when no
        transaction is open."""
        self._end(self._dll.ZTD_CommitTransaction, "commit")

    def rollback(self) -> None:
        """Takes back every change since begin(): the records and the table are as they were
        then. TransactionError when no transaction is open."""
        self._end(self._dll.ZTD_RollbackTransaction, "roll back")

    @contextlib.contextmanager
    def transaction(self) -> Iterator["Store"]:
        """A transaction for the length of a with block: committed when the block ends,
        rolled back when an exception leaves it (which then goes on)::

            with store.transaction():
                for user, finger, template in enrolment:
                    store.add(user, finger, template1=template)
        """
        self.begin()
        try:
            yield self
        except BaseException:
            if self._handle is not None:
                self.rollback()
            raise
        self.commit()

    def _end(self, call: Callable[[int], int], action: str) -> None:
        status = call(self._live())
        if status == lib.STATUS_ERROR:
            raise TransactionError(f"{action}: no transaction is open", status)
        self._check(status, f"{action} the transaction")

    # ---- reads ----

    def get(self, user_id: str, finger_index: int) -> Record:
        """The record of the user's finger (user IDs are case-sensitive)."""
        user = _text(user_id, "user_id")
        finger = _number(finger_index, "finger_index")
        out = _Buffers()
        status = self._dll.ZTD_GetDataByUserInfo(self._live(), user, finger, out.template1,
                                                 byref(out.size1), out.template2,
                                                 byref(out.size2), out.memo)
        self._check(status, f"get {user_id}/{finger_index}")
        # The C call gives no serial: it is read at the record's position in the list.
        out.serial.value = self[self._position(user_id, finger_index)].serial
        out.user_id.value = user or b""
        out.finger_index.value = finger
        return out.record()

    def get_by_serial(self, serial: int) -> Record:
        """The record with this serial."""
        number = _number(serial, "serial")
        out = _Buffers()
        status = self._dll.ZTD_GetDataBySerial(self._live(), number, out.user_id,
                                               byref(out.finger_index), out.template1,
                                               byref(out.size1), out.template2,
                                               byref(out.size2), out.memo)
        self._check(status, f"get serial {serial}")
        out.serial.value = number
        return out.record()

    def templates(self) -> List[Template]:
        """Every stored template with its record's serial, in list order and template 1
        before template 2, as ZTD_GetTemplateListWithSerial gives them."""
        handle = self._live()
        count = c_int32()
        self._check(self._dll.ZTD_GetTemplateNumber(handle, byref(count)), "count templates")
        number = count.value
        if number <= 0:
            return []
        buffers = [create_string_buffer(lib.TEMPLATE_BUFFER_SIZE) for _ in range(number)]
        pointers = (c_void_p * number)(*(ctypes.addressof(buffer) for buffer in buffers))
        sizes = (c_uint32 * number)()
        serials = (c_int32 * number)()
        status = self._dll.ZTD_GetTemplateListWithSerial(handle, pointers, sizes, serials)
        self._check(status, "list templates")
        return [Template(serials[i], buffers[i].raw[:sizes[i]]) for i in range(number)]

    def __len__(self) -> int:
        count = c_int32()
        self._check(self._dll.ZTD_GetDataNumber(self._live(), byref(count)), "count records")
        return count.value

    @overload
    def __getitem__(self, index: int) -> Record: ...

    @overload
    def __getitem__(self, index: slice) -> List[Record]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Record, List[Record]]:
        """The record at a position of the list (negative counts from the end), or a list
        of them for a slice. IndexError out of range."""
        count = len(self)
        if isinstance(index, slice):
            return [self._read(i) for i in range(*index.indices(count))]
        if isinstance(index, bool) or not isinstance(index, int):
            raise TypeError(f"store indices must be int or slice, not {type(index).__name__}")
        position = index + count if index < 0 else index
        if not 0 <= position < count:
            raise IndexError(f"store index {index} out of range ({count} records)")
        return self._read(position)

    def __iter__(self) -> Iterator[Record]:
        """The records in list order."""
        position = 0
        while position < len(self):
            yield self._read(position)
            position += 1

    def __contains__(self, key: object) -> bool:
        """Whether ``(user_id, finger_index)`` names a record."""
        if not (isinstance(key, tuple) and len(key) == 2 and isinstance(key[0], str)
                and isinstance(key[1], int) and not isinstance(key[1], bool)):
            return False
        if not _INT32_MIN <= key[1] <= _INT32_MAX or "\0" in key[0]:
            return False
        status = self._dll.ZTD_GetDataByUserInfo(self._live(), _text(key[0], "user_id"),
                                                 key[1], None, None, None, None, None)
        if status == lib.STATUS_ERROR:
            return False
        self._check(status, f"look up {key[0]}/{key[1]}")
        return True

    # ---- inside ----

    def _live(self) -> int:
        if self._handle is None:
            raise StoreClosedError(f"the store {self._description} is closed")
        return self._handle

    def _read(self, position: int) -> Record:
        out = _Buffers()
        status = self._dll.ZTD_GetDataByIndex(self._live(), position, byref(out.serial),
                                              out.user_id, byref(out.finger_index),
                                              out.template1, byref(out.size1), out.template2,
                                              byref(out.size2), out.memo)
        if status == lib.STATUS_INVALID_PARAMETERS:
            raise IndexError(f"store index {position} out of range")
        self._check(status, f"read record {position}")
        return out.record()

    def _key_at(self, position: int) -> Tuple[str, int]:
        user = create_string_buffer(lib.USER_ID_BUFFER_SIZE)
        finger = c_int32()
        status = self._dll.ZTD_GetDataByIndex(self._live(), position, None, user,
                                              byref(finger), None, None, None, None, None)
        self._check(status, f"read record {position}")
        return _decode(user), finger.value

    def _position(self, user_id: str, finger_index: int) -> int:
        """The list position of a record known to exist. Positions are remembered and
        checked against the list before use, so a stale one is never believed."""
        key = (user_id, finger_index)
        known = self._positions.get(key)
        count = len(self)
        if known is not None and known < count and self._key_at(known) == key:
            return known
        # A record just added is last in the list.
        if count and self._key_at(count - 1) == key:
            self._positions[key] = count - 1
            return count - 1
        self._positions.clear()
        for position in range(count):
            found = self._key_at(position)
            self._positions[found] = position
        if key not in self._positions:
            raise RecordNotFoundError(f"no record {user_id}/{finger_index}")
        return self._positions[key]

    def _check(self, status: int, action: str) -> None:
        if status != lib.STATUS_OK:
            self._raise(status, action)

    def _raise(self, status: int, action: str) -> None:
        if status == lib.STATUS_ERROR:
            raise RecordNotFoundError(f"{action}: no such record", status)
        if status == lib.STATUS_SAME_FINGER_EXISTS:
            raise DuplicateRecordError(f"{action}: the user already has this finger", status)
        if status == lib.STATUS_INVALID_PARAMETERS:
            raise InvalidParameterError(
                f"{action}: refused (a user ID is at most 50 bytes, a memo 100, a template "
                "1024)", status)
        if status == lib.STATUS_NOT_SUPPORTED:
            raise ReadOnlyStoreError(f"{action}: the store was opened to read only (Mode=Read)",
                                     status)
        if status == lib.STATUS_DATABASE_FAILURE:
            code, reason = _last_failure(self._dll, self._handle)
            raise DatabaseFailure(action, code, reason, status)
        raise ZtdError(f"{action}: {self._lib.error_string(status)} ({status})", status)


def _last_failure(dll: ctypes.CDLL, handle: Optional[int]) -> Tuple[int, str]:
    if handle is None:
        return 0, ""
    code = c_int32()
    text = create_string_buffer(lib.FAILURE_TEXT_SIZE)
    if dll.ZTD_GetLastFailure(handle, byref(code), text, lib.FAILURE_TEXT_SIZE) != \
            lib.STATUS_OK:
        return 0, ""
    return code.value, _decode(text)


def open(connection_string: str, user_id: Optional[str] = None,
         password: Optional[str] = None) -> Store:
    """Opens the store that ``connection_string`` names and loads its records.

    ``"Data Source=/path/fingerprints.db"`` opens an existing SQLite file (``ztdb init``
    makes one); ``"Provider=PostgreSQL;Host=...;Database=...;User ID=..."`` a server's table.
    ``user_id`` and ``password``, when given, take precedence over the string's own; pass
    the password here rather than in the string. Raises DatabaseFailure, with the engine's
    reason, when the database cannot be opened or its table read. Loads the library first
    when it is not yet loaded (see :func:`load_library`).
    """
    library = lib.library()
    connection = _text(connection_string, "connection_string")
    if connection is None:
        raise TypeError("connection_string must be str, not None")
    handle = lib.HANDLE()
    status = library.dll.ZTD_Open(connection, _text(user_id, "user_id"),
                                  _text(password, "password"), byref(handle))
    if status == lib.STATUS_OK and handle.value:
        return Store(handle.value, library, _describe(connection_string))
    code, reason = _last_failure(library.dll, handle.value)
    if handle.value:
        # A failed open still hands out a store, to release; a close that fails again
        # keeps it valid, so try once more before giving up on it.
        if library.dll.ZTD_Close(handle.value) != lib.STATUS_OK:
            library.dll.ZTD_Close(handle.value)
    if status == lib.STATUS_INVALID_PARAMETERS:
        raise InvalidParameterError("open: refused connection string", status)
    raise DatabaseFailure("open " + _describe(connection_string), code,
                          reason or library.error_string(status), status)


def _describe(connection_string: str) -> str:
    """The connection string for messages, unless it may hold a password."""
    lowered = connection_string.lower()
    if "password" in lowered or "pwd" in lowered:
        return "(a connection string with a password)"
    return repr(connection_string)
