"""Module entry points of the extension: `zorbecompute._native` and `_volume_native`."""
import importlib
import os
import subprocess
import sys
import textwrap

import pytest


def _reimport(name):
    module = importlib.import_module(name)
    all_before = list(getattr(module, "__all__", []))
    del sys.modules[name]
    again = importlib.import_module(name)
    return module, again, all_before


@pytest.mark.parametrize("name", ["zorbecompute._native", "_volume_native"])
def test_reimport_returns_the_remembered_module(name):
    module, again, all_before = _reimport(name)
    assert again is module
    assert list(getattr(again, "__all__", [])) == all_before
    assert sys.modules[name] is module


def test_names_and_docs():
    import zorbecompute._native as native
    import _volume_native

    assert native.__name__ == "zorbecompute._native"
    assert _volume_native.__name__ == "_volume_native"
    assert native.__doc__ == ""
    assert _volume_native.__doc__ == ""


def test_both_entry_points_live_in_one_library():
    import zorbecompute._native as native
    import _volume_native

    assert os.path.realpath(_volume_native.__file__) == os.path.realpath(native.__file__)


def _run_isolated(code):
    """Runs `code` in a fresh interpreter with the test's import path."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.mark.parametrize("name", ["zorbecompute._native", "_volume_native"])
def test_second_interpreter_is_refused(name):
    out = _run_isolated(f"""
        import _interpreters, sys
        import {name}
        interp = _interpreters.create(_interpreters.new_config("legacy"))
        try:
            _interpreters.exec(interp, "import sys; sys.path[:] = " + repr(sys.path))
            failure = _interpreters.exec(interp, "import {name}")
        finally:
            _interpreters.destroy(interp)
        print(failure.type.__name__, failure.msg, sep="|")
        import {name} as again
        print(again is sys.modules["{name}"])
    """)
    first, second = out.splitlines()
    kind, message = first.split("|")
    assert kind == "ImportError"
    assert "does not support sub-interpreters" in message
    assert second == "True"


def test_import_starts_no_thread():
    out = _run_isolated("""
        import os
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        import zorbecompute._native, _volume_native
        print(threads() - before)
    """)
    assert out == "0"
