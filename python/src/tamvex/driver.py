"""The driver: the library's life in this process, DriverStart to DriverEnd."""

from __future__ import annotations

import os
import socket
import threading
from typing import TYPE_CHECKING, Optional, Set, TypeVar

from . import _library as lib
from .errors import DriverError
from .window import AsyncWindow, BaseWindow, Window

if TYPE_CHECKING:
    from types import TracebackType

_W = TypeVar("_W", bound=BaseWindow)

_lock = threading.Lock()
_running: Optional[Driver] = None


def _icmp_socket_possible() -> bool:
    for kind in (socket.SOCK_RAW, socket.SOCK_DGRAM):
        try:
            socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP).close()
            return True
        except OSError:
            continue
    return False


def _why_not_started() -> str:
    if not _icmp_socket_possible():
        return (
            "DriverStart failed: this process may not open an ICMP socket; run as root, grant the "
            "capability (setcap cap_net_raw+ep on the Python interpreter), or allow ping sockets "
            '(sysctl net.ipv4.ping_group_range="0 2147483647")'
        )
    path = lib.loaded_path()
    if path is not None:
        companion = os.path.join(os.path.dirname(path), "libtamvexd.so")
        if not os.path.exists(companion):
            return f"DriverStart failed: the companion library {companion} is missing (keep it beside {path})"
    return (
        "DriverStart failed although an ICMP socket can be opened and the companion library is in place "
        "(a thread of an earlier DriverEnd may still be running)"
    )


class Driver:
    """Starts the library; close() (or the end of the ``with`` block) ends it.

    One driver runs in a process at a time.  idle_ms is the idle interval:
    0, or 500 and less, selects 2000 ms.  Ending the driver closes its
    windows and every channel."""

    def __init__(self, idle_ms: int = 0) -> None:
        global _running
        if not isinstance(idle_ms, int) or not -(2**31) <= idle_ms < 2**31:
            raise ValueError(f"idle_ms must be a 32-bit integer of milliseconds, not {idle_ms!r}")
        self._lib = lib.library()
        self._windows: Set[BaseWindow] = set()
        self._closed = False
        with _lock:
            if _running is not None:
                raise DriverError(
                    "a tamvex.Driver is already running in this process (the library has one driver "
                    "per process); close it before starting another"
                )
            if self._lib.DriverStart(idle_ms) != 1:
                raise DriverError(_why_not_started())
            _running = self
        self.idle_ms = idle_ms if idle_ms > 500 else 2000

    @property
    def closed(self) -> bool:
        return self._closed

    def window(self) -> Window:
        """A new host window for threads and plain loops."""
        return self._add(Window(self._check()))

    def async_window(self) -> AsyncWindow:
        """A new host window for asyncio."""
        return self._add(AsyncWindow(self._check()))

    def close(self) -> None:
        """Closes every window and channel, then ends the library."""
        global _running
        if self._closed:
            return
        self._closed = True
        try:
            for window in list(self._windows):
                window._end_all("the driver ended")
                window.close()
        finally:
            self._lib.DriverEnd()
            with _lock:
                _running = None

    def _check(self) -> Driver:
        if self._closed:
            raise DriverError("the driver has ended")
        return self

    def _add(self, window: _W) -> _W:
        self._windows.add(window)
        return window

    def __enter__(self) -> Driver:
        return self

    def __exit__(
        self,
        kind: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        return f"<tamvex.Driver idle {self.idle_ms} ms{', ended' if self._closed else ''}>"
