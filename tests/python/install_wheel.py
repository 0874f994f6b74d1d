"""The Python package as a user installs it, without a package index:

  1. a wheel built with `pip wheel --no-build-isolation` (the distribution's
     setuptools), installed into a fresh virtual environment;
  2. `pip install --no-build-isolation ./python`, as the guide says, into
     another;

and in each, the installed package (not the source tree) imported from
elsewhere, its py.typed in place, and the guide's example run with the
library found by soname along LD_LIBRARY_PATH, under -X dev with warnings
as errors.

    python3 install_wheel.py SOURCE_DIR WORK_DIR LIBRARY_DIR

Exits 77 with a "skipped" line when pip, venv or setuptools is missing; the
example runs only where the driver may open its ICMP socket.
"""
import os
import shutil
import socket
import subprocess
import sys

SKIP = 77


def run(command, **options):
    done = subprocess.run(command, capture_output=True, text=True, timeout=600, **options)
    if done.returncode != 0:
        sys.exit(f"failed ({done.returncode}): {' '.join(command)}\n{done.stdout}\n{done.stderr}")
    return done.stdout


def icmp_socket_possible():
    for kind in (socket.SOCK_RAW, socket.SOCK_DGRAM):
        try:
            socket.socket(socket.AF_INET, kind, socket.IPPROTO_ICMP).close()
            return True
        except OSError:
            continue
    return False


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def environment(library_dir):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TAMVEX_LIBRARY", "PYTHONHOME")}
    env["LD_LIBRARY_PATH"] = library_dir
    env["PIP_NO_INDEX"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def check_installed(venv, work, source, library_dir, label):
    python = os.path.join(venv, "bin", "python")
    env = environment(library_dir)
    where = run([python, "-c", "import tamvex, os; print(os.path.dirname(tamvex.__file__))"], cwd=work, env=env)
    where = where.strip()
    if not where.startswith(venv):
        sys.exit(f"{label}: tamvex was imported from {where}, not from the environment {venv}")
    if not os.path.exists(os.path.join(where, "py.typed")):
        sys.exit(f"{label}: the installed package has no py.typed")
    if not icmp_socket_possible():
        print(f"{label}: installed in {where}; the example was not run (no ICMP socket without root)")
        return False
    example = os.path.join(source, "examples", "echo.py")
    for _ in range(5):
        done = subprocess.run([python, "-X", "dev", "-W", "error", example, str(free_port())],
                              capture_output=True, text=True, timeout=120, cwd=work, env=env)
        if "cannot listen" not in done.stderr:
            break
    if done.returncode != 0 or "answer: b'hello'" not in done.stdout:
        sys.exit(f"{label}: the example failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    print(f"{label}: installed in {where}; the example ran: {done.stdout.strip()!r}")
    return True


def main(source_dir, work, library_dir):
    for module in ("pip", "venv", "setuptools", "wheel"):
        probe = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
        if probe.returncode != 0:
            print(f"skipped: the Python module {module} is missing for {sys.executable} "
                  "(apt-get install python3-pip python3-venv python3-setuptools python3-wheel)")
            return SKIP
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # A copy: pip builds in the tree it is given, and the source stays clean.
    source = os.path.join(work, "python")
    shutil.copytree(source_dir, source, ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    env = environment(library_dir)

    dist = os.path.join(work, "dist")
    run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "--no-index",
         "-w", dist, source], env=env)
    wheels = [name for name in os.listdir(dist) if name.endswith(".whl")]
    if wheels != ["tamvex-0.1.0-py3-none-any.whl"]:
        sys.exit(f"pip wheel made {wheels}, not one tamvex-0.1.0-py3-none-any.whl")

    ran = []
    for label, install in (
        ("wheel", [os.path.join(dist, wheels[0])]),
        ("pip install ./python", ["--no-build-isolation", source]),
    ):
        venv = os.path.join(work, "venv-" + label.split()[0])
        run([sys.executable, "-m", "venv", "--system-site-packages", venv], env=env)
        run([os.path.join(venv, "bin", "python"), "-m", "pip", "install", "--no-deps", *install], env=env, cwd=work)
        ran.append(check_installed(venv, work, source, library_dir, label))
    if not all(ran):
        print("skipped: the installed package was not run: the driver needs an ICMP socket (root)")
        return SKIP
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: install_wheel.py SOURCE_DIR WORK_DIR LIBRARY_DIR")
    sys.exit(main(*sys.argv[1:]))
