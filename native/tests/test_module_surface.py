import importlib
import inspect
import os
import subprocess
import sys
import textwrap

import pytest

import zorbecompute._native as native

# Registration steps 1 to 7, in order.
REMOTE_CALL_NAMES = [
    "RemoteCallClient",
    "notebook_source_dependencies",
    "RemoteCallStatusError",
    "RemoteCallUnavailableError",
    "RemoteCallNotFoundError",
    "RemoteCallTransportError",
    "resolve_service_auth_context",
]
# Step 8: what the volume bindings add after them.
VOLUME_NAMES = ["VolumeRpcError", "VolumeNativeClient", "StagedFiles", "PreparedFiles",
                "configure_volume_client_logging"]

EXCEPTIONS = ["RemoteCallStatusError", "RemoteCallUnavailableError", "RemoteCallNotFoundError",
              "RemoteCallTransportError"]

CLIENT_SIGNATURE = (
    "(endpoint, metadata=None, use_tls=None, initial_poll_delay_ms=50, max_poll_delay_ms=5000, "
    "poll_backoff_multiplier=1.7, max_message_size=None, auth_endpoint=None, exchange_token=None, "
    "requested_permissions=None, auth_rpc_timeout_ms=None, auth_retry_interval_ms=None)")

METHODS = [
    ("call_ipc", "($self, name, input_ipc, metadata=None)"),
    ("enqueue", "($self, name, input_ipc, metadata=None)"),
    ("poll_next", "($self, call_id, cursor=None, poll_count=0)"),
    ("get_result_chunks", "($self, call_id)"),
    ("purge_function", "($self, function_name)"),
    ("purge_all", "($self)"),
]


def test_all_lists_the_registered_names_in_order():
    names = list(native.__all__)
    assert names[:7] == REMOTE_CALL_NAMES
    assert names[7:] == VOLUME_NAMES
    for name in names:
        assert hasattr(native, name)


def test_reimport_returns_the_same_module_without_registering_again():
    before = list(native.__all__)
    client_class = native.RemoteCallClient
    del sys.modules["zorbecompute._native"]
    try:
        again = importlib.import_module("zorbecompute._native")
    finally:
        sys.modules["zorbecompute._native"] = native
    assert again is native
    assert again.RemoteCallClient is client_class
    assert list(again.__all__) == before


def test_remote_call_client_class_surface():
    cls = native.RemoteCallClient
    assert cls.__module__ == "zorbecompute._native"
    assert cls.__name__ == "RemoteCallClient"
    assert cls.__bases__ == (object,)
    assert cls.__doc__ == ""
    assert cls.__text_signature__ == CLIENT_SIGNATURE
    assert str(inspect.signature(cls)) == CLIENT_SIGNATURE
    assert not cls.__flags__ & (1 << 10)  # Py_TPFLAGS_BASETYPE


def test_remote_call_client_methods_in_table_order():
    cls = native.RemoteCallClient
    own = [name for name in vars(cls) if not name.startswith("__")]
    assert own == [name for name, _ in METHODS]
    for name, signature in METHODS:
        method = getattr(cls, name)
        assert method.__text_signature__ == signature
        assert method.__doc__ is None


def test_remote_call_client_cannot_be_subclassed():
    with pytest.raises(TypeError):
        type("Sub", (native.RemoteCallClient,), {})


def test_method_refuses_a_foreign_self():
    with pytest.raises(TypeError):
        native.RemoteCallClient.enqueue(object(), "f", b"")
    with pytest.raises(TypeError):
        native.RemoteCallClient.purge_all(object())


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes(name):
    cls = getattr(native, name)
    assert cls.__module__ == "zorbecompute._native"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__bases__ == (RuntimeError,)
    assert cls.__doc__ is None
    assert cls("a", 1).args == ("a", 1)


def test_module_functions():
    resolve = native.resolve_service_auth_context
    assert resolve.__text_signature__ == "()"
    assert resolve.__doc__ is None
    assert resolve.__module__ == "zorbecompute._native"
    assert str(inspect.signature(resolve)) == "()"
    deps = native.notebook_source_dependencies
    assert deps.__text_signature__ == "(sources)"
    assert deps.__doc__ == "Use the notebook kernel/browser planner for deployment source selection too."


def test_import_starts_no_thread_and_builds_no_client():
    # A fresh interpreter: the native threads of the process before and after
    # the import.
    code = textwrap.dedent("""
        import os, sys
        sys.path[:0] = %r
        before = len(os.listdir("/proc/self/task"))
        import zorbecompute._native
        after = len(os.listdir("/proc/self/task"))
        print(before, after)
    """) % ([p for p in sys.path if p],)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    before, after = map(int, out.stdout.split())
    assert after == before

