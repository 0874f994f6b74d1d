"""Runs some of the Python package's tests for CTest, in this interpreter.

    python3 -X dev -W error run_pytest.py [--driver] TEST_FILE...

Exits 77 with a line that says "skipped" and why when pytest is missing, or
(with --driver) when this process may not open the ICMP socket that the
driver needs; otherwise with pytest's status.  Warnings are errors.
"""
import socket
import sys


def icmp_socket_possible() -> bool:
    for kind in (socket.SOCK_RAW, socket.SOCK_DGRAM):
        try:
            socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP).close()
            return True
        except OSError:
            continue
    return False


def main(arguments: list) -> int:
    needs_driver = "--driver" in arguments
    files = [a for a in arguments if a != "--driver"]
    try:
        import pytest
    except ImportError:
        print(f"skipped: pytest is not installed for {sys.executable} (apt-get install python3-pytest)")
        return 77
    if needs_driver and not icmp_socket_possible():
        print("skipped: the driver needs an ICMP socket: run as root, grant CAP_NET_RAW, "
              "or allow ping sockets (net.ipv4.ping_group_range)")
        return 77
    return int(pytest.main(["-p", "no:cacheprovider", "-q", "-rs", "-W", "error", *files]))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
