"""The demo that `make demo` runs keeps working: every step passes against
the fakes, and a failing step makes it exit non-zero."""

import os
import subprocess
import sys

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "demo.py")


def run_demo(**env):
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **env)
    return subprocess.run([sys.executable, DEMO], env=environment, capture_output=True, text=True, timeout=120)


def test_every_step_of_the_demo_works():
    done = run_demo()
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines[-1] == "demo: all 3 steps worked"
    for section in ("remote call:", "notebook:", "volume:"):
        assert any(line.startswith(section) for line in lines), done.stdout


def test_a_failing_step_fails_the_demo():
    # No fake can start, so the first step fails.
    done = run_demo(ZORBE_FAKE_PYTHON="/bin/false")
    assert done.returncode == 1
    assert done.stderr.startswith("demo failed: RuntimeError: "), done.stderr
    assert "worked" not in done.stdout
