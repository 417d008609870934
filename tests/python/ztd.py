"""The ZTDatabase library as a Python host sees it: the raw C calls, through the ctypes
declarations of the Python package (python/ztdatabase) and those of the BSTR twins, which
the package does not call. The failure mode and the message handler are the tests' own:
the package is not loaded here.
"""

import ctypes
import os
import re
import sys
from ctypes import (POINTER, byref, c_char_p, c_int32, c_uint, c_uint32,
                    c_void_p, create_string_buffer)
from typing import NamedTuple, Optional

REPO = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
HEADER = os.path.join(REPO, "include", "ztdatabase.h")

try:  # the installed package when there is one, else the source tree's
    from ztdatabase import _library as _package
except ImportError:
    sys.path.insert(0, os.path.join(REPO, "python"))
    from ztdatabase import _library as _package


def _header_constants(path):
    """The ZTD_STATUS_* and ZTD_FAILURE_* values, as the header defines them."""
    with open(path, encoding="utf-8") as header:
        text = header.read()
    found = re.findall(r"^#define (ZTD_(?:STATUS|FAILURE)_\w+) \(?(-?\d+)\)?\s*$", text,
                       re.MULTILINE)
    return {name: int(value) for name, value in found}


_CONSTANTS = _header_constants(HEADER)
STATUS_OK = _CONSTANTS["ZTD_STATUS_OK"]
STATUS_ERROR = _CONSTANTS["ZTD_STATUS_ERROR"]
STATUS_INVALID_PARAMETERS = _CONSTANTS["ZTD_STATUS_INVALID_PARAMETERS"]
STATUS_DATABASE_FAILURE = _CONSTANTS["ZTD_STATUS_DATABASE_FAILURE"]
FAILURE_EXCEPTION = _CONSTANTS["ZTD_FAILURE_EXCEPTION"]
FAILURE_STATUS = _CONSTANTS["ZTD_FAILURE_STATUS"]

# The output buffers that the header asks the caller for.
USER_ID_SIZE = _package.USER_ID_BUFFER_SIZE
MEMO_SIZE = _package.MEMO_BUFFER_SIZE
TEMPLATE_SIZE = _package.TEMPLATE_BUFFER_SIZE
STATUS_TEXT_SIZE = _package.STATUS_MESSAGE_BUFFER_SIZE

HANDLE = _package.HANDLE
BSTR = c_void_p
MessageHandler = _package.MESSAGE_HANDLER


class Record(NamedTuple):
    serial: int
    user_id: str
    finger_index: int
    template1: bytes
    template2: bytes
    memo: str


def _declare(lib, name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = list(argtypes)


class Library:
    """The loaded shared library, with the report texts its handler has received."""

    def __init__(self, path):
        self.path = path
        self.dll = ctypes.CDLL(path)
        d = self.dll
        data = c_char_p  # templates: bytes in, or a string buffer out
        i32p = POINTER(c_int32)
        _package.declare(d, path)
        _declare(d, "ZTD_GetLastFailure_B", c_int32, HANDLE, i32p, POINTER(BSTR))
        _declare(d, "ZTD_AddData_B", c_int32, HANDLE, BSTR, c_int32, data, c_uint32, data,
                 c_uint32, BSTR)
        _declare(d, "ZTD_UpdateDataByUserInfo_B", c_int32, HANDLE, BSTR, c_int32, data,
                 c_uint32, data, c_uint32, BSTR)
        _declare(d, "ZTD_UpdateDataBySerial_B", c_int32, HANDLE, c_int32, data, c_uint32,
                 data, c_uint32, BSTR)
        _declare(d, "ZTD_RemoveDataByUserID_B", c_int32, HANDLE, BSTR)
        _declare(d, "ZTD_RemoveDataByUserInfo_B", c_int32, HANDLE, BSTR, c_int32)
        _declare(d, "SysAllocStringLen", BSTR, c_void_p, c_uint)
        _declare(d, "SysFreeString", None, BSTR)
        _declare(d, "SysStringLen", c_uint, BSTR)
        self.reports = []
        self._handler = None  # the callback must outlive every call that may report

    def set_failure_mode(self, mode):
        return self.dll.ZTD_SetFailureMode(mode)

    def error_string(self, status):
        buffer = create_string_buffer(STATUS_TEXT_SIZE)
        result = self.dll.ZTD_GetErrorString(status, buffer)
        return result, buffer.value.decode("utf-8")

    def collect_reports(self):
        """Sends every report to self.reports instead of standard error."""
        def on_report(_context, text):
            self.reports.append(text.decode("utf-8", "replace") if text else "")
        self._handler = MessageHandler(on_report)
        self.dll.ZTD_SetMessageHandler(self._handler, None)

    def restore_default_reports(self):
        self.dll.ZTD_SetMessageHandler(MessageHandler(), None)
        self._handler = None

    def open(self, connection_string, user_id=None, password=None):
        """(status, Store or None): a failed open still hands out a store to close."""
        handle = HANDLE()
        status = self.dll.ZTD_Open(_narrow(connection_string), _narrow(user_id),
                                   _narrow(password), byref(handle))
        return status, (Store(self, handle) if handle.value else None)

    # BSTRs: UTF-16 with a length prefix, made and freed by the library's own functions.
    def bstr(self, text):
        if text is None:
            return None
        units = text.encode("utf-16-le")
        buffer = create_string_buffer(units, len(units))
        made = self.dll.SysAllocStringLen(buffer, len(units) // 2)
        assert made, "SysAllocStringLen failed"
        return made

    def bstr_text(self, value):
        if not value:
            return None
        length = self.dll.SysStringLen(value)
        return ctypes.string_at(value, length * 2).decode("utf-16-le")

    def free_bstr(self, value):
        self.dll.SysFreeString(value)


def _narrow(text):
    return None if text is None else text.encode("utf-8")


class Store:
    """One open store (or the closed one that a failed open hands out)."""

    def __init__(self, lib, handle):
        self.lib = lib
        self.dll = lib.dll
        self.handle = handle
        self.closed = False

    def close(self):
        status = self.dll.ZTD_Close(self.handle)
        if status == STATUS_OK:
            self.closed = True
        return status

    def add(self, user_id, finger, template1=None, template2=None, memo=None):
        return self.dll.ZTD_AddData(self.handle, _narrow(user_id), finger, template1,
                                    _size(template1), template2, _size(template2),
                                    _narrow(memo))

    def update_by_user_info(self, user_id, finger, template1=None, template2=None, memo=None):
        return self.dll.ZTD_UpdateDataByUserInfo(self.handle, _narrow(user_id), finger,
                                                 template1, _size(template1), template2,
                                                 _size(template2), _narrow(memo))

    def update_by_serial(self, serial, template1=None, template2=None, memo=None):
        return self.dll.ZTD_UpdateDataBySerial(self.handle, serial, template1,
                                               _size(template1), template2, _size(template2),
                                               _narrow(memo))

    def remove_by_user_id(self, user_id):
        return self.dll.ZTD_RemoveDataByUserID(self.handle, _narrow(user_id))

    def remove_by_user_info(self, user_id, finger):
        return self.dll.ZTD_RemoveDataByUserInfo(self.handle, _narrow(user_id), finger)

    def remove_by_serial(self, serial):
        return self.dll.ZTD_RemoveDataBySerial(self.handle, serial)

    def remove_all(self):
        return self.dll.ZTD_RemoveAllData(self.handle)

    # The BSTR twins; the BSTRs are the caller's and are freed after the call.
    def _with_bstrs(self, texts, call):
        made = [self.lib.bstr(text) for text in texts]
        try:
            return call(*made)
        finally:
            for value in made:
                if value:
                    self.lib.free_bstr(value)

    def add_b(self, user_id, finger, template1=None, template2=None, memo=None):
        return self._with_bstrs([user_id, memo], lambda user, note: self.dll.ZTD_AddData_B(
            self.handle, user, finger, template1, _size(template1), template2,
            _size(template2), note))

    def update_by_user_info_b(self, user_id, finger, template1=None, template2=None,
                              memo=None):
        return self._with_bstrs([user_id, memo], lambda user, note:
                                self.dll.ZTD_UpdateDataByUserInfo_B(
                                    self.handle, user, finger, template1, _size(template1),
                                    template2, _size(template2), note))

    def update_by_serial_b(self, serial, template1=None, template2=None, memo=None):
        return self._with_bstrs([memo], lambda note: self.dll.ZTD_UpdateDataBySerial_B(
            self.handle, serial, template1, _size(template1), template2, _size(template2),
            note))

    def remove_by_user_id_b(self, user_id):
        return self._with_bstrs([user_id], lambda user: self.dll.ZTD_RemoveDataByUserID_B(
            self.handle, user))

    def remove_by_user_info_b(self, user_id, finger):
        return self._with_bstrs([user_id], lambda user: self.dll.ZTD_RemoveDataByUserInfo_B(
            self.handle, user, finger))

    def count(self):
        number = c_int32(-1)
        status = self.dll.ZTD_GetDataNumber(self.handle, byref(number))
        assert status == STATUS_OK, status
        return number.value

    def records(self):
        """Every record of the list, read with ZTD_GetDataByIndex."""
        found = []
        for index in range(self.count()):
            serial, finger = c_int32(), c_int32()
            user = create_string_buffer(USER_ID_SIZE)
            memo = create_string_buffer(MEMO_SIZE)
            template1 = create_string_buffer(TEMPLATE_SIZE)
            template2 = create_string_buffer(TEMPLATE_SIZE)
            size1, size2 = c_uint32(), c_uint32()
            status = self.dll.ZTD_GetDataByIndex(self.handle, index, byref(serial), user,
                                                 byref(finger), template1, byref(size1),
                                                 template2, byref(size2), memo)
            assert status == STATUS_OK, (index, status)
            found.append(Record(serial.value, user.value.decode("utf-8"), finger.value,
                                template1.raw[:size1.value], template2.raw[:size2.value],
                                memo.value.decode("utf-8")))
        return found

    def serial_of(self, user_id, finger):
        for record in self.records():
            if (record.user_id, record.finger_index) == (user_id, finger):
                return record.serial
        raise LookupError(f"no record {user_id}/{finger}")

    def last_failure(self, text_size=4096):
        """(code, text) of the last failure; the text as bytes, cut to text_size."""
        code = c_int32(12345)
        buffer = create_string_buffer(max(text_size, 1))
        status = self.dll.ZTD_GetLastFailure(self.handle, byref(code), buffer, text_size)
        assert status == STATUS_OK, status
        return code.value, buffer.value

    def last_failure_into(self, buffer, text_size):
        """Calls ZTD_GetLastFailure on a buffer of the caller's, which may be larger than
        text_size (its guard bytes must stay)."""
        return self.dll.ZTD_GetLastFailure(self.handle, None, buffer, text_size)

    def last_failure_b(self):
        code = c_int32(12345)
        text = BSTR()
        status = self.dll.ZTD_GetLastFailure_B(self.handle, byref(code), byref(text))
        assert status == STATUS_OK, status
        assert text.value, "ZTD_GetLastFailure_B handed out no BSTR"
        try:
            return code.value, self.lib.bstr_text(text) or ""
        finally:
            self.lib.free_bstr(text)


def _size(template: Optional[bytes]):
    return 0 if template is None else len(template)
