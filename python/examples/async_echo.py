"""The same with asyncio: an asynchronous connect, and every notification
taken with `async for` in the event loop, without a thread."""
import asyncio
import sys

import tamvex


async def main(port: str) -> int:
    with tamvex.Driver(idle_ms=2000) as driver, driver.async_window() as window:
        listener = window.listen(f"demo.{port}")
        client = window.connect(f"localhost.{port}", name="alpha", asynchronous=True)
        async for note in window:
            if isinstance(note, tamvex.ConnectDone):
                client.send(b"hello")
            elif isinstance(note, tamvex.Data) and note.owner == listener.number:
                window.channel(note).send(note.data)
            elif isinstance(note, tamvex.Data):
                print(f"answer: {note.data!r}")
                return 0
            elif isinstance(note, (tamvex.ConnectFailed, tamvex.LinkLost)):
                print(f"ended: {note}", file=sys.stderr)
                return 1
    return 1


if __name__ == "__main__":
    port = sys.argv[1] if len(sys.argv) > 1 else "7000"
    try:
        sys.exit(asyncio.run(asyncio.wait_for(main(port), timeout=10)))
    except (tamvex.TamvexError, asyncio.TimeoutError) as error:
        sys.exit(f"async_echo: {error or 'no answer within 10 s'}")
