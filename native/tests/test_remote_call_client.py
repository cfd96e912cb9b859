"""RemoteCallClient against the scripted fake: results, the poll dict, the
exception mapping, the interpreter lock and the client's threads."""

import gc
import os
import threading
import time
import weakref

import pytest

from fakes.pyrpc_harness import (CALL, ENQUEUE, POLL, PURGE, RemoteCallFake, answer, call_response,
                                 enqueue_response, free_port, poll_response, purge_response)
from zorbecompute._native import (RemoteCallClient, RemoteCallNotFoundError, RemoteCallStatusError,
                                  RemoteCallTransportError, RemoteCallUnavailableError)


def runtime_pb2():
    from zorbe.runtime.v1 import runtime_pb2 as pb

    return pb


def decoded(record, message_type):
    return [message_type.FromString(bytes.fromhex(r)) for r in record["requests"]]


@pytest.fixture
def serve(tmp_path):
    """serve(methods) starts a fake answering `methods` and returns it."""
    started = []

    def start(methods):
        fake = RemoteCallFake(tmp_path, {"methods": methods}).__enter__()
        started.append(fake)
        return fake

    yield start
    for fake in started:
        fake.__exit__(None, None, None)


def native_threads():
    return len(os.listdir("/proc/self/task"))


def settled_threads(quiet=0.3, limit=5.0):
    """The thread count once it stayed unchanged for `quiet` seconds (threads
    of earlier tests may still be winding down)."""
    deadline = time.monotonic() + limit
    count = native_threads()
    since = time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.02)
        now = native_threads()
        if now != count:
            count, since = now, time.monotonic()
    return count


# ---- results ----


def test_enqueue_sends_name_input_and_metadata(serve):
    fake = serve({ENQUEUE: [answer(enqueue_response("call-7"))]})
    client = RemoteCallClient(fake.endpoint, metadata=[("x-default", "d"), ("x-both", "default")])
    assert client.enqueue("fn", b"\x00\x01input") == "call-7"
    assert client.enqueue("fn", b"", metadata=(("x-both", "per-call"), ("x-call", "c"))) == "call-7"

    first, second = fake.records(ENQUEUE)
    request = decoded(first, runtime_pb2().EnqueueRemoteCallRequest)[0]
    assert request.function_name == "fn"
    assert request.input.input_ipc == b"\x00\x01input"
    assert ["x-default", "d"] in first["metadata"] and ["x-both", "default"] in first["metadata"]
    # Per-call pairs replace defaults of the same key.
    assert ["x-both", "per-call"] in second["metadata"] and ["x-call", "c"] in second["metadata"]
    assert ["x-both", "default"] not in second["metadata"]


def test_call_ipc_returns_the_chunks_in_order(serve):
    fake = serve({CALL: [answer(call_response(b"one"), call_response(b""), call_response(b"\xffthree"))]})
    client = RemoteCallClient(fake.endpoint)
    chunks = client.call_ipc("fn", b"in", metadata=[("x-k", "v")])
    assert chunks == [b"one", b"", b"\xffthree"]
    assert all(type(c) is bytes for c in chunks)
    request = decoded(fake.records(CALL)[0], runtime_pb2().CallFunctionRequest)[0]
    assert (request.function_name, request.input_ipc) == ("fn", b"in")


def test_get_result_chunks_collects_every_poll(serve):
    fake = serve({POLL: [answer(poll_response(2, [b"a"], cursor="c1")),
                         answer(poll_response(3, [b"b", b"c"], cursor="c2"))]})
    client = RemoteCallClient(fake.endpoint, initial_poll_delay_ms=1)
    assert client.get_result_chunks("call-1") == [b"a", b"b", b"c"]
    cursors = [decoded(r, runtime_pb2().PollRemoteCallRequest)[0].cursor for r in fake.records(POLL)]
    assert cursors == ["", "c1"]


def test_purges(serve):
    fake = serve({PURGE: [answer(purge_response({"fn": 3, "other": 2**63})),
                          answer(purge_response({"fn": 3, "other": 2**63})),
                          answer(purge_response({}))]})
    client = RemoteCallClient(fake.endpoint)
    assert client.purge_function("fn") == 3
    assert client.purge_all() == {"fn": 3, "other": 2**63}
    assert client.purge_all() == {}
    requests = [decoded(r, runtime_pb2().PurgeQueueRequest)[0] for r in fake.records(PURGE)]
    assert requests[0].function_name == "fn"
    assert requests[1].all and requests[2].all


# ---- the poll dict ----

POLL_KEYS = ["status", "status_name", "chunks", "cursor", "error_message", "poll_count"]


@pytest.mark.parametrize("status, name", [(0, "unspecified"), (3, "completed"), (4, "failed"), (5, "expired"),
                                          (9, "unknown"), (-2, "unknown")])
def test_poll_dict_status(serve, status, name):
    fake = serve({POLL: [answer(poll_response(status, [b"x"], cursor="next"))]})
    poll = RemoteCallClient(fake.endpoint).poll_next("call-1", "prev", 4)
    assert list(poll) == POLL_KEYS
    assert poll == {"status": status, "status_name": name, "chunks": [b"x"], "cursor": "next",
                    "error_message": None, "poll_count": 0}


def test_poll_next_defaults_send_the_empty_cursor(serve):
    fake = serve({POLL: [answer(poll_response(3))]})
    poll = RemoteCallClient(fake.endpoint).poll_next("call-1")
    assert poll == {"status": 3, "status_name": "completed", "chunks": [], "cursor": "", "error_message": None,
                    "poll_count": 0}
    request = decoded(fake.records(POLL)[0], runtime_pb2().PollRemoteCallRequest)[0]
    assert (request.call_id, request.cursor) == ("call-1", "")


def test_empty_pending_poll_counts_up(serve):
    fake = serve({POLL: [answer(poll_response(1))]})
    client = RemoteCallClient(fake.endpoint, initial_poll_delay_ms=1, max_poll_delay_ms=1)
    poll = client.poll_next("call-1", None, 2**64 - 2)
    assert (poll["status_name"], poll["poll_count"]) == ("pending", 2**64 - 1)


@pytest.mark.parametrize("cursor, sent", [(None, ""), ("c-5", "c-5")])
def test_failed_poll_is_folded_into_the_dict(serve, cursor, sent):
    fake = serve({POLL: [answer(code=14, message="engine away")]})
    poll = RemoteCallClient(fake.endpoint).poll_next("call-1", cursor, 7)
    assert list(poll) == POLL_KEYS
    assert poll["status"] == 4 and poll["status_name"] == "failed"
    assert poll["chunks"] == [] and poll["cursor"] == sent and poll["poll_count"] == 7
    assert poll["error_message"].startswith("gRPC status: status: Unavailable, message: \"engine away\"")


# ---- exception mapping ----


@pytest.mark.parametrize("code, exc_type, args", [
    (5, RemoteCallNotFoundError, ("no such call",)),
    (7, RemoteCallStatusError, (7, "no such call")),
    (16, RemoteCallStatusError, (16, "no such call")),
    (3, RemoteCallStatusError, (3, "no such call")),
])
def test_status_errors(serve, code, exc_type, args):
    fake = serve({ENQUEUE: [answer(code=code, message="no such call")]})
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient(fake.endpoint).enqueue("fn", b"")
    assert type(info.value) is exc_type
    assert info.value.args == args
    assert type(info.value.args[0]) is int or exc_type is RemoteCallNotFoundError


def test_unavailable_carries_the_display_text(serve):
    fake = serve({PURGE: [answer(code=14, message="going down")]})
    with pytest.raises(RemoteCallUnavailableError) as info:
        RemoteCallClient(fake.endpoint).purge_all()
    (text,) = info.value.args
    assert text.startswith('gRPC status: status: Unavailable, message: "going down", details: []')


def test_refused_connection_is_a_transport_error():
    with pytest.raises(RemoteCallTransportError) as info:
        RemoteCallClient("http://127.0.0.1:%d" % free_port())
    assert info.value.args == ("transport error: transport error",)


@pytest.mark.parametrize("endpoint, text", [
    ("http://[bad", "invalid endpoint URI `http://[bad`: invalid URI"),
])
def test_other_connect_failures_are_runtime_errors(endpoint, text):
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient(endpoint)
    assert type(info.value) is RuntimeError
    assert str(info.value) == text


def test_invalid_default_metadata_is_a_runtime_error(serve):
    fake = serve({})
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient(fake.endpoint, metadata=[("bad key", "v")])
    assert type(info.value) is RuntimeError
    assert str(info.value) == "invalid metadata key `bad key`: invalid gRPC metadata key name"


def test_expired_results(serve):
    fake = serve({POLL: [answer(poll_response(5))]})
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient(fake.endpoint).get_result_chunks("call-1")
    assert type(info.value) is RuntimeError
    assert str(info.value) == "remote call failed: Remote call results have expired"


def test_client_stays_usable_after_a_failed_call(serve):
    fake = serve({ENQUEUE: [answer(code=7, message="denied"), answer(enqueue_response("call-2"))]})
    client = RemoteCallClient(fake.endpoint)
    with pytest.raises(RemoteCallStatusError):
        client.enqueue("fn", b"")
    assert client.enqueue("fn", b"") == "call-2"


# ---- poll backoff from the constructor ----


@pytest.mark.parametrize("multiplier, factor", [
    (0.5, 1.0), (float("nan"), 1.0), (float("inf"), 1.0), (-3, 1.0), (1.0, 1.0), (2.5, 2.5**2),
])
def test_poll_backoff_multiplier_is_clamped(serve, multiplier, factor):
    # The wait after an empty pending poll with count 2 is initial * m^2.
    fake = serve({POLL: [answer(poll_response(1))]})
    client = RemoteCallClient(fake.endpoint, initial_poll_delay_ms=60, max_poll_delay_ms=10_000,
                              poll_backoff_multiplier=multiplier)
    start = time.monotonic()
    client.poll_next("call-1", None, 2)
    elapsed = time.monotonic() - start
    expected = 0.060 * factor
    assert expected * 0.9 <= elapsed < expected + 0.25


# ---- the interpreter lock and threads ----


def test_calls_release_the_interpreter_lock(serve):
    fake = serve({ENQUEUE: [answer(enqueue_response("slow"), delay_ms=800)]})
    client = RemoteCallClient(fake.endpoint)
    results = []
    ticks = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks[0] += 1
            time.sleep(0.001)

    def call():
        results.append(client.enqueue("fn", b"x"))

    counter = threading.Thread(target=count)
    callers = [threading.Thread(target=call) for _ in range(2)]
    counter.start()
    start = time.monotonic()
    for t in callers:
        t.start()
    for t in callers:
        t.join(timeout=10)
    elapsed = time.monotonic() - start
    stop.set()
    counter.join(timeout=10)
    assert results == ["slow", "slow"]
    # Both calls overlapped (about one delay, not two), and the Python thread
    # kept running throughout.
    assert 0.75 <= elapsed < 1.55
    assert ticks[0] > 100


def test_object_has_no_dict_and_no_weak_references(serve):
    client = RemoteCallClient(serve({}).endpoint)
    with pytest.raises(AttributeError):
        client.__dict__
    with pytest.raises(AttributeError):
        client.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(client)


def wait_for_threads(count, limit=5.0):
    """The thread count once it is down to `count`, or after `limit` seconds."""
    deadline = time.monotonic() + limit
    while native_threads() > count and time.monotonic() < deadline:
        time.sleep(0.02)
    return native_threads()


def test_no_thread_is_left_after_the_client_is_released(serve):
    fake = serve({ENQUEUE: [answer(enqueue_response("call-1"))]})
    before = settled_threads()
    client = RemoteCallClient(fake.endpoint)
    assert client.enqueue("fn", b"") == "call-1"
    assert native_threads() > before
    del client
    gc.collect()
    # Released at once: the runtime's threads are joined on release.
    assert native_threads() <= before


def test_release_while_a_call_holds_the_client_waits_for_it(serve):
    # The last reference goes away on another thread while a call is blocked;
    # the call finishes first, then the client is torn down without deadlock.
    fake = serve({ENQUEUE: [answer(enqueue_response("late"), delay_ms=300)]})
    before = settled_threads()
    holder = [RemoteCallClient(fake.endpoint)]
    results = []
    caller = threading.Thread(target=lambda client=holder[0]: results.append(client.enqueue("fn", b"")))
    caller.start()
    holder.clear()
    caller.join(timeout=10)
    assert results == ["late"]
    gc.collect()
    assert wait_for_threads(before) <= before


def test_failed_connect_leaves_no_thread_behind():
    before = settled_threads()
    with pytest.raises(RemoteCallTransportError):
        RemoteCallClient("http://127.0.0.1:%d" % free_port())
    # The transport winds its threads down shortly after a failed connect.
    assert wait_for_threads(before) <= before


def test_many_clients_come_and_go(serve):
    fake = serve({ENQUEUE: [answer(enqueue_response("id"))]})
    before = settled_threads()
    for _ in range(5):
        assert RemoteCallClient(fake.endpoint).enqueue("fn", b"") == "id"
    gc.collect()
    assert native_threads() <= before


# ---- configuration reaching the client ----


def numpy_like_bool(value):
    # The converter recognises NumPy booleans by their type's module and name.
    cls = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: value})
    return cls()


@pytest.mark.parametrize("scheme, use_tls, connects", [
    ("", None, False),  # no scheme: TLS, which the plaintext fake refuses
    ("", True, False),
    ("", False, True),
    ("", "numpy-false", True),
    ("", "numpy-true", False),
    ("http://", None, True),
    ("http://", True, True),  # the endpoint's scheme decides
    ("grpc://", None, True),  # any scheme but https is plaintext
    ("grpc://", True, True),
])
def test_use_tls(serve, scheme, use_tls, connects):
    fake = serve({ENQUEUE: [answer(enqueue_response("id"))]})
    if isinstance(use_tls, str):
        use_tls = numpy_like_bool(use_tls == "numpy-true")
    endpoint = "%s127.0.0.1:%d" % (scheme, fake.port)
    if connects:
        assert RemoteCallClient(endpoint, use_tls=use_tls).enqueue("fn", b"") == "id"
    else:
        with pytest.raises(RemoteCallTransportError):
            RemoteCallClient(endpoint, use_tls=use_tls)


def test_max_message_size_limits_responses(serve):
    fake = serve({CALL: [answer(call_response(b"x" * 64))]})
    assert RemoteCallClient(fake.endpoint, max_message_size=66).call_ipc("fn", b"") == [b"x" * 64]
    with pytest.raises(RemoteCallStatusError) as info:
        RemoteCallClient(fake.endpoint, max_message_size=65).call_ipc("fn", b"")
    assert info.value.args == (11, "Error, message length too large: found 66 bytes, the limit is: 65 bytes")


def test_service_auth_arguments_reach_the_token_exchange(serve):
    from fakes.pyrpc_harness import AUTH
    from zorbe.server.v1 import server_pb2

    token = server_pb2.GetInternalWorkingTokenResponse(access_token="working-1")
    token.expires_at.seconds = int(time.time()) + 3600
    fake = serve({AUTH: [answer(token)], ENQUEUE: [answer(enqueue_response("id"))]})
    client = RemoteCallClient(fake.endpoint, auth_endpoint=fake.endpoint, exchange_token="exchange-secret",
                              requested_permissions=(0, 40, 2), auth_rpc_timeout_ms=5000,
                              auth_retry_interval_ms=1000)
    (exchange,) = fake.records(AUTH)
    assert decoded(exchange, server_pb2.GetInternalWorkingTokenRequest)[0].requested_permissions == [0, 40, 2]
    assert client.enqueue("fn", b"") == "id"
    metadata = dict(map(tuple, fake.records(ENQUEUE)[0]["metadata"]))
    assert metadata["authorization"] == "Bearer working-1"
    assert "x-zorbe-server" in metadata


def test_failed_token_exchange_fails_the_constructor(serve):
    from fakes.pyrpc_harness import AUTH

    fake = serve({AUTH: [answer(code=16, message="bad exchange token")]})
    with pytest.raises(RuntimeError) as info:
        RemoteCallClient(fake.endpoint, auth_endpoint=fake.endpoint, exchange_token="exchange-secret-7",
                         auth_rpc_timeout_ms=2000)
    assert type(info.value) is RuntimeError
    assert str(info.value).startswith("service auth error: ")
    assert "exchange-secret-7" not in str(info.value)
    assert fake.records(ENQUEUE) == []


@pytest.mark.parametrize("in_flight", [False, True], ids=["idle", "call-in-flight"])
def test_interpreter_exits_with_a_live_client(serve, in_flight):
    # A client still referenced at exit (and, in the second case, a daemon
    # thread blocked in a call) must not hold up or crash the shutdown.
    import subprocess
    import sys
    import textwrap

    fake = serve({ENQUEUE: [answer(enqueue_response("id"), delay_ms=3000 if in_flight else 0)]})
    code = textwrap.dedent("""
        import sys, threading, time
        sys.path[:0] = %r
        from zorbecompute._native import RemoteCallClient
        client = RemoteCallClient(%r)
        if %r:
            threading.Thread(target=lambda: client.enqueue("fn", b""), daemon=True).start()
            time.sleep(0.2)
        else:
            client.enqueue("fn", b"")
        print("exiting", flush=True)
    """) % ([p for p in sys.path if p], fake.endpoint, in_flight)
    start = time.monotonic()
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, "exiting\n"), out.stderr
    # The blocked call is abandoned, not awaited.
    assert time.monotonic() - start < 2.5


def test_grpc_log_lines_stay_off_stderr(serve):
    # A TLS handshake against a plaintext server makes gRPC log an error of
    # its own; the user's stderr must not see it.
    import subprocess
    import sys
    import textwrap

    fake = serve({ENQUEUE: [answer(enqueue_response("id"))]})
    code = textwrap.dedent("""
        import sys
        sys.path[:0] = %r
        from zorbecompute._native import RemoteCallClient, RemoteCallTransportError
        try:
            RemoteCallClient(%r)
        except RemoteCallTransportError as error:
            print(error, flush=True)
    """) % ([p for p in sys.path if p], "https://127.0.0.1:%d" % fake.port)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, "transport error: transport error\n"), out.stderr
    assert out.stderr == ""
