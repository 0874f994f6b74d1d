"""Notifications as dataclasses, decoded from a VekMessage.

Every notification names its channel and owner (the listener of an accepted
channel, else 0).  Texts the library hands over (names, addresses) come
from the network: they are decoded as UTF-8 with undecodable bytes shown as
backslash escapes, so they are safe to print.  Data stays bytes.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, field

from . import _library as lib


@dataclass(frozen=True)
class Notification:
    """What every notification has; also what an unknown code decodes to."""

    channel: int
    owner: int
    # The raw message code and wParam, for hosts that need them.
    code: int = field(default=0, repr=False, compare=False)
    wparam: int = field(default=0, repr=False, compare=False)


@dataclass(frozen=True)
class ClientJoined(Notification):
    """A framed client finished its handshake; channel is the accepted one."""

    name: str = ""


@dataclass(frozen=True)
class Data(Notification):
    """A packet (framed) or some bytes (raw) arrived."""

    data: bytes = b""


@dataclass(frozen=True)
class LinkLost(Notification):
    """The link ended; the channel is gone.  peer: the peer's name or address."""

    peer: str = ""


@dataclass(frozen=True)
class ConnectDone(Notification):
    """An asynchronous connect's link is up.  server: the server text given."""

    server: str = ""


@dataclass(frozen=True)
class ConnectFailed(Notification):
    """An asynchronous connect failed; the channel is gone."""


@dataclass(frozen=True)
class RawAccepted(Notification):
    """A raw listener accepted a connection from address."""

    address: str = ""


def _text(buffer: int, length: int) -> str:
    if buffer == 0:
        return ""
    raw = ctypes.string_at(buffer, length)
    end = raw.find(b"\0")
    return (raw if end < 0 else raw[:end]).decode("utf-8", "backslashreplace")


# The kinds whose buffer is a NUL-terminated text of 20 bytes.
_TEXT_KINDS = {
    lib.MSG_CLIENT_JOINED: ClientJoined,
    lib.MSG_LINK_LOST: LinkLost,
    lib.MSG_CONNECT_DONE: ConnectDone,
    lib.MSG_RAW_ACCEPTED: RawAccepted,
}


def decode(message: lib.VekMessage) -> Notification:
    """The notification a message holds; the caller gives its buffer back."""
    code = message.message
    wparam = message.wParam
    channel = wparam & 0xFF
    owner = (wparam >> 8) & 0xFF
    length = wparam >> 16
    buffer = message.lParam
    if code == lib.MSG_DATA:
        data = ctypes.string_at(buffer, length) if buffer and length else b""
        return Data(channel, owner, code, wparam, data)
    kind = _TEXT_KINDS.get(code)
    if kind is not None:
        return kind(channel, owner, code, wparam, _text(buffer, length))
    if code == lib.MSG_CONNECT_FAILED:
        return ConnectFailed(channel, owner, code, wparam)
    return Notification(channel, owner, code, wparam)
