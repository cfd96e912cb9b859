import importlib
import sys


def test_both_modules_import_from_one_library():
    import zorbecompute._native as native
    import _volume_native

    assert native.__name__ == "zorbecompute._native"
    assert _volume_native.__name__ == "_volume_native"
    assert importlib.util.find_spec("_volume_native").origin != native.__file__
