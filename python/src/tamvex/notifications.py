"""Notifications as dataclasses, decoded from a VekMessage.

They are plain (not frozen) dataclasses: one is made per packet, and a
frozen one costs three times as much to make.

Every notification names its channel and owner (the listener of an accepted
channel, else 0).  Texts the library hands over (names, addresses) come
from the network: they are decoded as UTF-8 with undecodable bytes shown as
backslash escapes, so they are safe to print.  Data stays bytes.
"""

from __future__ import annotations

import ctypes
from dataclasses import dataclass, field

from . import _library as lib


@dataclass
class Notification:
    """What every notification has; also what an unknown code decodes to."""

    channel: int
    owner: int
    # The raw message code and wParam, for hosts that need them.
    code: int = field(default=0, repr=False, compare=False)
    wparam: int = field(default=0, repr=False, compare=False)


@dataclass
class ClientJoined(Notification):
    """A framed client finished its handshake; channel is the accepted one."""

    name: str = ""


@dataclass
class Data(Notification):
    """A packet (framed) or some bytes (raw) arrived."""

    data: bytes = b""


@dataclass
class LinkLost(Notification):
    """The link ended; the channel is gone.  peer: the peer's name or address."""

    peer: str = ""


@dataclass
class ConnectDone(Notification):
    """An asynchronous connect's link is up.  server: the server text given."""

    server: str = ""


@dataclass
class ConnectFailed(Notification):
    """An asynchronous connect failed; the channel is gone."""


@dataclass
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


# Array types by length, for copying a buffer with one step; bounded, since
# every type is an object of its own.
_ARRAYS: dict = {}
_ARRAYS_UP_TO = 4096


def _copy(buffer: int, length: int) -> bytes:
    if length > _ARRAYS_UP_TO:
        return ctypes.string_at(buffer, length)
    array = _ARRAYS.get(length)
    if array is None:
        array = _ARRAYS[length] = ctypes.c_char * length
    return array.from_address(buffer).raw  # type: ignore[no-any-return]


def decode(code: int, wparam: int, buffer: int) -> Notification:
    """The notification a message holds; the caller gives its buffer back."""
    channel = wparam & 0xFF
    owner = (wparam >> 8) & 0xFF
    if code == lib.MSG_DATA:
        length = wparam >> 16
        return Data(channel, owner, code, wparam, _copy(buffer, length) if buffer and length else b"")
    kind = _TEXT_KINDS.get(code)
    if kind is not None:
        return kind(channel, owner, code, wparam, _text(buffer, wparam >> 16))
    if code == lib.MSG_CONNECT_FAILED:
        return ConnectFailed(channel, owner, code, wparam)
    return Notification(channel, owner, code, wparam)
