"""asyncio: await window.get() and async for, driven by the window's
descriptor in the event loop, with no thread of the host's own."""

from __future__ import annotations

import asyncio
import threading

import pytest

import tamvex
from conftest import DEADLINE_S, listen, pattern

ROUND_TRIPS = 2000


def run(coroutine) -> None:
    asyncio.run(asyncio.wait_for(coroutine, DEADLINE_S * 3))


@pytest.mark.parametrize("raw", [False, True])
def test_round_trips_in_one_loop(driver: tamvex.Driver, raw: bool) -> None:
    async def main() -> None:
        async with driver.async_window() as window:
            listener = listen(window, raw=raw)
            client = window.connect(f"localhost.{listener.port}", name="aio", raw=raw, asynchronous=True)
            kinds = set()
            answers = 0
            pending = b""
            async for note in window:
                kinds.add(type(note))
                if isinstance(note, tamvex.ConnectDone):
                    client.send(pattern(0, 100))
                elif isinstance(note, tamvex.Data) and note.owner == listener.number:
                    window.channel(note).send(note.data)
                elif isinstance(note, tamvex.Data):
                    # Raw bytes may come back in other pieces than sent.
                    pending += note.data
                    while len(pending) >= 100:
                        assert pending[:100] == pattern(answers, 100), answers
                        pending = pending[100:]
                        answers += 1
                        if answers == ROUND_TRIPS:
                            break
                        client.send(pattern(answers, 100))
                    if answers == ROUND_TRIPS:
                        break
                elif isinstance(note, (tamvex.LinkLost, tamvex.ConnectFailed)):
                    raise AssertionError(note)
            assert answers == ROUND_TRIPS and not pending
            joined = tamvex.RawAccepted if raw else tamvex.ClientJoined
            assert kinds == {tamvex.ConnectDone, joined, tamvex.Data}
            assert not window._reading, "the reader stays registered with no task waiting"

    run(main())


def test_get_times_out_while_other_tasks_run(driver: tamvex.Driver) -> None:
    async def main() -> None:
        with driver.async_window() as window:
            ticks = 0

            async def ticker() -> None:
                nonlocal ticks
                while True:
                    ticks += 1
                    await asyncio.sleep(0)

            other = asyncio.ensure_future(ticker())
            assert await window.get(timeout=0.05) is None
            assert await window.get(timeout=0) is None
            other.cancel()
            assert ticks > 1, "the loop was held while the window was awaited"

    run(main())


def test_a_close_ends_async_for_and_wakes_waiters(driver: tamvex.Driver) -> None:
    async def main() -> None:
        window = driver.async_window()
        taken = []

        async def reader() -> None:
            async for note in window:
                taken.append(note)

        async def getter() -> None:
            await window.get()

        tasks = [asyncio.ensure_future(reader()), asyncio.ensure_future(getter())]
        await asyncio.sleep(0)
        assert window._reading
        window.close()
        done = await asyncio.gather(*tasks, return_exceptions=True)
        assert done[0] is None and taken == []
        assert isinstance(done[1], tamvex.WindowClosed)
        with pytest.raises(tamvex.WindowClosed):
            await window.get()

    run(main())


def test_a_cancelled_get_loses_nothing(driver: tamvex.Driver) -> None:
    async def main() -> None:
        with driver.async_window() as window:
            listener = listen(window)
            client = window.connect(f"localhost.{listener.port}", name="cancel", asynchronous=True)
            # Either may come first.
            first = [await window.get(timeout=DEADLINE_S) for _ in range(2)]
            assert {type(note) for note in first} == {tamvex.ConnectDone, tamvex.ClientJoined}
            waiting = asyncio.ensure_future(window.get())
            await asyncio.sleep(0)
            client.send(b"kept")
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            assert not window._reading
            note = await window.get(timeout=DEADLINE_S)
            assert isinstance(note, tamvex.Data) and note.data == b"kept"

    run(main())


def test_a_sending_thread_and_an_async_receiver(driver: tamvex.Driver) -> None:
    """A blocking sender in a thread of its own, the receiver in the loop."""

    async def main() -> None:
        with driver.async_window() as window:
            listener = listen(window)
            client = window.connect(f"localhost.{listener.port}", name="threaded")
            packets = 5000
            sender = threading.Thread(target=lambda: [client.send(pattern(i, 64)) for i in range(packets)])
            sender.start()
            got = 0
            async for note in window:
                if isinstance(note, tamvex.Data):
                    assert note.data == pattern(got, 64), got
                    got += 1
                    if got == packets:
                        break
            sender.join()

    run(main())
