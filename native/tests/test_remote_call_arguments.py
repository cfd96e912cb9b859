"""Argument handling of RemoteCallClient: conversion errors in parameter
order with their exact texts, and the auth argument checks. Every failing
case here fails before any connection is tried, so no server is needed for
them; the accepted cases connect to the scripted fake."""

import pytest

from fakes.pyrpc_harness import ENQUEUE, POLL, RemoteCallFake, answer, enqueue_response, poll_response
from zorbecompute._native import RemoteCallClient

ENDPOINT = "http://127.0.0.1:9"  # never reached by the failing cases


def arg_error(name, message):
    return TypeError, "argument '%s': %s" % (name, message)


CONSTRUCTOR_ERRORS = [
    # (args, kwargs, exception type, exact text)
    ((), {}, TypeError, "RemoteCallClient.__new__() missing 1 required positional argument: 'endpoint'"),
    ((ENDPOINT,), {"bogus": 1}, TypeError, "RemoteCallClient.__new__() got an unexpected keyword argument 'bogus'"),
    ((ENDPOINT,), {"endpoint": ENDPOINT}, TypeError,
     "RemoteCallClient.__new__() got multiple values for argument 'endpoint'"),
    ((ENDPOINT,) + (None,) * 12, {}, TypeError,
     "RemoteCallClient.__new__() takes from 1 to 12 positional arguments but 13 were given"),
    ((None,), {}) + arg_error("endpoint", "'NoneType' object cannot be converted to 'PyString'"),
    ((b"http://x",), {}) + arg_error("endpoint", "'bytes' object cannot be converted to 'PyString'"),
    ((ENDPOINT, "k=v"), {}) + arg_error("metadata", "Can't extract `str` to `Vec`"),
    ((ENDPOINT,), {"metadata": {"k": "v"}}) + arg_error("metadata", "'dict' object cannot be converted to 'Sequence'"),
    ((ENDPOINT,), {"metadata": [["k", "v"]]}) + arg_error("metadata", "'list' object cannot be converted to 'PyTuple'"),
    ((ENDPOINT,), {"metadata": [("k", 1)]}) + arg_error("metadata", "'int' object cannot be converted to 'PyString'"),
    ((ENDPOINT,), {"metadata": [("k", "v", "w")]}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ((ENDPOINT,), {"metadata": [("k",)]}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
    ((ENDPOINT,), {"use_tls": 1}) + arg_error("use_tls", "'int' object cannot be converted to 'PyBool'"),
    ((ENDPOINT,), {"use_tls": "yes"}) + arg_error("use_tls", "'str' object cannot be converted to 'PyBool'"),
    ((ENDPOINT,), {"initial_poll_delay_ms": None}) + arg_error(
        "initial_poll_delay_ms", "'NoneType' object cannot be interpreted as an integer"),
    ((ENDPOINT,), {"initial_poll_delay_ms": 1.5}) + arg_error(
        "initial_poll_delay_ms", "'float' object cannot be interpreted as an integer"),
    ((ENDPOINT,), {"initial_poll_delay_ms": -1}, OverflowError, "can't convert negative int to unsigned"),
    ((ENDPOINT,), {"max_poll_delay_ms": 2**64}, OverflowError, "int too big to convert"),
    ((ENDPOINT,), {"max_poll_delay_ms": None}) + arg_error(
        "max_poll_delay_ms", "'NoneType' object cannot be interpreted as an integer"),
    ((ENDPOINT,), {"poll_backoff_multiplier": None}) + arg_error(
        "poll_backoff_multiplier", "must be real number, not NoneType"),
    ((ENDPOINT,), {"poll_backoff_multiplier": "2"}) + arg_error(
        "poll_backoff_multiplier", "must be real number, not str"),
    ((ENDPOINT,), {"max_message_size": -5}, OverflowError, "can't convert negative int to unsigned"),
    ((ENDPOINT,), {"max_message_size": "1"}) + arg_error(
        "max_message_size", "'str' object cannot be interpreted as an integer"),
    ((ENDPOINT,), {"auth_endpoint": 1}) + arg_error("auth_endpoint", "'int' object cannot be converted to 'PyString'"),
    ((ENDPOINT,), {"exchange_token": b"t"}) + arg_error(
        "exchange_token", "'bytes' object cannot be converted to 'PyString'"),
    ((ENDPOINT,), {"requested_permissions": "2"}) + arg_error("requested_permissions", "Can't extract `str` to `Vec`"),
    ((ENDPOINT,), {"requested_permissions": {2}}) + arg_error(
        "requested_permissions", "'set' object cannot be converted to 'Sequence'"),
    ((ENDPOINT,), {"requested_permissions": [2**31]}, OverflowError, "out of range integral type conversion attempted"),
    ((ENDPOINT,), {"requested_permissions": [-2**31 - 1]}, OverflowError,
     "out of range integral type conversion attempted"),
    ((ENDPOINT,), {"auth_rpc_timeout_ms": -1}, OverflowError, "can't convert negative int to unsigned"),
    ((ENDPOINT,), {"auth_retry_interval_ms": "5"}) + arg_error(
        "auth_retry_interval_ms", "'str' object cannot be interpreted as an integer"),
    # Conversions run in parameter order: the first bad one is reported.
    ((None,), {"metadata": "x", "use_tls": 1}) + arg_error(
        "endpoint", "'NoneType' object cannot be converted to 'PyString'"),
    ((ENDPOINT,), {"use_tls": 1, "metadata": "x"}) + arg_error("metadata", "Can't extract `str` to `Vec`"),
    # Conversion errors come before the auth checks.
    ((ENDPOINT,), {"auth_endpoint": "http://auth", "auth_retry_interval_ms": -1}, OverflowError,
     "can't convert negative int to unsigned"),
    # Auth checks: pairing first, then permissions.
    ((ENDPOINT,), {"auth_endpoint": "http://auth"}, RuntimeError,
     "auth_endpoint and exchange_token must be provided together"),
    ((ENDPOINT,), {"exchange_token": "tok"}, RuntimeError, "auth_endpoint and exchange_token must be provided together"),
    ((ENDPOINT,), {"exchange_token": "tok", "requested_permissions": [41]}, RuntimeError,
     "auth_endpoint and exchange_token must be provided together"),
    ((ENDPOINT,), {"auth_endpoint": "http://auth", "exchange_token": "tok", "requested_permissions": [2, 41]},
     RuntimeError, "unknown permission value: 41"),
    ((ENDPOINT,), {"auth_endpoint": "http://auth", "exchange_token": "tok", "requested_permissions": (-1, 99)},
     RuntimeError, "unknown permission value: -1"),
]


@pytest.mark.parametrize("args, kwargs, exc_type, text", CONSTRUCTOR_ERRORS)
def test_constructor_argument_errors(args, kwargs, exc_type, text):
    with pytest.raises(BaseException) as info:
        RemoteCallClient(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == text


def test_renamed_type_error_keeps_the_original_as_cause():
    with pytest.raises(TypeError) as info:
        RemoteCallClient(ENDPOINT, use_tls=1)
    cause = info.value.__cause__
    assert type(cause) is TypeError
    assert str(cause) == "'int' object cannot be converted to 'PyBool'"


@pytest.fixture
def fake(tmp_path):
    script = {"methods": {ENQUEUE: [answer(enqueue_response("id-1"))],
                          POLL: [answer(poll_response(3, [b"r"]))]}}
    with RemoteCallFake(tmp_path, script) as running:
        yield running


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    def __float__(self):
        return 2.0


def test_accepted_argument_forms(fake):
    # Everything optional given in an accepted form; the client connects.
    client = RemoteCallClient(
        fake.endpoint,
        metadata=(("x-one", "1"), ("x-two", "2")),
        use_tls=False,
        initial_poll_delay_ms=Index(0),
        max_poll_delay_ms=2**64 - 1,
        poll_backoff_multiplier=Real(),
        max_message_size=Index(1 << 20),
        requested_permissions=[41, -1],  # ignored without auth arguments
        auth_rpc_timeout_ms=-0,
        auth_retry_interval_ms=None,
    )
    assert client.enqueue("f", b"x") == "id-1"
    metadata = dict(map(tuple, fake.records(ENQUEUE)[0]["metadata"]))
    assert metadata["x-one"] == "1" and metadata["x-two"] == "2"


def test_positional_arguments_follow_the_signature(fake):
    client = RemoteCallClient(fake.endpoint, [("x-pos", "p")], None, 0, 10, 1.0, None, None, None, None, None, None)
    assert client.enqueue("f", b"x") == "id-1"
    assert ["x-pos", "p"] in fake.records(ENQUEUE)[0]["metadata"]


class BytesSub(bytes):
    pass


class StrSub(str):
    pass


METHOD_ERRORS = [
    ("enqueue", ("f", bytearray(b"x")), {}) + arg_error("input_ipc", "'bytearray' object cannot be converted to 'PyBytes'"),
    ("enqueue", ("f", memoryview(b"x")), {}) + arg_error(
        "input_ipc", "'memoryview' object cannot be converted to 'PyBytes'"),
    ("enqueue", ("f", "x"), {}) + arg_error("input_ipc", "'str' object cannot be converted to 'PyBytes'"),
    ("enqueue", (None, b"x"), {}) + arg_error("name", "'NoneType' object cannot be converted to 'PyString'"),
    ("enqueue", ("f", b"x", "k"), {}) + arg_error("metadata", "Can't extract `str` to `Vec`"),
    ("enqueue", ("f", b"x", [("k", "v", "w")]), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("enqueue", ("f",), {}, TypeError, "RemoteCallClient.enqueue() missing 1 required positional argument: 'input_ipc'"),
    ("call_ipc", (), {}, TypeError,
     "RemoteCallClient.call_ipc() missing 2 required positional arguments: 'name' and 'input_ipc'"),
    ("call_ipc", ("f", bytearray()), {}) + arg_error("input_ipc", "'bytearray' object cannot be converted to 'PyBytes'"),
    ("poll_next", ("id",), {"poll_count": None}) + arg_error(
        "poll_count", "'NoneType' object cannot be interpreted as an integer"),
    ("poll_next", ("id",), {"poll_count": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("poll_next", ("id", b"c"), {}) + arg_error("cursor", "'bytes' object cannot be converted to 'PyString'"),
    ("poll_next", ("id", None, 0, 1), {}, TypeError,
     "RemoteCallClient.poll_next() takes from 1 to 3 positional arguments but 4 were given"),
    ("get_result_chunks", (1,), {}) + arg_error("call_id", "'int' object cannot be converted to 'PyString'"),
    ("get_result_chunks", ("a", "b"), {}, TypeError,
     "RemoteCallClient.get_result_chunks() takes 1 positional arguments but 2 were given"),
    ("purge_function", (), {"name": "f"}, TypeError,
     "RemoteCallClient.purge_function() got an unexpected keyword argument 'name'"),
]


@pytest.mark.parametrize("method, args, kwargs, exc_type, text", METHOD_ERRORS)
def test_method_argument_errors(fake, method, args, kwargs, exc_type, text):
    client = RemoteCallClient(fake.endpoint)
    with pytest.raises(BaseException) as info:
        getattr(client, method)(*args, **kwargs)
    assert type(info.value) is exc_type
    assert str(info.value) == text
    # A failed call leaves the client usable and sent nothing.
    assert fake.records() == []
    assert client.enqueue("f", b"x") == "id-1"


def test_purge_all_takes_no_arguments(fake):
    client = RemoteCallClient(fake.endpoint)
    with pytest.raises(TypeError):
        client.purge_all(1)


def test_text_and_bytes_subclasses_are_accepted(fake):
    client = RemoteCallClient(StrSub(fake.endpoint))
    assert client.enqueue(StrSub("f"), BytesSub(b"\x00payload"), metadata=[(StrSub("x-k"), StrSub("v"))]) == "id-1"
    from zorbe.runtime.v1 import runtime_pb2

    request = runtime_pb2.EnqueueRemoteCallRequest.FromString(bytes.fromhex(fake.records(ENQUEUE)[0]["requests"][0]))
    assert request.function_name == "f"
    assert request.input.input_ipc == b"\x00payload"
