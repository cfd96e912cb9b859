"""The installed layout: `_volume_native` is a loader module that runs the
entry of the one extension library under zorbecompute/."""
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
BUILD = os.environ.get("ZORBE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
SHIM = os.path.join(BUILD, "volume_shim", "_volume_native" + SUFFIX)
LIBRARY = os.path.join(BUILD, "python", "zorbecompute", "_native" + SUFFIX)


@pytest.fixture
def installed(tmp_path):
    if not os.path.exists(SHIM):
        pytest.skip("the loader module is not built")
    package = tmp_path / "zorbecompute"
    package.mkdir()
    shutil.copy(LIBRARY, package / ("_native" + SUFFIX))
    (package / "__init__.py").write_text("")
    shutil.copy(SHIM, tmp_path / ("_volume_native" + SUFFIX))
    return tmp_path


def _run(root, code):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(root)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          cwd=str(root), capture_output=True, text=True, timeout=60)


def test_both_modules_come_from_one_loaded_library(installed):
    done = _run(installed, f"""
        import ctypes, os, sys
        import _volume_native
        # The loader brought in the real library; importing the package module reuses it.
        ctypes.CDLL(os.path.abspath("zorbecompute/_native{SUFFIX}"), mode=os.RTLD_NOLOAD)
        import zorbecompute._native
        del sys.modules["_volume_native"]
        import _volume_native as again
        maps = {{line.split()[-1] for line in open("/proc/self/maps") if "{SUFFIX}" in line}}
        print(again is _volume_native, again.__name__, sorted(os.path.basename(m) for m in maps))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split(" ", 2)[:2] == ["True", "_volume_native"]
    assert done.stdout.count("_native" + SUFFIX) == 2  # the loader and the one library


def test_missing_library_fails_the_import(installed):
    os.remove(installed / "zorbecompute" / ("_native" + SUFFIX))
    done = _run(installed, """
        try:
            import _volume_native
        except ImportError as e:
            print(str(e))
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("_volume_native: cannot load ")
