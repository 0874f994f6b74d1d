"""Loading libtamvex.so.0 and declaring its thirteen functions for ctypes."""

from __future__ import annotations

import ctypes
import os
import threading
from typing import Any, Optional

from .errors import LibraryNotFound

SONAME = "libtamvex.so.0"
ENVIRONMENT = "TAMVEX_LIBRARY"

MSG_CLIENT_JOINED = 1125
MSG_DATA = 1126
MSG_LINK_LOST = 1127
MSG_CONNECT_DONE = 1130
MSG_CONNECT_FAILED = 1131
MSG_RAW_ACCEPTED = 1135

OPT_RAW = 1
OPT_ASYNC = 2

MAX_PACKET = 31999

# VekWindow and lParam are uintptr_t; size_t has the same width on Linux and,
# unlike c_void_p, gives 0 back as 0 rather than None.
_uintptr = ctypes.c_size_t


class VekMessage(ctypes.Structure):
    _fields_ = [("message", ctypes.c_uint32), ("wParam", ctypes.c_uint32), ("lParam", _uintptr)]


# name: (result, argument types), as api/tamvex.h declares them.
_PROTOTYPES = {
    "DriverStart": (ctypes.c_int32, [ctypes.c_int32]),
    "DriverEnd": (None, []),
    "IdleBuffer": (ctypes.c_uint32, [ctypes.c_int32]),
    "NB3K_EndTCP": (None, [ctypes.c_int32]),
    "VekFree": (None, [ctypes.c_uint32, ctypes.c_void_p]),
    "NB3K_ConnectToServer": (ctypes.c_uint8, [_uintptr, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32]),
    "NB3K_IpConnectToServer": (
        ctypes.c_uint8,
        [_uintptr, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32],
    ),
    "NB3K_RegisterAsServer": (ctypes.c_uint8, [_uintptr, ctypes.c_char_p, ctypes.c_int32]),
    "NB3K_SendPacket": (ctypes.c_int32, [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p]),
    "VekCreateWindow": (_uintptr, []),
    "VekDestroyWindow": (None, [_uintptr]),
    "VekGetMessage": (ctypes.c_int32, [_uintptr, ctypes.POINTER(VekMessage), ctypes.c_int32]),
    "VekWindowFd": (ctypes.c_int32, [_uintptr]),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None


def _open() -> ctypes.CDLL:
    explicit = os.environ.get(ENVIRONMENT)
    if explicit:
        name = explicit
        where = f"{ENVIRONMENT}={explicit}"
        advice = f"point {ENVIRONMENT} at an existing libtamvex.so.0, or unset it to search as the loader does"
    else:
        # By soname, as the dynamic loader searches: LD_LIBRARY_PATH, the
        # ld.so cache, the system's library directories.
        name = SONAME
        where = SONAME
        advice = (
            "install the libtamvex0 package, add the library's directory to LD_LIBRARY_PATH, "
            f"or set {ENVIRONMENT} to the library's path"
        )
    try:
        library = ctypes.CDLL(name)
    except OSError as error:
        raise LibraryNotFound(f"cannot load {where}: {error}; {advice}") from None
    for function, (result, arguments) in _PROTOTYPES.items():
        try:
            entry = getattr(library, function)
        except AttributeError:
            raise LibraryNotFound(f"{where} is not the tamvex library: it has no function {function}") from None
        entry.restype = result
        entry.argtypes = arguments
    return library


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use."""
    global _library
    if _library is None:
        with _lock:
            if _library is None:
                _library = _open()
    return _library


def unchecked(library: ctypes.CDLL, name: str, result: Any) -> Any:
    """A second entry point to a function, without argument types, for the
    per-packet path: ctypes converts declared arguments on every call, which
    costs more than the call.  Callers pass ctypes objects of the declared
    types, ints that fit a C int, or bytes for a const pointer."""
    entry = library._FuncPtr((name, library))  # type: ignore[attr-defined]
    entry.restype = result
    return entry


def loaded_path() -> Optional[str]:
    """Where the loaded libtamvex lies, as the process's memory map says."""
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            for line in maps:
                path = line.rstrip("\n").split(None, 5)[-1] if line.count(" ") >= 5 else ""
                if os.path.basename(path).startswith("libtamvex.so"):
                    return path
    except OSError:
        pass
    return None
