"""tools/run_fakes.py serving, as `make fakes` runs it, for the tests of
this folder."""

import os
import signal
import subprocess

import pytest
from fakes.fake_process import fake_python

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
FAKES = os.path.join(ROOT, "tools", "run_fakes.py")


@pytest.fixture
def fakes():
    """tools/run_fakes.py on free ports in a session of its own, stopped the way
    Ctrl-C stops `make fakes`: SIGINT to the whole process group. Yields the
    variables it prints (ZORBE_FAKE_GRPC, ZORBE_FAKE_VOLUMES)."""
    process = subprocess.Popen([fake_python(), FAKES, "--grpc-port", "0", "--volume-port", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        endpoints = dict(process.stdout.readline().rstrip("\n").split("=", 1) for _ in range(2))
        assert process.stdout.readline() == "fakes: serving until Ctrl-C\n"
        yield endpoints
    finally:
        os.killpg(process.pid, signal.SIGINT)
        _, errors = process.communicate(timeout=20)
    # Ctrl-C ends the fakes quietly: no traceback from any of the processes.
    assert process.returncode == 0 and errors == "", errors
