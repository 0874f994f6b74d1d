"""One-way throughput of 100-byte packets from Python: tamvex against pyzmq.

    python3 python/bench/throughput.py [--count N] [--size B] [--rounds R] [--quick]

Each run has a sending and a receiving process over loopback TCP: for
tamvex a framed channel (the sender calling Channel.send as fast as it
returns, the receiver taking notifications with Window.get, or with
`async for` on an AsyncWindow), for pyzmq a PUSH/PULL pair with pyzmq's
defaults (send and recv of bytes, or zmq.asyncio's await recv()).  The
receiver times the packets from the first to the last.  The runs alternate
between the two, and each figure is the median of the rounds, so both see
the same machine.  tamvex needs root (its ICMP socket); without pyzmq
(python3-zmq) its column is left out.
"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import socket
import statistics
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

LIMIT_S = 60.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def icmp_socket_possible() -> bool:
    for kind in (socket.SOCK_RAW, socket.SOCK_DGRAM):
        try:
            socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP).close()
            return True
        except OSError:
            continue
    return False


# -- tamvex --------------------------------------------------------------


def tamvex_receive(port: int, count: int, mode: str, ready: Any, result: Any) -> None:
    import tamvex

    def timed(note: Any, state: Dict[str, Any]) -> bool:
        if type(note) is tamvex.Data:
            state["got"] += 1
            if state["got"] == 1:
                state["first"] = time.perf_counter()
            if state["got"] == count:
                state["last"] = time.perf_counter()
                return True
        return False

    state: Dict[str, Any] = {"got": 0, "first": 0.0, "last": 0.0}
    with tamvex.Driver() as driver:
        if mode == "sync":
            with driver.window() as window:
                window.listen(f"bench.{port}")
                ready.set()
                deadline = time.monotonic() + LIMIT_S
                while True:
                    note = window.get(timeout=max(0.0, deadline - time.monotonic()))
                    if note is None or timed(note, state):
                        break
        else:

            async def main() -> None:
                with driver.async_window() as window:
                    window.listen(f"bench.{port}")
                    ready.set()
                    async for note in window:
                        if timed(note, state):
                            break

            try:
                asyncio.run(asyncio.wait_for(main(), LIMIT_S))
            except asyncio.TimeoutError:
                pass
        result.send((state["got"], (state["last"] or time.perf_counter()) - state["first"]))


def tamvex_send(port: int, count: int, size: int, finished: Any) -> None:
    import tamvex

    with tamvex.Driver() as driver, driver.window() as window:
        channel = window.connect(f"localhost.{port}", name="bench")
        payload = bytes(size)
        send = channel.send
        for _ in range(count):
            send(payload)
        # A close drops what is still queued: wait for the receiver.
        finished.wait(LIMIT_S)


# -- pyzmq ---------------------------------------------------------------


def zmq_receive(port: int, count: int, mode: str, ready: Any, result: Any) -> None:
    import zmq
    import zmq.asyncio

    got = 0
    first = last = 0.0
    if mode == "sync":
        context = zmq.Context()
        pull = context.socket(zmq.PULL)
        pull.bind(f"tcp://127.0.0.1:{port}")
        pull.setsockopt(zmq.RCVTIMEO, int(LIMIT_S * 1000))
        ready.set()
        recv = pull.recv
        try:
            while got < count:
                recv()
                got += 1
                if got == 1:
                    first = time.perf_counter()
        except zmq.Again:
            pass
        last = time.perf_counter()
        pull.close(linger=0)
        context.term()
    else:

        async def main() -> Tuple[int, float, float]:
            context = zmq.asyncio.Context()
            pull = context.socket(zmq.PULL)
            pull.bind(f"tcp://127.0.0.1:{port}")
            ready.set()
            n, start = 0, 0.0
            try:
                while n < count:
                    await pull.recv()
                    n += 1
                    if n == 1:
                        start = time.perf_counter()
            finally:
                pull.close(linger=0)
                context.term()
            return n, start, time.perf_counter()

        try:
            got, first, last = asyncio.run(asyncio.wait_for(main(), LIMIT_S))
        except asyncio.TimeoutError:
            last = time.perf_counter()
    result.send((got, last - first))


def zmq_send(port: int, count: int, size: int, finished: Any) -> None:
    import zmq

    context = zmq.Context()
    push = context.socket(zmq.PUSH)
    push.connect(f"tcp://127.0.0.1:{port}")
    payload = bytes(size)
    send = push.send
    for _ in range(count):
        send(payload)
    finished.wait(LIMIT_S)
    push.close(linger=0)
    context.term()


# -- the runs --------------------------------------------------------------


def one_run(receive: Callable[..., None], send: Callable[..., None], count: int, size: int, mode: str) -> float:
    context = multiprocessing.get_context("spawn")
    ready, finished = context.Event(), context.Event()
    mine, theirs = context.Pipe(duplex=False)
    port = free_port()
    receiver = context.Process(target=receive, args=(port, count, mode, ready, theirs))
    receiver.start()
    if not ready.wait(LIMIT_S):
        receiver.kill()
        raise RuntimeError(f"{receive.__name__} did not come up")
    sender = context.Process(target=send, args=(port, count, size, finished))
    sender.start()
    got, elapsed = (0, 0.0)
    if mine.poll(LIMIT_S + 10):
        got, elapsed = mine.recv()
    finished.set()
    sender.join(LIMIT_S)
    receiver.join(LIMIT_S)
    for process in (sender, receiver):
        if process.is_alive():
            process.kill()
    if got < count:
        print(f"  incomplete: {receive.__name__} got {got} of {count} packets", file=sys.stderr)
    return (got - 1) / elapsed if got > 1 and elapsed > 0 else 0.0


def main(arguments: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=200000, help="packets per run (default 200000)")
    parser.add_argument("--size", type=int, default=100, help="bytes per packet (default 100)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each, alternating (default 3)")
    parser.add_argument("--quick", action="store_true", help="20000 packets, one round")
    options = parser.parse_args(arguments)
    if options.quick:
        options.count, options.rounds = 20000, 1
    if not icmp_socket_possible():
        print("skipped: tamvex needs an ICMP socket: run as root, or allow ping sockets")
        return 77
    try:
        import zmq

        zmq_version: Optional[str] = f"pyzmq {zmq.__version__}, libzmq {zmq.zmq_version()}"
    except ImportError:
        zmq_version = None
    print(
        f"one way, {options.size}-byte packets, {options.count} per run, median of {options.rounds}; "
        f"Python {sys.version.split()[0]}; {zmq_version or 'pyzmq not installed'}"
    )
    status = 0
    for mode, label in (("sync", "Window.get / recv()"), ("asyncio", "async for / await recv()")):
        tamvex_rates: List[float] = []
        zmq_rates: List[float] = []
        for _ in range(options.rounds):
            tamvex_rates.append(one_run(tamvex_receive, tamvex_send, options.count, options.size, mode))
            if zmq_version:
                zmq_rates.append(one_run(zmq_receive, zmq_send, options.count, options.size, mode))
        ours = statistics.median(tamvex_rates)
        line = f"{mode:8s} {label:26s} tamvex {ours:10,.0f} packets/s"
        if zmq_rates:
            theirs = statistics.median(zmq_rates)
            ratio = ours / theirs if theirs else float("inf")
            line += f"   pyzmq {theirs:10,.0f} packets/s   tamvex/pyzmq {ratio:.2f}"
        print(line, flush=True)
        if ours == 0.0:
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
