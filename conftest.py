# Makes the built package and the generated test messages importable.
import os
import sys

_build = os.environ.get("ZORBE_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "build")
for sub in ("python", "pyproto"):
    path = os.path.join(_build, sub)
    if path not in sys.path:
        sys.path.insert(0, path)
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "testing"))
