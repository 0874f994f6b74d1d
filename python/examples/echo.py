"""A server and a client in one process over loopback: the client sends one
packet, the server's side answers with the same bytes, and both end."""
import sys

import tamvex


def main(port: str) -> int:
    with tamvex.Driver(idle_ms=2000) as driver, driver.window() as window:
        listener = window.listen(f"demo.{port}")
        # Synchronous: returns after the echo check and the handshake.
        client = window.connect(f"localhost.{port}", name="alpha")
        client.send(b"hello")
        while (note := window.get(timeout=5)) is not None:
            if isinstance(note, tamvex.ClientJoined):
                print(f"channel {note.channel} joined: {note.name}")
            elif isinstance(note, tamvex.Data) and note.owner == listener.number:
                window.channel(note).send(note.data)  # the server's side answers
            elif isinstance(note, tamvex.Data) and note.channel == client.number:
                print(f"answer: {note.data!r}")
                return 0
    print("no answer within 5 s", file=sys.stderr)
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "7000"))
    except tamvex.TamvexError as error:
        sys.exit(f"echo: {error}")
