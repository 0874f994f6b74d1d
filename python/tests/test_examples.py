"""The guide's Python examples are the files in python/examples, and they run
(under -X dev with warnings as errors)."""

from __future__ import annotations

import pathlib
import re
import subprocess
import sys

import pytest

from conftest import DEADLINE_S, free_port, icmp_socket_possible

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"
GUIDE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "guide.md"
NAMES = ["echo.py", "async_echo.py"]


def test_the_guide_shows_the_examples_as_they_are() -> None:
    if not GUIDE.exists():
        pytest.skip(f"{GUIDE} is not here (the package was copied without the source tree)")
    blocks = re.findall(r"```python\n(.*?)```", GUIDE.read_text(encoding="utf-8"), re.S)
    for name in NAMES:
        assert (EXAMPLES / name).read_text(encoding="utf-8") in blocks, f"the guide does not show {name} as it is"


@pytest.mark.parametrize("name", NAMES)
def test_the_example_runs(name: str) -> None:
    if not icmp_socket_possible():
        pytest.skip("the driver needs an ICMP socket: run as root, or allow ping sockets")
    for _ in range(5):
        port = str(free_port())
        done = subprocess.run(
            [sys.executable, "-X", "dev", "-W", "error", str(EXAMPLES / name), port],
            capture_output=True, text=True, timeout=DEADLINE_S * 2,
        )
        if "cannot listen" not in done.stderr:
            break
    assert done.returncode == 0, done.stderr
    assert "answer: b'hello'" in done.stdout
