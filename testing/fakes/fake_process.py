"""Starts one fake of this folder as a child process, for Python tests.

    with FakeProcess("http_fake.py", ["--store"]) as fake:
        ... 127.0.0.1:fake.port ...

The contract every fake keeps: it prints "PORT <n>" as its first stdout line
once it serves, or "TAKEN <n>" when the port it was asked for is in use
(FakeProcess then raises PortTaken), and ends when its stdin closes. The child gets this process's
environment, with PYTHONPATH set to this process's import path (so that it
finds the generated protobuf modules), plus `env`. stop() (or the end of the
block) closes the child's stdin, waits up to five seconds, then kills it.
"""

import os
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class PortTaken(RuntimeError):
    """The fake was asked for a port that something else listens on."""

    def __init__(self, program, port):
        super().__init__("%s: port %d is taken" % (program, port))
        self.program = program
        self.port = port


def taken(port):
    """What a fake prints, and its exit status, when `port` is in use."""
    print("TAKEN %d" % port, flush=True)
    return 1


def fake_python():
    """The interpreter that runs fakes: ZORBE_FAKE_PYTHON when set (a debug
    interpreter under test has no grpcio of its own), else this one."""
    return os.environ.get("ZORBE_FAKE_PYTHON") or sys.executable


class FakeProcess:
    def __init__(self, program, args=(), env=None, start_timeout=20.0):
        environment = dict(os.environ)
        environment["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        environment.update(env or {})
        self._process = subprocess.Popen([fake_python(), os.path.join(HERE, program), *args],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment)
        line = self._first_line(start_timeout)
        if line.startswith(b"TAKEN "):
            self.stop()
            raise PortTaken(program, int(line.split()[1]))
        if not line.startswith(b"PORT "):
            self.stop()
            raise RuntimeError("%s did not start: %r" % (program, line))
        self.port = int(line.split()[1])

    def _first_line(self, timeout):
        deadline = time.monotonic() + timeout
        line = b""
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            ready, _, _ = select.select([self._process.stdout], [], [], 0.1)
            if ready:
                byte = os.read(self._process.stdout.fileno(), 1)
                if not byte:
                    break
                line += byte
        return line

    def stop(self):
        if self._process is None:
            return
        try:
            self._process.stdin.close()
        except OSError:
            pass
        try:
            self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._process.stdout.close()
        self._process = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
