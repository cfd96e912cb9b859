"""VolumeNativeClient construction: argument conversion in signature order
with the exact texts, no network at construction, the runtime's threads, and
release of the client (threads gone, reference cycles through the token
refresher collected, clean interpreter exit with a live client)."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

from _volume_native import VolumeNativeClient

ENDPOINT = "http://127.0.0.1:9"  # nothing listens there; construction never connects


def arg_error(name, message):
    return TypeError, "argument '%s': %s" % (name, message)


CONSTRUCTOR_ERRORS = [
    # (args, kwargs, exception type, exact text)
    ((), {}, TypeError, "VolumeNativeClient.__new__() missing 2 required positional arguments: 'endpoint' and 'token'"),
    ((ENDPOINT,), {}, TypeError, "VolumeNativeClient.__new__() missing 1 required positional argument: 'token'"),
    ((ENDPOINT, "t"), {"bogus": 1}, TypeError,
     "VolumeNativeClient.__new__() got an unexpected keyword argument 'bogus'"),
    ((ENDPOINT, "t"), {"token": "u"}, TypeError, "VolumeNativeClient.__new__() got multiple values for argument 'token'"),
    ((ENDPOINT, "t") + (None,) * 6, {}, TypeError,
     "VolumeNativeClient.__new__() takes from 2 to 7 positional arguments but 8 were given"),
    ((None, "t"), {}) + arg_error("endpoint", "'NoneType' object cannot be converted to 'PyString'"),
    ((ENDPOINT, b"t"), {}) + arg_error("token", "'bytes' object cannot be converted to 'PyString'"),
    ((ENDPOINT, "t"), {"env_id": 1}) + arg_error("env_id", "'int' object cannot be converted to 'PyString'"),
    ((ENDPOINT, "t"), {"commit_author": b"a"}) + arg_error(
        "commit_author", "'bytes' object cannot be converted to 'PyString'"),
    ((ENDPOINT, "t"), {"extra_headers": "k=v"}) + arg_error("extra_headers", "Can't extract `str` to `Vec`"),
    ((ENDPOINT, "t"), {"extra_headers": {"k": "v"}}) + arg_error(
        "extra_headers", "'dict' object cannot be converted to 'Sequence'"),
    ((ENDPOINT, "t"), {"extra_headers": [["k", "v"]]}) + arg_error(
        "extra_headers", "'list' object cannot be converted to 'PyTuple'"),
    ((ENDPOINT, "t"), {"extra_headers": [("k", "v", "w")]}, ValueError,
     "expected tuple of length 2, but got tuple of length 3"),
    ((ENDPOINT, "t"), {"extra_headers": [("k", 1)]}) + arg_error(
        "extra_headers", "'int' object cannot be converted to 'PyString'"),
    ((ENDPOINT, "t"), {"zorbe_server": 0}) + arg_error("zorbe_server", "'int' object cannot be converted to 'PyString'"),
    # The first bad argument in signature order is the one reported.
    ((ENDPOINT, 1), {"env_id": 1, "extra_headers": "x"}) + arg_error(
        "token", "'int' object cannot be converted to 'PyString'"),
    ((ENDPOINT, "t"), {"zorbe_server": 0, "extra_headers": "x"}) + arg_error(
        "extra_headers", "Can't extract `str` to `Vec`"),
]


@pytest.mark.parametrize("args,kwargs,exc,text", CONSTRUCTOR_ERRORS)
def test_constructor_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        VolumeNativeClient(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text


def test_constructor_accepts_every_argument_and_a_non_callable_refresher():
    client = VolumeNativeClient("not even a url", "", env_id="", commit_author="me",
                                extra_headers=[("a", "1"), ("a", "2")], zorbe_server="",
                                token_refresher=42)
    assert type(client) is VolumeNativeClient
    VolumeNativeClient(endpoint=ENDPOINT, token="t", env_id=None, commit_author=None, extra_headers=None,
                       zorbe_server=None, token_refresher=None)


def _threads():
    return len(os.listdir("/proc/self/task"))


def test_runtime_threads_start_with_the_client_and_end_with_it():
    before = _threads()
    client = VolumeNativeClient(ENDPOINT, "t")
    started = _threads() - before
    assert started == min(max(os.process_cpu_count() or 0, 2), 8)
    del client
    assert _threads() == before


def test_client_referenced_by_its_own_refresher_is_collected():
    # Cycles left by earlier tests are collected first, so that the
    # collection below ends only the threads of this test's client.
    gc.collect()
    before = _threads()

    class Owner:
        def refresh(self):
            return "new"

    owner = Owner()
    owner.client = VolumeNativeClient(ENDPOINT, "t", token_refresher=owner.refresh)
    assert gc.is_tracked(owner.client)
    del owner
    gc.collect()
    assert _threads() == before


def _run(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)


@pytest.mark.parametrize("cpus,workers", [(1, 2), (3, 3)])
def test_worker_count_follows_the_cpus_the_process_may_use(cpus, workers):
    usable = sorted(os.sched_getaffinity(0))
    if len(usable) < cpus:
        pytest.skip("needs %d usable CPUs" % cpus)
    done = _run("""
        import os
        os.sched_setaffinity(0, %r)
        from _volume_native import VolumeNativeClient
        before = len(os.listdir("/proc/self/task"))
        client = VolumeNativeClient("http://127.0.0.1:9", "t")
        print(len(os.listdir("/proc/self/task")) - before)
    """ % (set(usable[:cpus]),))
    assert done.returncode == 0, done.stderr
    assert int(done.stdout) == workers


def test_interpreter_exits_cleanly_with_a_live_client():
    done = _run("""
        from _volume_native import VolumeNativeClient
        client = VolumeNativeClient("http://127.0.0.1:9", "t", token_refresher=lambda: "x")
        keep = [VolumeNativeClient("http://127.0.0.1:9", "t") for _ in range(3)]
        print("ok")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
    assert done.stderr == ""
