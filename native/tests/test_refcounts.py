"""Reference counts stay level across many calls of every module function and
client method, answers and errors alike. Needs a debug interpreter
(sys.gettotalrefcount); make test-pydebug runs it."""

import gc
import sys
import time

import pytest

from fakes.pyrpc_harness import (AUTH, CALL, ENQUEUE, POLL, PURGE, RemoteCallFake, answer, call_response,
                                 enqueue_response, free_port, poll_response, purge_response)
import zorbecompute._native as native

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")

ROUNDS = 300
# A leak of one reference per call would grow the total by ROUNDS; caches
# warming up may add a few.
SLACK = 20


def growth(action):
    """How much the interpreter's total reference count grows over ROUNDS
    calls of `action`, after a few calls to warm caches."""
    for _ in range(5):
        action()
    gc.collect()
    before = sys.gettotalrefcount()
    for _ in range(ROUNDS):
        action()
    gc.collect()
    return sys.gettotalrefcount() - before


def raises(exception, call, *args, **kwargs):
    def action():
        try:
            call(*args, **kwargs)
        except exception:
            return
        raise AssertionError("%r did not raise %s" % (call, exception.__name__))

    return action


def working_token():
    from zorbe.server.v1 import server_pb2

    token = server_pb2.GetInternalWorkingTokenResponse(access_token="working-1")
    token.expires_at.seconds = int(time.time()) + 3600
    return token


@pytest.fixture(scope="module")
def fakes(tmp_path_factory):
    """A fake that answers every method, and one that fails every method."""
    directory = tmp_path_factory.mktemp("refcounts")
    good = RemoteCallFake(directory, {"methods": {
        ENQUEUE: [answer(enqueue_response("call-1"))],
        POLL: [answer(poll_response(3, [b"a", b"b"], cursor="c1"))],
        PURGE: [answer(purge_response({"f": 2, "g": 1}))],
        CALL: [answer(call_response(b"x"), call_response(b"y"))],
        AUTH: [answer(working_token())],
    }})
    bad = RemoteCallFake(directory, {"methods": {}, "default": answer(code=3, message="no")})
    with good, bad:
        yield good, bad


def client_actions(good, bad):
    client = native.RemoteCallClient(good.endpoint, metadata=[("x-a", "1")])
    failing = native.RemoteCallClient(bad.endpoint)
    return {
        "enqueue": lambda: client.enqueue("fn", b"in", metadata=[("x-b", "2")]),
        "call_ipc": lambda: client.call_ipc("fn", b"in"),
        "poll_next": lambda: client.poll_next("call-1", cursor="c0", poll_count=1),
        "get_result_chunks": lambda: client.get_result_chunks("call-1"),
        "purge_function": lambda: client.purge_function("f"),
        "purge_all": lambda: client.purge_all(),
        "enqueue status error": raises(native.RemoteCallStatusError, failing.enqueue, "fn", b""),
        "call_ipc status error": raises(native.RemoteCallStatusError, failing.call_ipc, "fn", b""),
        "poll_next failed": lambda: failing.poll_next("id"),
        "get_result_chunks error": raises(RuntimeError, failing.get_result_chunks, "id"),
        "purge_function error": raises(RuntimeError, failing.purge_function, "f"),
        "purge_all error": raises(RuntimeError, failing.purge_all),
        "bad metadata": raises(RuntimeError, client.enqueue, "fn", b"", metadata=[("bad key", "v")]),
        "bad argument type": raises(TypeError, client.enqueue, 1, b""),
        "missing argument": raises(TypeError, client.poll_next),
        "unknown keyword": raises(TypeError, client.purge_all, x=1),
    }


def constructor_actions(good):
    closed = "http://127.0.0.1:%d" % free_port()
    return {
        "connect and release": lambda: native.RemoteCallClient(good.endpoint, metadata={"x-a": "1"}),
        "connect with service auth": lambda: native.RemoteCallClient(
            good.endpoint, auth_endpoint=good.endpoint, exchange_token="secret", requested_permissions=[2, 3]),
        "invalid endpoint": raises(RuntimeError, native.RemoteCallClient, "local host:1"),
        "refused endpoint": raises(native.RemoteCallTransportError, native.RemoteCallClient, closed),
        "bad option type": raises(TypeError, native.RemoteCallClient, good.endpoint, use_tls="yes"),
    }


def module_actions():
    return {
        "notebook_source_dependencies": lambda: native.notebook_source_dependencies(
            ["import os", "x = 1", "def f():\n    return x", "print(f(), os.sep)"]),
        "notebook_source_dependencies missing name": raises(
            ValueError, native.notebook_source_dependencies, ["print(zeta)"]),
        "notebook_source_dependencies bad argument": raises(TypeError, native.notebook_source_dependencies, [1]),
        "resolve_service_auth_context": native.resolve_service_auth_context,
    }


def test_module_functions_keep_reference_counts_level(monkeypatch):
    actions = module_actions()
    grown = {name: growth(action) for name, action in actions.items()}
    monkeypatch.setenv("ZORBE_REMOTE_AUTH_EXCHANGE_TOKEN", "tok")
    grown["resolve_service_auth_context missing variable"] = growth(
        raises(RuntimeError, native.resolve_service_auth_context))
    monkeypatch.setenv("ZORBE_API_SERVER", "https://api.example")
    monkeypatch.setenv("ZORBE_ENVIRONMENT_ID", "env-1")
    grown["resolve_service_auth_context full"] = growth(native.resolve_service_auth_context)
    assert all(g <= SLACK for g in grown.values()), grown


def test_client_methods_keep_reference_counts_level(fakes):
    grown = {name: growth(action) for name, action in client_actions(*fakes).items()}
    assert all(g <= SLACK for g in grown.values()), grown


def test_client_construction_keeps_reference_counts_level(fakes):
    good, _ = fakes
    grown = {name: growth(action) for name, action in constructor_actions(good).items()}
    assert all(g <= SLACK for g in grown.values()), grown
