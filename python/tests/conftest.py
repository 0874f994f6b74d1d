"""Fixtures of the package's tests: a running driver, a window, listeners on
free ports, and waits on the notification expected (never a sleep)."""

from __future__ import annotations

import os
import socket
import time
from typing import Callable, Iterator, List, Optional, Type, TypeVar

import pytest

import tamvex

DEADLINE_S = 20.0

N = TypeVar("N", bound=tamvex.Notification)


def icmp_socket_possible() -> bool:
    for kind in (socket.SOCK_RAW, socket.SOCK_DGRAM):
        try:
            socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP).close()
            return True
        except OSError:
            continue
    return False


def program(variable: str) -> str:
    """A program of the build the tests were given, or a skip."""
    path = os.environ.get(variable, "")
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{variable} does not name a program of the build (set by CTest)")
    return path


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def listen(window: tamvex.BaseWindow, raw: bool = False, prefix: str = "srv") -> tamvex.Listener:
    """A listener on a port that was free a moment ago; another process may
    take it in between, so a few are tried."""
    for _ in range(20):
        try:
            return window.listen(f"{prefix}.{free_port()}", raw=raw)
        except tamvex.ListenError:
            continue
    raise AssertionError("no free port found in 20 tries")


def wait_for(
    window: tamvex.Window,
    kind: Type[N],
    where: Callable[[N], bool] = lambda note: True,
    seen: Optional[List[tamvex.Notification]] = None,
    deadline_s: float = DEADLINE_S,
) -> N:
    """The first notification of that kind that matches; the others taken
    meanwhile go to seen."""
    end = time.monotonic() + deadline_s
    while True:
        left = end - time.monotonic()
        note = window.get(timeout=max(0.0, left)) if left > 0 else None
        if note is None:
            raise AssertionError(f"no {kind.__name__} within {deadline_s} s; other notifications: {seen}")
        if isinstance(note, kind) and where(note):
            return note
        if seen is not None:
            seen.append(note)


@pytest.fixture
def driver() -> Iterator[tamvex.Driver]:
    if not icmp_socket_possible():
        pytest.skip("the driver needs an ICMP socket: run as root, or allow ping sockets")
    with tamvex.Driver(idle_ms=2000) as started:
        yield started


@pytest.fixture
def window(driver: tamvex.Driver) -> Iterator[tamvex.Window]:
    with driver.window() as made:
        yield made


def pattern(packet: int, size: int) -> bytes:
    """The bytes of packet number `packet`; tests/python/c_peer.c makes the same."""
    return bytes((packet * 131 + j * 7 + (j >> 8)) & 0xFF for j in range(size))
