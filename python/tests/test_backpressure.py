"""Back-pressure: a peer that reads nothing holds the sender back, and in the
end a send is refused with SendRefused; what was queued arrives intact."""

from __future__ import annotations

import socket
import time

import tamvex
from conftest import DEADLINE_S, listen, pattern, wait_for

PACKET = 31999
# Small, so that the kernel absorbs little of what the peer does not read.
PEER_RECEIVE_BUFFER = 4096


def test_a_peer_that_reads_nothing_makes_send_raise(window: tamvex.Window) -> None:
    listener = listen(window, raw=True)
    peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, PEER_RECEIVE_BUFFER)
    with peer:
        peer.connect(("127.0.0.1", listener.port))
        accepted = window.channel(wait_for(window, tamvex.RawAccepted))
        sent = []
        refusal = None
        started = time.monotonic()
        # Bounded: the queue holds back at 400000 bytes, the kernel's
        # buffers take a few megabytes at most.
        for i in range(1000):
            packet = pattern(i, PACKET)
            try:
                accepted.send(packet)
            except tamvex.SendRefused as error:
                refusal = error
                break
            sent.append(packet)
        assert refusal is not None, f"{len(sent)} packets were queued and none refused"
        assert time.monotonic() - started >= 9.0
        assert f"channel {accepted.number}" in str(refusal) and "queue stayed full" in str(refusal)
        assert isinstance(refusal, tamvex.SendError) and not accepted.closed
        assert accepted.room() <= 200000

        # The refused packet was not queued; everything before it arrives
        # whole and in order once the peer reads.
        expected = b"".join(sent)
        received = bytearray()
        peer.settimeout(DEADLINE_S)
        while len(received) < len(expected):
            chunk = peer.recv(1 << 20)
            assert chunk, f"the stream ended after {len(received)} of {len(expected)} bytes"
            received += chunk
        assert bytes(received) == expected
        # The queue drains as the peer reads: sending goes on.
        accepted.send(b"more")
        peer.settimeout(DEADLINE_S)
        assert peer.recv(16) == b"more"
