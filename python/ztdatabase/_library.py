"""Finding and loading the C library, its function declarations, and its reports."""

import ctypes
import ctypes.util
import logging
import os
import sys
import threading
from ctypes import POINTER, c_char_p, c_int32, c_uint32, c_void_p
from typing import Any, Callable, List, Optional, Tuple, Union

from ._errors import LibraryNotFoundError, ZtdError

__all__ = ["Library", "load_library", "library", "library_path", "LOGGER_NAME"]

# Status codes and failure modes of include/ztdatabase.h.
STATUS_OK = 0
STATUS_ERROR = -1
STATUS_NOT_SUPPORTED = -111
STATUS_INVALID_PARAMETERS = -112
STATUS_SAME_FINGER_EXISTS = -501
STATUS_DATABASE_FAILURE = -601
FAILURE_EXCEPTION = 0
FAILURE_STATUS = 1

# Output buffers the header asks the caller for.
USER_ID_BUFFER_SIZE = 51
MEMO_BUFFER_SIZE = 101
TEMPLATE_BUFFER_SIZE = 1024
STATUS_MESSAGE_BUFFER_SIZE = 26
FAILURE_TEXT_SIZE = 4096

LOGGER_NAME = "ztdatabase"
ENVIRONMENT_VARIABLE = "ZTDATABASE_LIBRARY"

_WINDOWS = sys.platform == "win32"
# Texts cross in the system's code page: UTF-8 on Linux, the ANSI code page on Windows.
ENCODING = "mbcs" if _WINDOWS else "utf-8"
_SYSTEM_NAMES = ("ZTDatabase.dll",) if _WINDOWS else ("libztdatabase.so.0",)
_BESIDE_NAMES = ("ZTDatabase.dll",) if _WINDOWS else ("libztdatabase.so.0", "libztdatabase.so")

if _WINDOWS:  # ZTD_CALL is __stdcall there
    _FUNCTYPE: Callable[..., Any] = ctypes.WINFUNCTYPE  # type: ignore[attr-defined]
    _LOADER: Callable[[str], ctypes.CDLL] = ctypes.WinDLL  # type: ignore[attr-defined]
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
    _LOADER = ctypes.CDLL

HANDLE = c_void_p
MESSAGE_HANDLER = _FUNCTYPE(None, c_void_p, c_char_p)

_logger = logging.getLogger(LOGGER_NAME)


def _on_report(_context: Optional[int], text: Optional[bytes]) -> None:
    """Receives each report of the library and logs it; nothing may escape into C."""
    try:
        report = text.decode(ENCODING, "replace").replace("\r\n", "\n") if text else ""
        _logger.warning("%s", report)
    except BaseException:  # noqa: B036 - an exception here would be lost in C anyway
        pass


# Kept for the life of the process: the library calls it long after it was installed.
_REPORT_CALLBACK = MESSAGE_HANDLER(_on_report)


def declare(dll: ctypes.CDLL, path: str) -> None:
    """Gives each function of the library that the package calls its argument and result
    types, so that ctypes converts and checks values instead of guessing (a 64-bit handle
    passed as an int would be cut to 32 bits). The library's own ctypes tests declare with it
    too. Raises ZtdError when `dll` lacks one of them."""
    text = c_char_p
    data = c_char_p  # templates: bytes in, or a string buffer out
    i32p = POINTER(c_int32)
    u32p = POINTER(c_uint32)
    declarations: List[Tuple[str, Any, Tuple[Any, ...]]] = [
        ("ZTD_SetFailureMode", c_int32, (c_int32,)),
        ("ZTD_GetErrorString", c_int32, (c_int32, text)),
        ("ZTD_SetMessageHandler", None, (MESSAGE_HANDLER, c_void_p)),
        ("ZTD_Open", c_int32, (text, text, text, POINTER(HANDLE))),
        ("ZTD_Close", c_int32, (HANDLE,)),
        ("ZTD_GetLastFailure", c_int32, (HANDLE, i32p, text, c_int32)),
        ("ZTD_AddData", c_int32,
         (HANDLE, text, c_int32, data, c_uint32, data, c_uint32, text)),
        ("ZTD_UpdateDataByUserInfo", c_int32,
         (HANDLE, text, c_int32, data, c_uint32, data, c_uint32, text)),
        ("ZTD_UpdateDataBySerial", c_int32,
         (HANDLE, c_int32, data, c_uint32, data, c_uint32, text)),
        ("ZTD_RemoveDataByUserID", c_int32, (HANDLE, text)),
        ("ZTD_RemoveDataByUserInfo", c_int32, (HANDLE, text, c_int32)),
        ("ZTD_RemoveDataBySerial", c_int32, (HANDLE, c_int32)),
        ("ZTD_RemoveAllData", c_int32, (HANDLE,)),
        ("ZTD_Refresh", c_int32, (HANDLE, i32p)),
        ("ZTD_BeginTransaction", c_int32, (HANDLE,)),
        ("ZTD_CommitTransaction", c_int32, (HANDLE,)),
        ("ZTD_RollbackTransaction", c_int32, (HANDLE,)),
        ("ZTD_GetDataNumber", c_int32, (HANDLE, i32p)),
        ("ZTD_GetDataByIndex", c_int32,
         (HANDLE, c_int32, i32p, text, i32p, data, u32p, data, u32p, text)),
        ("ZTD_GetDataByUserInfo", c_int32,
         (HANDLE, text, c_int32, data, u32p, data, u32p, text)),
        ("ZTD_GetDataBySerial", c_int32,
         (HANDLE, c_int32, text, i32p, data, u32p, data, u32p, text)),
        ("ZTD_GetTemplateNumber", c_int32, (HANDLE, i32p)),
        ("ZTD_GetTemplateListWithSerial", c_int32,
         (HANDLE, POINTER(c_void_p), u32p, i32p)),
    ]
    for name, restype, argtypes in declarations:
        try:
            function = getattr(dll, name)
        except AttributeError as error:
            raise ZtdError(f"{path} is not the ZTDatabase library: it has no {name}") \
                from error
        function.restype = restype
        function.argtypes = list(argtypes)


class Library:
    """The loaded C library in status mode, with every function the package calls declared."""

    def __init__(self, dll: ctypes.CDLL, path: str) -> None:
        self.dll = dll
        self.path = path
        declare(dll, path)

        # Before any open: a database failure then returns a status and no C++ exception
        # ever reaches the interpreter's frames.
        status = dll.ZTD_SetFailureMode(FAILURE_STATUS)
        if status != STATUS_OK:
            raise ZtdError(f"{path} refused status mode ({status})", status)
        dll.ZTD_SetMessageHandler(_REPORT_CALLBACK, None)

    def error_string(self, status: int) -> str:
        """The library's own text for a status ("Undefined status" for an unknown one)."""
        buffer = ctypes.create_string_buffer(STATUS_MESSAGE_BUFFER_SIZE)
        self.dll.ZTD_GetErrorString(status, buffer)
        return buffer.value.decode(ENCODING, "replace")


_lock = threading.Lock()
_loaded: Optional[Library] = None


def _try(place: str, tried: List[Tuple[str, str]]) -> Optional[ctypes.CDLL]:
    try:
        return _LOADER(place)
    except OSError as error:
        tried.append((place, str(error) or type(error).__name__))
        return None


def _candidates(path: Optional[str]) -> Tuple[List[str], bool]:
    """The places to try in order, and whether they were named explicitly."""
    if path is None:
        path = os.environ.get(ENVIRONMENT_VARIABLE) or None
    if path is not None:
        return [os.fspath(path)], True
    places: List[str] = []
    found = ctypes.util.find_library("ztdatabase")
    if found:
        places.append(found)
    places.extend(name for name in _SYSTEM_NAMES if name not in places)
    here = os.path.dirname(os.path.abspath(__file__))
    places.extend(os.path.join(here, name) for name in _BESIDE_NAMES)
    return places, False


def load_library(path: Optional[Union[str, "os.PathLike[str]"]] = None) -> Library:
    """Loads the ZTDatabase library once for the process, sets status mode and sends its
    reports to the ``ztdatabase`` logger; returns the loaded library.

    Looked for in this order: ``path``, else the ``ZTDATABASE_LIBRARY`` environment
    variable (either one alone when given: a named library that does not load is an
    error, not a reason to load another); else the system's (``ctypes.util.find_library``,
    then ``libztdatabase.so.0`` through the dynamic loader's search); else
    ``libztdatabase.so.0`` or ``libztdatabase.so`` in this package's folder.
    Later calls return the library already loaded; naming another file then raises
    ZtdError. Raises LibraryNotFoundError, listing what was tried, when nothing loads.
    """
    global _loaded
    with _lock:
        if _loaded is not None:
            if path is not None and os.path.realpath(os.fspath(path)) != \
                    os.path.realpath(_loaded.path):
                raise ZtdError(f"the ZTDatabase library is already loaded from "
                               f"{_loaded.path}; cannot load {os.fspath(path)} too")
            return _loaded
        places, explicit = _candidates(None if path is None else os.fspath(path))
        tried: List[Tuple[str, str]] = []
        for place in places:
            if not explicit and os.path.isabs(place) and not os.path.exists(place):
                tried.append((place, "no such file"))
                continue
            dll = _try(place, tried)
            if dll is not None:
                _loaded = Library(dll, _loaded_path(dll, place))
                return _loaded
        raise LibraryNotFoundError(tried)


def _loaded_path(dll: ctypes.CDLL, place: str) -> str:
    """The file the loader took for `place`, when it can tell."""
    if not _WINDOWS:
        try:
            libc = ctypes.CDLL(None)
            info = _DlInfo()
            dladdr = libc.dladdr
            dladdr.argtypes = [c_void_p, POINTER(_DlInfo)]
            dladdr.restype = ctypes.c_int
            address = ctypes.cast(dll.ZTD_SetFailureMode, c_void_p)
            if dladdr(address, ctypes.byref(info)) and info.dli_fname:
                return os.path.abspath(info.dli_fname.decode(sys.getfilesystemencoding()))
        except (OSError, AttributeError):
            pass
    return place


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", c_char_p), ("dli_fbase", c_void_p),
                ("dli_sname", c_char_p), ("dli_saddr", c_void_p)]


def library() -> Library:
    """The loaded library, loading it as load_library() does when it is not yet."""
    return _loaded if _loaded is not None else load_library()


def library_path() -> Optional[str]:
    """The file of the loaded library, or None while none is loaded."""
    return None if _loaded is None else _loaded.path
