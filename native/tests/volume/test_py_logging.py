"""The bridge from the volume client's log records to Python `logging`:
configuration, level words, forwarding with levels and logger name, and the
records that must not reach Python."""

import logging
import os
import subprocess
import sys
import textwrap

import pytest

from _volume_native import VolumeNativeClient, VolumeRpcError, configure_volume_client_logging
from fakes.connect_fake import ConnectFake, connect_error, reply

volume_pb2 = pytest.importorskip("zorbe.volume.v2.volume_pb2")


def _run(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_first_call_installs_the_bridge_later_calls_do_not():
    assert _run("""
        from _volume_native import configure_volume_client_logging as configure
        import zorbecompute._native as native
        print(configure(), configure("debug", "other"), native.configure_volume_client_logging())
    """) == ["True", "False", "False"]


@pytest.mark.parametrize("level", ["verbose", "", "   ", "warn ing", "infos", "\u00a0"])
def test_invalid_level_words(level):
    with pytest.raises(ValueError) as info:
        configure_volume_client_logging(level)
    assert str(info.value) == "invalid log level: %s" % level


@pytest.mark.parametrize("args,kwargs,name", [
    ((None,), {}, "level"),
    ((), {"logger_name": None}, "logger_name"),
    ((b"info",), {}, "level"),
])
def test_arguments_must_be_str(args, kwargs, name):
    with pytest.raises(TypeError) as info:
        configure_volume_client_logging(*args, **kwargs)
    assert str(info.value).startswith("argument '%s': " % name)


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.name, record.levelname, record.getMessage(), record.msg))


@pytest.fixture
def capture():
    handler = Capture()
    logger = logging.getLogger("volume.test")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    configure_volume_client_logging("off")


def _list_refs_against(answers, token="t", **client_kwargs):
    with ConnectFake() as fake:
        fake.script({"ListRefs": answers})
        client = VolumeNativeClient(fake.base_url, token, **client_kwargs)
        try:
            return client.list_refs("vol%1")
        except VolumeRpcError as error:
            return error


@pytest.mark.parametrize("word", [" WARNING\t", "Warning", "warn"])
def test_level_words_are_trimmed_and_case_blind(word, capture):
    configure_volume_client_logging(word, "volume.test")
    _list_refs_against([connect_error("unavailable", "busy"), reply(volume_pb2.ListRefsResponse())])
    levels = {level for _, level, _, _ in capture.records}
    assert levels == {"WARNING"}


def test_records_reach_the_named_logger_with_their_levels(capture):
    configure_volume_client_logging("debug", "volume.test")
    refs = _list_refs_against([connect_error("unavailable", "busy"), reply(volume_pb2.ListRefsResponse())])
    assert refs == []
    assert {name for name, _, _, _ in capture.records} == {"volume.test"}
    by_level = {}
    for _, level, message, msg in capture.records:
        by_level.setdefault(level, []).append(message)
        assert msg == message  # passed as the message itself, no arguments
    assert any(m.startswith("rpc ListRefs start") for m in by_level["DEBUG"])
    assert any(m.startswith("rpc unavailable attempt=1/3") for m in by_level["WARNING"])


def test_level_off_stops_forwarding(capture):
    configure_volume_client_logging("debug", "volume.test")
    configure_volume_client_logging("off", "volume.test")
    _list_refs_against([connect_error("unavailable", "busy"), reply(volume_pb2.ListRefsResponse())])
    assert capture.records == []


def test_a_raising_handler_does_not_fail_the_operation(capture):
    class Raising(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler broke")

        def handleError(self, record):
            raise RuntimeError("and so did its error handling")

    logger = logging.getLogger("volume.test")
    raising = Raising()
    logger.addHandler(raising)
    try:
        configure_volume_client_logging("debug", "volume.test")
        refs = _list_refs_against([reply(volume_pb2.ListRefsResponse())])
    finally:
        logger.removeHandler(raising)
    assert refs == []


def test_no_token_or_header_value_in_records(capture):
    configure_volume_client_logging("trace", "volume.test")
    result = _list_refs_against([connect_error("unauthenticated", "no")], token="tok-initial", extra_headers=[("x-extra", "hdr-secret")],
                                token_refresher=lambda: "tok-refreshed")
    assert isinstance(result, VolumeRpcError)
    text = repr(capture.records) + repr(result.args)
    for secret in ("tok-initial", "tok-refreshed", "hdr-secret"):
        assert secret not in text
