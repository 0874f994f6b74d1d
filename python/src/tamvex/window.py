"""Host windows: the queues notifications arrive in.

Window is for threads and plain loops (get with a time-out, iteration);
AsyncWindow is for asyncio (await get(), async for), driven by the
window's descriptor through loop.add_reader, so no thread is needed.
Every notification taken is decoded and its library buffer given back
(VekFree) before the call returns.
"""

from __future__ import annotations

import asyncio
import collections
import ctypes
import math
import os
import select
import socket
import threading
import time
from typing import TYPE_CHECKING, Any, AsyncIterator, Deque, Dict, Iterator, List, Optional, Tuple, Union

from . import _library as lib
from .channel import Channel, Listener, _Handle
from .errors import ConnectError, ListenError, TamvexError, WindowClosed
from .notifications import Notification, decode

if TYPE_CHECKING:
    from types import TracebackType

    from .driver import Driver

Text = Union[str, bytes]

_ENDS = {
    lib.MSG_LINK_LOST: "its link was lost",
    lib.MSG_CONNECT_FAILED: "its connect failed",
}

# An async reader that always finds a message ready gives the loop a turn
# after this many, so that other tasks are not starved.
_ASYNC_RUN = 64


def _encode(value: Text, what: str) -> bytes:
    raw = value.encode("utf-8") if isinstance(value, str) else bytes(value)
    if b"\0" in raw:
        raise ValueError(f"{what} {value!r} holds a NUL byte")
    return raw


def _listen_port(name: str) -> int:
    # As the library reads it: the number after the last '.', low 16 bits.
    dot = name.rfind(".")
    digits = name[dot + 1 :] if dot > 0 else ""
    port = int(digits) & 0xFFFF if digits.isdigit() else 0
    return port or 6666


def _server_parts(server: str) -> tuple[str, str]:
    head = server[:30]
    dot = head.rfind(".")
    return (head[:dot], head[dot + 1 :]) if dot > 0 else (head, "")


def _resolves(host: str) -> bool:
    try:
        socket.getaddrinfo(host, None, socket.AF_INET)
        return True
    except (OSError, UnicodeError):
        return False


class BaseWindow:
    """What both kinds of window share: opening channels, the descriptor."""

    def __init__(self, driver: Driver) -> None:
        self._driver = driver
        self._lib = driver._lib
        self._handle = int(self._lib.VekCreateWindow())
        if self._handle == 0:
            raise TamvexError("VekCreateWindow made no window (the process may be out of descriptors)")
        self._fd = -1
        self._closed = False
        self._channels: Dict[int, _Handle] = {}
        # One message record per window, with views of its wParam and
        # lParam to give back with; the lock keeps takers of several
        # threads apart.
        self._lock = threading.Lock()
        self._message = lib.VekMessage()
        self._message_ref = ctypes.byref(self._message)
        self._wparam = ctypes.c_uint32.from_buffer(self._message, lib.VekMessage.wParam.offset)
        self._lparam = ctypes.c_void_p.from_buffer(self._message, lib.VekMessage.lParam.offset)
        self._handle_arg = ctypes.c_size_t(self._handle)
        self._no_wait = ctypes.c_int32(0)
        self._get_message = lib.unchecked(self._lib, "VekGetMessage", ctypes.c_int32)
        self._free = lib.unchecked(self._lib, "VekFree", None)
        # Made for the first thread that waits in poll: close() writes to it,
        # since a descriptor closed under a poll does not end the poll.
        self._wake: Optional[Tuple[int, int]] = None

    # -- descriptor and life ------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._closed

    def fileno(self) -> int:
        """The window's descriptor: readable exactly while notifications
        wait.  It belongs to the window: never read or close it."""
        self._check_open()
        if self._fd < 0:
            self._fd = int(self._lib.VekWindowFd(self._handle))
            if self._fd < 0:
                raise WindowClosed(f"window {self._handle} has no descriptor: it no longer exists")
        return self._fd

    def close(self) -> None:
        """Closes the channels opened through this window, then destroys it
        (notifications still waiting are given back)."""
        if self._closed:
            return
        for handle in sorted(self._channels.values(), key=lambda h: isinstance(h, Listener)):
            handle.close()
        with self._lock:
            self._closed = True
            self._lib.VekDestroyWindow(self._handle)
            if self._wake is not None:
                os.write(self._wake[1], b"x")
        self._driver._windows.discard(self)

    def _wake_fd(self) -> int:
        with self._lock:
            if self._wake is None:
                self._wake = os.pipe()
            return self._wake[0]

    def __del__(self, _close: Any = os.close) -> None:
        wake = getattr(self, "_wake", None)
        if wake is not None:
            for fd in wake:
                _close(fd)

    def _check_open(self) -> None:
        if self._closed:
            raise WindowClosed(f"window {self._handle} is closed")

    def __repr__(self) -> str:
        state = "closed" if self._closed else f"{len(self._channels)} channels"
        return f"<tamvex.{type(self).__name__} {self._handle} {state}>"

    # -- channels -----------------------------------------------------------

    def listen(self, name: str, *, raw: bool = False) -> Listener:
        """Registers a listening channel on the port after the name's last
        '.' (srv.7000: port 7000); raw=True accepts raw channels."""
        self._check_open()
        text = _encode(name, "listener name")
        number = int(self._lib.NB3K_RegisterAsServer(self._handle, text, lib.OPT_RAW if raw else 0))
        port = _listen_port(text.decode("utf-8", "replace"))
        if number == 0:
            raise ListenError(
                f"cannot listen as {name!r} on port {port}: another socket holds the port, "
                "or all 254 channels are in use"
            )
        listener = Listener(self, number, str(name), port, raw)
        self._channels[number] = listener
        return listener

    def connect(self, server: str, *, name: Text = "", raw: bool = False, asynchronous: bool = False) -> Channel:
        """Opens a channel to "host.port" (localhost.7000).

        Synchronous by default: returns when the link is up (an ICMP echo
        check of up to 3 s, then up to 15 s for the link).  With
        asynchronous=True it returns at once and the outcome arrives as
        ConnectDone or ConnectFailed; send only after ConnectDone."""
        self._check_open()
        text = _encode(server, "server")
        options = (lib.OPT_RAW if raw else 0) | (lib.OPT_ASYNC if asynchronous else 0)
        number = int(self._lib.NB3K_ConnectToServer(self._handle, text, _encode(name, "channel name"), options))
        if number == 0:
            host, port = _server_parts(text.decode("utf-8", "replace"))
            raise ConnectError(self._connect_failure(repr(server), host, port, raw, asynchronous))
        return self._opened(number, str(name) or str(server), raw)

    def connect_ip(
        self,
        address: str,
        port: int,
        *,
        name: Text = "",
        peer: Optional[Text] = None,
        raw: bool = False,
        asynchronous: bool = False,
    ) -> Channel:
        """Opens a channel to a dotted IPv4 address and port; peer is the
        text kept as the channel's peer until the handshake replaces it."""
        self._check_open()
        try:
            socket.inet_aton(address)
        except (OSError, TypeError):
            raise ValueError(f"{address!r} is not a dotted IPv4 address") from None
        options = (lib.OPT_RAW if raw else 0) | (lib.OPT_ASYNC if asynchronous else 0)
        peer_text = _encode(peer if peer is not None else f"{address}.{port}", "peer text")
        number = int(
            self._lib.NB3K_IpConnectToServer(
                self._handle, peer_text, _encode(address, "address"), int(port), _encode(name, "channel name"), options
            )
        )
        if number == 0:
            raise ConnectError(self._connect_failure(f"{address} port {port}", address, str(port), raw, asynchronous))
        return self._opened(number, str(name) or f"{address}.{port}", raw)

    def channel(self, which: Union[int, Notification]) -> Channel:
        """The handle of a channel by number, or of the channel a
        notification is about: how a host answers an accepted channel."""
        self._check_open()
        number, owner = (which.channel, which.owner) if isinstance(which, Notification) else (int(which), 0)
        handle = self._channels.get(number)
        if isinstance(handle, Channel):
            return handle
        if handle is not None:
            raise TypeError(f"channel {number} is a listener, not a connection")
        listener = self._channels.get(owner)
        created = Channel(self, number, "", owner, listener.raw if listener else False)
        self._channels[number] = created
        return created

    def _opened(self, number: int, label: str, raw: bool) -> Channel:
        created = Channel(self, number, label, 0, raw)
        self._channels[number] = created
        return created

    def _connect_failure(self, what: str, host: str, port: str, raw: bool, asynchronous: bool) -> str:
        if not _resolves(host):
            return f"cannot connect to {what}: the host name {host!r} does not resolve to an IPv4 address"
        if asynchronous:
            return f"cannot connect to {what}: all 254 channels are in use"
        link = "the connection did not stand within 15 s" if raw else "the handshake did not finish within 15 s"
        hint = "" if raw else " (a server that is not a framed tamvex listener needs raw=True)"
        return (
            f"cannot connect to {what}: the host did not answer the ICMP echo within 3 s, the connection "
            f"to port {port or 6666} was refused or timed out, or {link}{hint}"
        )

    def _forget(self, handle: _Handle) -> None:
        if self._channels.get(handle.number) is handle:
            del self._channels[handle.number]

    def _accepted_by(self, listener: int) -> List[_Handle]:
        return [h for h in self._channels.values() if h.owner == listener and listener != 0]

    def _end_all(self, reason: str) -> None:
        for handle in self._channels.values():
            handle._end(reason)
        self._channels.clear()

    # -- taking notifications -----------------------------------------------

    def _take(self) -> Optional[Notification]:
        """One waiting notification, or None; never waits."""
        with self._lock:
            if self._closed:
                raise WindowClosed(f"window {self._handle} is closed")
            got = self._get_message(self._handle_arg, self._message_ref, self._no_wait)
            if got != 1:
                if got == 0:
                    return None
                raise WindowClosed(f"window {self._handle} no longer exists")
            message = self._message
            try:
                note = decode(message.message, message.wParam, message.lParam)
            finally:
                self._free(self._wparam, self._lparam)
        ended = _ENDS.get(note.code)
        if ended is not None:
            handle = self._channels.get(note.channel)
            if handle is not None and handle.owner == note.owner:
                peer = getattr(note, "peer", "")
                handle._end(f"{ended} (peer {peer!r})" if peer else ended)
                del self._channels[note.channel]
        return note

    def get_nowait(self) -> Optional[Notification]:
        """The oldest waiting notification, or None when none waits."""
        return self._take()


class Window(BaseWindow):
    """A window for threads and plain loops."""

    def get(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The oldest notification; waits up to timeout seconds (None: without
        limit) and returns None when none came.  Raises WindowClosed.

        The wait is a poll on the descriptor, so Ctrl-C interrupts it."""
        note = self._take()
        if note is not None or timeout == 0:
            return note
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        poller = select.poll()
        poller.register(self.fileno(), select.POLLIN)
        poller.register(self._wake_fd(), select.POLLIN)
        while True:
            if deadline is None:
                wait_ms = -1
            else:
                wait_ms = max(0, math.ceil((deadline - time.monotonic()) * 1000))
            poller.poll(wait_ms)
            note = self._take()
            if note is not None:
                return note
            if deadline is not None and time.monotonic() >= deadline:
                return None

    def __iter__(self) -> Iterator[Notification]:
        """Every notification as it comes; ends when the window is closed."""
        while True:
            try:
                note = self.get()
            except WindowClosed:
                return
            if note is not None:
                yield note

    def __enter__(self) -> Window:
        return self

    def __exit__(
        self,
        kind: Optional[type[BaseException]],
        value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()


class AsyncWindow(BaseWindow):
    """A window for asyncio: await get(), async for.

    Waits by loop.add_reader on the descriptor, registered only while a task
    waits; use it from one event loop."""

    def __init__(self, driver: Driver) -> None:
        super().__init__(driver)
        self._waiters: Deque[asyncio.Future[Optional[Notification]]] = collections.deque()
        self._early: Deque[Notification] = collections.deque()
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._reading = False
        self._run = 0

    async def get(self, timeout: Optional[float] = None) -> Optional[Notification]:
        """The oldest notification; waits up to timeout seconds (None: without
        limit) and returns None when none came.  Raises WindowClosed."""
        note = self._early.popleft() if self._early else self._take()
        if note is not None:
            self._run += 1
            if self._run >= _ASYNC_RUN:
                self._run = 0
                await asyncio.sleep(0)
            return note
        self._run = 0
        if timeout is not None and timeout <= 0:
            return None
        loop = asyncio.get_running_loop()
        waiter: asyncio.Future[Optional[Notification]] = loop.create_future()
        self._waiters.append(waiter)
        self._arm(loop)
        timer = None if timeout is None else loop.call_later(timeout, self._expire, waiter)
        try:
            return await waiter
        except asyncio.CancelledError:
            # A notification handed over just before the cancel is kept for
            # the next get, not lost.
            if waiter.done() and not waiter.cancelled() and waiter.exception() is None:
                result = waiter.result()
                if result is not None:
                    self._early.appendleft(result)
            raise
        finally:
            if timer is not None:
                timer.cancel()
            try:
                self._waiters.remove(waiter)
            except ValueError:
                pass
            if not self._waiters:
                self._disarm()

    def __aiter__(self) -> AsyncIterator[Notification]:
        return self

    async def __anext__(self) -> Notification:
        """Every notification as it comes; ends when the window is closed."""
        while True:
            try:
                note = await self.get()
            except WindowClosed:
                raise StopAsyncIteration from None
            if note is not None:
                return note

    def close(self) -> None:
        if self._closed:
            return
        # The descriptor goes with the window: out of the loop first.
        self._disarm()
        super().close()
        while self._waiters:
            waiter = self._waiters.popleft()
            if not waiter.done():
                waiter.set_exception(WindowClosed(f"window {self._handle} was closed"))

    async def __aenter__(self) -> AsyncWindow:
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        self.close()

    def __enter__(self) -> AsyncWindow:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    @staticmethod
    def _expire(waiter: asyncio.Future[Optional[Notification]]) -> None:
        if not waiter.done():
            waiter.set_result(None)

    def _arm(self, loop: asyncio.AbstractEventLoop) -> None:
        if self._reading:
            if loop is not self._loop:
                raise RuntimeError("an AsyncWindow is waited on from one event loop at a time")
            return
        loop.add_reader(self.fileno(), self._on_readable)
        self._loop = loop
        self._reading = True

    def _disarm(self) -> None:
        if self._reading and self._loop is not None:
            self._loop.remove_reader(self._fd)
        self._reading = False

    def _on_readable(self) -> None:
        while self._waiters:
            waiter = self._waiters[0]
            if waiter.done():
                self._waiters.popleft()
                continue
            try:
                note = self._take()
            except TamvexError as error:
                self._waiters.popleft()
                waiter.set_exception(error)
                continue
            if note is None:
                return
            self._waiters.popleft()
            waiter.set_result(note)
        self._disarm()
