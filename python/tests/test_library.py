"""Finding libtamvex.so.0: by soname as the dynamic loader does, or at
TAMVEX_LIBRARY; a clear error when neither works.  Each case runs in a
fresh interpreter, since a process loads the library once."""

from __future__ import annotations

import os
import subprocess
import sys
from typing import Dict, Optional

import pytest

import tamvex

PROBE = """
import tamvex, tamvex._library as lib
try:
    lib.library()
except tamvex.LibraryNotFound as error:
    assert isinstance(error, OSError)
    print("error:", error)
else:
    print("loaded:", lib.loaded_path())
"""


def built_library() -> str:
    path = os.environ.get("TAMVEX_LIBRARY", "")
    if not os.path.exists(path):
        pytest.skip("TAMVEX_LIBRARY does not name the library of the build (set by CTest)")
    return path


def probe(changes: Dict[str, Optional[str]], user: Optional[int] = None, code: str = PROBE) -> str:
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    done = subprocess.run(
        [sys.executable, "-X", "dev", "-W", "error", "-c", code],
        env=env, capture_output=True, text=True, timeout=60, user=user,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_by_soname_along_the_loader_path() -> None:
    directory = os.path.dirname(os.path.realpath(built_library()))
    out = probe({"TAMVEX_LIBRARY": None, "LD_LIBRARY_PATH": directory})
    assert out.startswith("loaded: ") and os.path.dirname(os.path.realpath(out[8:])) == directory


@pytest.mark.parametrize(
    "target, says",
    [
        ("/nonexistent/libtamvex.so.0", "cannot load TAMVEX_LIBRARY=/nonexistent/libtamvex.so.0: "),
        ("companion", "is not the tamvex library: it has no function DriverStart"),
    ],
)
def test_a_wrong_TAMVEX_LIBRARY_says_so(target: str, says: str) -> None:
    if target == "companion":
        target = os.path.join(os.path.dirname(built_library()), "libtamvexd.so")
    out = probe({"TAMVEX_LIBRARY": target})
    assert out.startswith("error: ") and says in out, out


def test_nowhere_to_be_found_names_the_remedies() -> None:
    out = probe({"TAMVEX_LIBRARY": None, "LD_LIBRARY_PATH": None})
    if out.startswith("loaded: "):
        pytest.skip(f"a libtamvex.so.0 is installed on this system ({out[8:]})")
    assert "cannot load libtamvex.so.0" in out
    assert "libtamvex0 package" in out and "LD_LIBRARY_PATH" in out and "TAMVEX_LIBRARY" in out


def test_importing_loads_nothing() -> None:
    code = "import tamvex, tamvex._library as lib; assert lib._library is None; print('ok')"
    assert probe({"TAMVEX_LIBRARY": "/nonexistent/libtamvex.so.0"}, code=code) == "ok"


def test_a_driver_without_an_icmp_socket_says_why() -> None:
    built_library()
    if os.geteuid() != 0:
        pytest.skip("needs root, to run the interpreter as the user nobody")
    code = (
        "import tamvex\n"
        "try:\n    tamvex.Driver()\n"
        "except tamvex.LibraryNotFound as error:\n    print('unreadable:', error)\n"
        "except tamvex.DriverError as error:\n    print('error:', error)\n"
        "else:\n    print('started')\n"
    )
    try:
        out = probe({}, user=65534, code=code)
    except PermissionError:
        pytest.skip(f"the user nobody may not run {sys.executable}")
    if out.startswith("unreadable:"):
        pytest.skip(f"the user nobody may not load the library of the build: {out}")
    if out == "started":
        pytest.skip("the user nobody may open ping sockets here (net.ipv4.ping_group_range)")
    assert "may not open an ICMP socket" in out and "ping_group_range" in out, out
    assert issubclass(tamvex.DriverError, tamvex.TamvexError)
