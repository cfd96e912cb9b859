"""The demo that `make demo` runs keeps working against the fakes of
tools/run_fakes.py, a failing step makes it exit non-zero, and the fakes script
runs its command as `make demo` relies on and refuses ports in use."""

import os
import subprocess
import sys
import urllib.parse

import pytest
from fakes.fake_process import fake_python
from fakes.pyrpc_harness import free_port

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
DEMO = os.path.join(ROOT, "demo", "demo.py")
FAKES = os.path.join(ROOT, "tools", "run_fakes.py")
# The fakes script runs on the fakes' interpreter, the demo on this one.
ON_FREE_PORTS = [fake_python(), FAKES, "--grpc-port", "0", "--volume-port", "0", "--"]


def run(command, **env):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    return subprocess.run(command, env=environment, capture_output=True, text=True, timeout=120)


def test_every_step_of_the_demo_works():
    done = run(ON_FREE_PORTS + [sys.executable, DEMO])
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "demo: all 3 steps worked"
    for section in ("remote call:", "notebook:", "volume:"):
        assert any(line.startswith(section) for line in lines), done.stdout


def test_a_failing_step_fails_the_demo():
    # Nothing listens where the demo looks for the fakes, so the first step fails.
    nowhere = "http://127.0.0.1:%d" % free_port()
    done = run([sys.executable, DEMO], ZORBE_FAKE_GRPC=nowhere, ZORBE_FAKE_VOLUMES=nowhere)
    assert done.returncode == 1
    assert done.stderr.startswith("demo failed: RemoteCallTransportError: "), done.stderr
    assert "worked" not in done.stdout


def test_the_command_gets_the_endpoints_and_not_the_checkout():
    # The command sees where the fakes listen, but none of the import path
    # that the fakes script gives itself (an installed package is tested so).
    show = ("import os, sys; print(os.environ['ZORBE_FAKE_GRPC']); print(os.environ['ZORBE_FAKE_VOLUMES']);"
            "print(os.pathsep.join(sys.path)); sys.exit(3)")
    environment = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    done = subprocess.run(ON_FREE_PORTS + [sys.executable, "-c", show],
                          env=environment, capture_output=True, text=True, timeout=60)
    assert done.returncode == 3, done.stderr
    announced = dict(line.split("=", 1) for line in done.stdout.splitlines()[:2])
    grpc, volumes, path = done.stdout.splitlines()[2:]
    assert (grpc, volumes) == (announced["ZORBE_FAKE_GRPC"], announced["ZORBE_FAKE_VOLUMES"])
    assert grpc.startswith("http://127.0.0.1:") and volumes.startswith("http://127.0.0.1:")
    assert not [p for p in path.split(os.pathsep) if p.endswith(("testing", "pyproto"))], path


def test_a_fake_that_cannot_start_fails_before_the_command():
    done = run(ON_FREE_PORTS + [sys.executable, "-c", "print('ran')"], ZORBE_FAKE_PYTHON="/bin/false")
    assert done.returncode == 1
    assert "ran" not in done.stdout
    assert done.stderr.startswith("fakes: remote_call_fake.py did not start"), done.stderr


@pytest.mark.parametrize("variable, option, taken", [
    ("GRPC_PORT", "--grpc-port", "ZORBE_FAKE_GRPC"),
    ("VOLUME_PORT", "--volume-port", "ZORBE_FAKE_VOLUMES"),
])
def test_a_second_run_on_a_port_in_use_says_so_in_one_line(fakes, variable, option, taken):
    # A second `make fakes` while the first serves: neither fake may listen
    # beside the first one (gRPC would share the port unless told not to).
    port = urllib.parse.urlsplit(fakes[taken]).port
    ports = {"--grpc-port": "0", "--volume-port": "0", option: str(port)}
    second = [fake_python(), FAKES, *[a for item in ports.items() for a in item], "--", sys.executable, "-c", "print('ran')"]
    done = run(second)
    assert done.returncode == 1
    assert "ran" not in done.stdout
    assert done.stderr == ("fakes: port %d of 127.0.0.1 is in use (is another `make fakes` running?); "
                           "choose another with `make fakes %s=N` or %s N, 0 for any free port\n"
                           % (port, variable, option))
