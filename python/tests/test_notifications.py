"""Every notification kind through the Python layer, payloads byte-exact,
and the failures it reports as exceptions."""

from __future__ import annotations

import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

import tamvex
from conftest import DEADLINE_S, free_port, listen, pattern, wait_for


def joined_pair(window: tamvex.Window, name: str = "alpha"):
    listener = listen(window)
    client = window.connect(f"localhost.{listener.port}", name=name)
    joined = wait_for(window, tamvex.ClientJoined)
    return listener, client, joined


def test_framed_join_data_both_ways_and_link_lost(window: tamvex.Window) -> None:
    listener, client, joined = joined_pair(window)
    assert joined.owner == listener.number
    assert joined.name == "alpha"
    assert joined.channel not in (listener.number, client.number)

    client.send(b"ping from the client")
    note = wait_for(window, tamvex.Data)
    assert (note.channel, note.owner, note.data) == (joined.channel, listener.number, b"ping from the client")
    window.channel(note).send(b"answer")
    answer = wait_for(window, tamvex.Data)
    assert (answer.channel, answer.owner, answer.data) == (client.number, 0, b"answer")

    # The accepted side closes: the client hears the accepted channel's name.
    accepted = window.channel(joined)
    accepted.close()
    lost = wait_for(window, tamvex.LinkLost)
    assert (lost.channel, lost.owner, lost.peer) == (client.number, 0, f"{listener.label}_1")
    assert client.closed and accepted.closed
    with pytest.raises(tamvex.ChannelClosed, match="link was lost"):
        client.send(b"too late")
    with pytest.raises(tamvex.ChannelClosed, match="closed by this host"):
        accepted.send(b"too late")


def test_client_close_is_heard_by_the_server(window: tamvex.Window) -> None:
    listener, client, joined = joined_pair(window, name="leaving")
    client.close()
    lost = wait_for(window, tamvex.LinkLost)
    assert (lost.channel, lost.owner, lost.peer) == (joined.channel, listener.number, "leaving")
    with pytest.raises(tamvex.ChannelClosed):
        window.channel(lost).send(b"x")


@pytest.mark.parametrize("size", [0, 1, 255, 256, 1500, 4096, 31999])
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_framed_payloads_are_exact(window: tamvex.Window, size: int, kind: type) -> None:
    listener, client, joined = joined_pair(window)
    payload = pattern(size, size)
    client.send(kind(payload))
    got = wait_for(window, tamvex.Data)
    assert type(got.data) is bytes
    assert got.data == payload
    window.channel(got).send(kind(payload[::-1]))
    back = wait_for(window, tamvex.Data)
    assert back.channel == client.number and back.data == payload[::-1]


def test_raw_accepted_comes_before_raw_data(window: tamvex.Window) -> None:
    listener = listen(window, raw=True)
    client = window.connect(f"127.0.0.1.{listener.port}", raw=True)
    payload = bytes(range(256)) * 4
    client.send(payload)
    seen: list = []
    accepted = wait_for(window, tamvex.RawAccepted, seen=seen)
    assert seen == []
    assert (accepted.owner, accepted.address) == (listener.number, "127.0.0.1")
    # Raw bytes come in order but in pieces of at most 1500.
    received = b""
    while len(received) < len(payload):
        piece = wait_for(window, tamvex.Data)
        assert piece.channel == accepted.channel and len(piece.data) <= 1500
        received += piece.data
    assert received == payload
    assert window.channel(accepted).raw


@pytest.mark.parametrize("raw", [False, True])
def test_asynchronous_connect_done(window: tamvex.Window, raw: bool) -> None:
    listener = listen(window, raw=raw)
    server = f"localhost.{listener.port}"
    client = window.connect(server, name="later", raw=raw, asynchronous=True)
    done = wait_for(window, tamvex.ConnectDone)
    assert (done.channel, done.owner) == (client.number, 0)
    assert done.server == ("127.0.0.1" if raw else server)
    client.send(b"after the connect")
    got = wait_for(window, tamvex.Data)
    assert got.owner == listener.number and got.data == b"after the connect"


def test_asynchronous_connect_failed(window: tamvex.Window) -> None:
    port = free_port()  # nothing listens there
    client = window.connect_ip("127.0.0.1", port, name="nobody", asynchronous=True)
    failed = wait_for(window, tamvex.ConnectFailed)
    assert (failed.channel, failed.owner) == (client.number, 0)
    assert client.closed
    with pytest.raises(tamvex.ChannelClosed, match="connect failed"):
        client.send(b"x")


def test_synchronous_connect_failure_says_what_was_tried(window: tamvex.Window) -> None:
    port = free_port()
    with pytest.raises(tamvex.ConnectError, match=f"cannot connect to 127.0.0.1 port {port}:.*refused"):
        window.connect_ip("127.0.0.1", port, name="nobody")


def test_refusals_that_come_at_once(window: tamvex.Window) -> None:
    listener, client, _ = joined_pair(window)
    with pytest.raises(tamvex.PacketTooLong, match="at most 31999 bytes"):
        client.send(bytes(32000))
    assert isinstance(tamvex.PacketTooLong("x"), ValueError)
    taken = listener.label
    with pytest.raises(tamvex.ListenError, match=f"port {listener.port}"):
        window.listen(taken)
    with pytest.raises(TypeError, match="listener"):
        window.channel(listener.number)
    with pytest.raises(ValueError, match="NUL"):
        window.connect("localhost.1\0", name="x")


def test_get_times_out_with_none_and_a_closed_window_raises(driver: tamvex.Driver) -> None:
    window = driver.window()
    assert window.get(timeout=0) is None
    assert window.get(timeout=0.05) is None
    assert window.fileno() >= 0
    window.close()
    with pytest.raises(tamvex.WindowClosed):
        window.get(timeout=1)
    assert list(window) == []
    with pytest.raises(tamvex.WindowClosed):
        window.fileno()


def test_one_driver_per_process(driver: tamvex.Driver) -> None:
    with pytest.raises(tamvex.DriverError, match="already running"):
        tamvex.Driver()
    assert isinstance(tamvex.DriverError("x"), tamvex.TamvexError)


def test_ending_the_driver_closes_windows_and_channels() -> None:
    from conftest import icmp_socket_possible

    if not icmp_socket_possible():
        pytest.skip("the driver needs an ICMP socket: run as root, or allow ping sockets")
    with tamvex.Driver() as driver:
        window = driver.window()
        listener, client, _ = joined_pair(window)
    assert driver.closed and window.closed and client.closed and listener.closed
    with pytest.raises(tamvex.ChannelClosed, match="driver ended"):
        client.send(b"x")
    with pytest.raises(tamvex.DriverError, match="ended"):
        driver.window()
    # A new driver starts after the old one ended.
    with tamvex.Driver() as again:
        assert not again.closed


def test_ctrl_c_interrupts_a_wait_without_limit() -> None:
    from conftest import icmp_socket_possible

    if not icmp_socket_possible():
        pytest.skip("the driver needs an ICMP socket: run as root, or allow ping sockets")
    code = (
        "import tamvex\n"
        "with tamvex.Driver() as driver, driver.window() as window:\n"
        "    try:\n"
        "        print('waiting', flush=True)\n"
        "        window.get()\n"
        "    except KeyboardInterrupt:\n"
        "        print('interrupted', flush=True)\n"
    )
    process = subprocess.Popen(
        [sys.executable, "-X", "dev", "-W", "error", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    )
    try:
        assert process.stdout is not None
        assert process.stdout.readline() == b"waiting\n"
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=DEADLINE_S)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    assert (process.returncode, out) == (0, b"interrupted\n"), err


def test_a_close_wakes_a_thread_waiting_without_limit(driver: tamvex.Driver) -> None:
    window = driver.window()
    outcome: list = []
    started = threading.Event()
    native: list = []

    def wait() -> None:
        native.append(threading.get_native_id())
        started.set()
        try:
            outcome.append(window.get())
        except tamvex.WindowClosed as error:
            outcome.append(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    assert started.wait(DEADLINE_S)
    # Close only once the thread sleeps (in its poll): a close before would
    # be seen at once and show nothing.
    stat = pathlib.Path(f"/proc/self/task/{native[0]}/stat")
    deadline = time.monotonic() + DEADLINE_S
    while stat.read_text().rsplit(")", 1)[1].split()[0] != "S":
        assert time.monotonic() < deadline, "the thread never went to sleep"
        os.sched_yield()
    window.close()
    waiter.join(DEADLINE_S)
    assert not waiter.is_alive(), "the waiting thread was not woken by the close"
    assert len(outcome) == 1 and isinstance(outcome[0], tamvex.WindowClosed)


def test_the_window_in_a_selector_beside_other_descriptors(window: tamvex.Window) -> None:
    """fileno() is readable exactly while notifications wait."""
    import selectors
    import socket

    listener, client, _ = joined_pair(window)
    other_r, other_w = socket.socketpair()
    with selectors.DefaultSelector() as selector, other_r, other_w:
        selector.register(window, selectors.EVENT_READ, "window")
        selector.register(other_r, selectors.EVENT_READ, "other")
        assert selector.select(timeout=0) == []
        other_w.send(b"!")
        assert [key.data for key, _ in selector.select(timeout=DEADLINE_S)] == ["other"]
        assert other_r.recv(1) == b"!"
        client.send(b"through the loop")
        ready = [key.data for key, _ in selector.select(timeout=DEADLINE_S)]
        assert ready == ["window"]
        taken = []
        while (note := window.get(timeout=0)) is not None:
            taken.append(note)
        assert [n.data for n in taken if isinstance(n, tamvex.Data)] == [b"through the loop"]
        assert selector.select(timeout=0) == []


def test_closing_a_window_closes_its_channels(driver: tamvex.Driver) -> None:
    observer = driver.window()
    listener = listen(observer)
    window = driver.window()
    client = window.connect(f"localhost.{listener.port}", name="going")
    joined = wait_for(observer, tamvex.ClientJoined)
    window.close()
    assert client.closed
    lost = wait_for(observer, tamvex.LinkLost)
    assert (lost.channel, lost.peer) == (joined.channel, "going")
    observer.close()
    assert listener.closed
