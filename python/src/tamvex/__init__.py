"""tamvex from Python: message-oriented TCP channels over libtamvex.so.0.

    import tamvex

    with tamvex.Driver(idle_ms=2000) as driver, driver.window() as window:
        listener = window.listen("demo.7000")
        client = window.connect("localhost.7000", name="alpha")
        client.send(b"hello")
        note = window.get(timeout=5)

The library is found by its soname, as the dynamic loader finds it, or at
the path in the environment variable TAMVEX_LIBRARY.
"""

from .channel import Channel, Listener
from .driver import Driver
from .errors import (
    ChannelClosed,
    ConnectError,
    DriverError,
    LibraryNotFound,
    ListenError,
    PacketTooLong,
    SendError,
    SendRefused,
    TamvexError,
    WindowClosed,
)
from .notifications import ClientJoined, ConnectDone, ConnectFailed, Data, LinkLost, Notification, RawAccepted
from .window import AsyncWindow, BaseWindow, Window
from ._library import MAX_PACKET

__version__ = "0.1.0"

__all__ = [
    "AsyncWindow",
    "BaseWindow",
    "Channel",
    "ChannelClosed",
    "ClientJoined",
    "ConnectDone",
    "ConnectError",
    "ConnectFailed",
    "Data",
    "Driver",
    "DriverError",
    "LibraryNotFound",
    "LinkLost",
    "Listener",
    "ListenError",
    "MAX_PACKET",
    "Notification",
    "PacketTooLong",
    "RawAccepted",
    "SendError",
    "SendRefused",
    "TamvexError",
    "Window",
    "WindowClosed",
]
