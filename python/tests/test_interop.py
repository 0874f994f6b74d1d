"""The Python layer against C hosts of the same build: a Python client against
`tvcat listen --echo`, and a C host (tests/python/c_peer.c) against a Python
server; payloads byte-exact both ways."""

from __future__ import annotations

import os
import pathlib
import re
import selectors
import signal
import subprocess
import time
from typing import IO, List

import tamvex
from conftest import DEADLINE_S, free_port, listen, pattern, program, wait_for

# Mirrored in tests/python/c_peer.c.
SIZES = [0, 1, 2, 255, 256, 1000, 1500, 4096, 31999]
INVERT = bytes(255 - b for b in range(256))

DATA_LINE = re.compile(r"\bDATA\b.*?\b(\d+) bytes?(?:\s+((?:[0-9a-f]{2} )*[0-9a-f]{2}))?\s*$")


def wait_for_line(stream: IO[bytes], needle: bytes, deadline_s: float = DEADLINE_S) -> List[bytes]:
    """The lines read from a pipe up to and including the first holding
    needle; fails at the deadline or at the end of the stream."""
    lines: List[bytes] = []
    pending = b""
    end = time.monotonic() + deadline_s
    with selectors.DefaultSelector() as selector:
        selector.register(stream, selectors.EVENT_READ)
        while True:
            left = end - time.monotonic()
            assert left > 0 and selector.select(left), f"no line with {needle!r} within {deadline_s} s: {lines}"
            chunk = os.read(stream.fileno(), 4096)
            assert chunk, f"the stream ended before a line with {needle!r}: {lines + [pending]}"
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                lines.append(line)
                if needle in line:
                    return lines


def start_tvcat_listener(tvcat: str, out: IO[bytes]) -> "tuple[subprocess.Popen[bytes], int]":
    # Its standard output goes to a file: a pipe nobody reads while the
    # test runs would fill and hold tvcat up.
    for _ in range(10):
        out.seek(0)
        out.truncate()
        port = free_port()
        process = subprocess.Popen(
            [tvcat, "listen", f"srv.{port}", "--echo", "--hex"],
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.PIPE,
        )
        assert process.stderr is not None
        try:
            wait_for_line(process.stderr, b"listening")
            return process, port
        except AssertionError:
            process.kill()
            process.communicate(timeout=DEADLINE_S)
    raise AssertionError("tvcat listen found no free port in 10 tries")


def test_python_client_against_tvcat_listen(window: tamvex.Window, tmp_path: pathlib.Path) -> None:
    tvcat = program("TAMVEX_TVCAT")
    output = open(tmp_path / "tvcat.out", "w+b")
    process, port = start_tvcat_listener(tvcat, output)
    try:
        sent = [pattern(i, size) for i, size in enumerate(SIZES)]
        with window.connect(f"localhost.{port}", name="pyclient") as client:
            for payload in sent:
                client.send(payload)
            echoes = [wait_for(window, tamvex.Data) for _ in sent]
            assert [e.data for e in echoes] == sent
            assert {e.channel for e in echoes} == {client.number}
        process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=DEADLINE_S)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate(timeout=DEADLINE_S)
        output.seek(0)
        out = output.read()
        output.close()
    assert process.returncode == 0, err.decode(errors="replace")
    lines = out.decode().splitlines()
    assert any('CLIENT_JOINED' in line and 'pyclient' in line for line in lines), lines
    received = []
    for line in lines:
        match = DATA_LINE.search(line)
        if match:
            data = bytes.fromhex(match.group(2) or "")
            assert len(data) == int(match.group(1)), line
            received.append(data)
    assert received == sent


def test_c_host_against_python_server(window: tamvex.Window) -> None:
    peer = program("TAMVEX_C_PEER")
    listener = listen(window)
    process = subprocess.Popen(
        [peer, str(listener.port)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
        joined = wait_for(window, tamvex.ClientJoined)
        assert (joined.owner, joined.name) == (listener.number, "cpeer")
        channel = window.channel(joined)
        for i, size in enumerate(SIZES):
            note = wait_for(window, tamvex.Data)
            assert note.channel == joined.channel
            assert note.data == pattern(i, size), f"packet {i}"
            channel.send(note.data.translate(INVERT))
        out, err = process.communicate(timeout=DEADLINE_S)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate(timeout=DEADLINE_S)
    assert process.returncode == 0, err.decode(errors="replace")
    assert b"every byte as expected" in out
    lost = wait_for(window, tamvex.LinkLost)
    assert (lost.channel, lost.peer) == (joined.channel, "cpeer")
    assert channel.closed
