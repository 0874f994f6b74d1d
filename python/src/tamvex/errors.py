"""The package's exceptions: one hierarchy under TamvexError."""

from __future__ import annotations


class TamvexError(Exception):
    """Every failure the package reports."""


class LibraryNotFound(TamvexError, OSError):
    """libtamvex.so.0 could not be loaded, or is not the tamvex library."""


class DriverError(TamvexError):
    """The driver did not start, is already running, or has ended."""


class WindowClosed(TamvexError):
    """The window was destroyed (by its close, or by the driver's end)."""


class ListenError(TamvexError):
    """A listening channel could not be registered."""


class ConnectError(TamvexError):
    """A connect call returned no channel."""


class SendError(TamvexError):
    """A packet was not queued."""


class PacketTooLong(SendError, ValueError):
    """A packet of more than 31999 bytes; nothing was sent."""


class SendRefused(SendError):
    """The library refused the packet: the queue stayed full (back-pressure)."""


class ChannelClosed(SendError):
    """The channel was closed by this host, or its link was lost."""
