"""The README's Python snippet works as a newcomer uses it: against the
fakes of `make fakes`, run as a script and then pasted into an interactive
interpreter, one after the other against the same fakes, each time printing
what the comments of its print lines say. The snippet is read from the
README itself, so the two cannot drift apart."""

import importlib.util
import os
import re
import subprocess
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir)
README = os.path.join(ROOT, "README.md")
FAKES = os.path.join(ROOT, "tools", "run_fakes.py")


def python_blocks():
    with open(README, encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```$", f.read(), re.M | re.S)


def printed(block):
    """What the block prints: each print line carries its output as its
    comment, `print(x)  # output`."""
    out = []
    for line in block.splitlines():
        if line.lstrip().startswith("print("):
            _, marked, comment = line.partition("  # ")
            assert marked, "a print line of the README without its output: " + line
            out.append(comment)
    return out


def test_the_snippet_runs_as_a_script_and_pasted_again(fakes):
    [block] = python_blocks()
    assert printed(block), "the snippet shows none of its results"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), **fakes)

    script = subprocess.run([sys.executable, "-c", block], env=env, capture_output=True, text=True, timeout=120)
    assert script.returncode == 0, script.stderr
    assert script.stdout.splitlines() == printed(block)

    # Pasted into the basic interactive interpreter: each compound statement
    # needs its blank line, and an expression statement would echo its value.
    pasted = subprocess.run([sys.executable, "-q", "-i"], input=block, env=env, capture_output=True, text=True,
                            timeout=120)
    assert pasted.returncode == 0
    assert "Error" not in pasted.stderr and "Traceback" not in pasted.stderr, pasted.stderr
    assert pasted.stdout.splitlines() == printed(block)


def test_without_the_variables_the_snippet_looks_where_make_fakes_listens():
    spec = importlib.util.spec_from_file_location("run_fakes", FAKES)
    run_fakes = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(run_fakes)
    [block] = python_blocks()
    for name, port in (("ZORBE_FAKE_GRPC", run_fakes.GRPC_PORT), ("ZORBE_FAKE_VOLUMES", run_fakes.VOLUME_PORT)):
        assert 'os.environ.get("%s", "http://127.0.0.1:%d")' % (name, port) in block
