"""Channel handles: a connection (Channel) and a listening channel (Listener).

A handle is closed explicitly with close(), or by leaving its ``with``
block; closing its window or ending the driver closes it too.  Nothing is
closed by garbage collection: a channel number outlives the Python object
that held it until someone closes the channel.
"""

from __future__ import annotations

import ctypes
import time
from typing import TYPE_CHECKING, Any, Optional, Union

from . import _library as lib
from .errors import ChannelClosed, PacketTooLong, SendRefused

if TYPE_CHECKING:
    from types import TracebackType

    from .window import BaseWindow

Bytes = Union[bytes, bytearray, memoryview]

# A refusal that took this long was back-pressure (five waits of up to 2 s);
# one that came at once found no open connection.
_HELD_BACK_S = 5.0
_EMPTY_QUEUE_ROOM = 600000


class _Handle:
    kind = "channel"

    def __init__(self, window: BaseWindow, number: int, label: str, owner: int = 0, raw: bool = False) -> None:
        self._window = window
        self._lib = window._lib
        self.number = number
        self.label = label
        self.owner = owner
        self.raw = raw
        self._ended: Optional[str] = None
        self._number_arg = ctypes.c_int32(number)

    @property
    def closed(self) -> bool:
        """True once the channel was closed here, lost, or ended with the driver."""
        return self._ended is not None

    def close(self) -> None:
        """Closes the channel (NB3K_EndTCP); returns when its thread has ended.

        Queued packets are not sent.  Closing twice, or after the link was
        lost, does nothing."""
        if self._ended is not None:
            return
        self._ended = "it was closed by this host"
        self._window._forget(self)
        self._lib.NB3K_EndTCP(self.number)

    def _end(self, reason: str) -> None:
        if self._ended is None:
            self._ended = reason

    def __enter__(self: Any) -> Any:
        return self

    def __exit__(
        self,
        kind: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = f", closed: {self._ended}" if self._ended else ""
        return f"<tamvex.{type(self).__name__} {self.number} {self.label!r}{state}>"

    def _describe(self) -> str:
        return f"{self.kind} {self.number} ({self.label})" if self.label else f"{self.kind} {self.number}"


class Listener(_Handle):
    """A listening channel; its accepted channels report to its window.

    Closing it closes every channel it accepted first."""

    kind = "listener"

    def __init__(self, window: BaseWindow, number: int, label: str, port: int, raw: bool) -> None:
        super().__init__(window, number, label, 0, raw)
        self.port = port

    def close(self) -> None:
        if self._ended is None:
            for handle in self._window._accepted_by(self.number):
                handle._end(f"its listener {self.number} was closed")
                self._window._forget(handle)
        super().close()


class Channel(_Handle):
    """A connection: outgoing (owner 0) or accepted by a listener (owner)."""

    def __init__(self, window: BaseWindow, number: int, label: str, owner: int = 0, raw: bool = False) -> None:
        super().__init__(window, number, label, owner, raw)
        self._send_packet = lib.unchecked(self._lib, "NB3K_SendPacket", ctypes.c_int32)

    def room(self) -> int:
        """IdleBuffer: the bytes the channel may still queue before sending
        is held back (600000 when nothing is queued)."""
        return int(self._lib.IdleBuffer(self.number))

    def send(self, data: Bytes) -> None:
        """Queues one packet of at most 31999 bytes; the bytes are copied.

        Blocks while the channel's queue is full, up to about 10 s.  Raises
        PacketTooLong (nothing sent), SendRefused (the queue stayed full) or
        ChannelClosed (closed here, lost, or not open any more)."""
        if self._ended is not None:
            raise ChannelClosed(f"cannot send on {self._describe()}: {self._ended}")
        if type(data) is bytes:
            pointer: Any = data
            length = len(data)
        else:
            view = memoryview(data)
            if view.format != "B" or view.ndim != 1:
                view = view.cast("B")
            length = view.nbytes
            pointer = bytes(view) if view.readonly else (ctypes.c_char * length).from_buffer(view)
        if length > lib.MAX_PACKET:
            raise PacketTooLong(
                f"cannot send {length} bytes on {self._describe()}: a packet holds at most {lib.MAX_PACKET} bytes"
            )
        started = time.monotonic()
        if self._send_packet(self._number_arg, length, pointer) == 1:
            return
        held = time.monotonic() - started
        if self._ended is not None:
            raise ChannelClosed(f"the packet of {length} bytes on {self._describe()} was not sent: {self._ended}")
        # A queue that stayed full cannot be empty: 600000 means the
        # channel is gone (it ended during the wait).
        if held >= _HELD_BACK_S and self.room() < _EMPTY_QUEUE_ROOM:
            raise SendRefused(
                f"the packet of {length} bytes on {self._describe()} was refused after {held:.1f} s of "
                "back-pressure: the channel's queue stayed full (the peer reads too slowly, or not at all)"
            )
        raise ChannelClosed(
            f"the packet of {length} bytes on {self._describe()} was refused: the channel is not open any "
            "more (its link was lost, or another thread closed it; the window may still hold the notification)"
        )
