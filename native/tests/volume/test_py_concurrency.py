"""The call model under threads: the interpreter lock is free while a call
waits, calls on one client overlap, and Python code that the runtime's
threads run (token refresher, logging handler) cannot block on a runtime."""

import logging
import threading
import time

import pytest

from _volume_native import VolumeNativeClient, VolumeRpcError, configure_volume_client_logging
from fakes.connect_fake import ConnectFake, connect_error, reply

pb = pytest.importorskip("zorbe.volume.v2.volume_pb2")


def slow_refs(delay_ms):
    answer = reply(pb.ListRefsResponse(refs=[pb.RefInfo(name="m")]))
    answer["delay_ms"] = delay_ms
    return answer


def test_other_python_threads_run_during_a_call():
    with ConnectFake() as fake:
        fake.script({"ListRefs": [slow_refs(800)]})
        client = VolumeNativeClient(fake.base_url, "t")
        ticks = []
        stop = threading.Event()

        def spin():
            while not stop.is_set():
                ticks.append(time.monotonic())
                time.sleep(0.01)

        spinner = threading.Thread(target=spin)
        spinner.start()
        try:
            started = time.monotonic()
            assert client.list_refs("vol")[0]["name"] == "m"
            finished = time.monotonic()
        finally:
            stop.set()
            spinner.join()
        during = [t for t in ticks if started < t < finished]
        assert len(during) >= 20


def test_two_calls_on_one_client_run_at_once():
    with ConnectFake() as fake:
        fake.script({"ListRefs": [slow_refs(1000)]})
        client = VolumeNativeClient(fake.base_url, "t")
        results = []
        threads = [threading.Thread(target=lambda: results.append(client.list_refs("vol"))) for _ in range(2)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        assert len(results) == 2
        assert fake.peak_concurrency() == 2
        assert elapsed < 1.9


def test_a_call_from_the_refresher_raises_instead_of_hanging():
    with ConnectFake() as fake:
        fake.script({"ListRefs": [connect_error("unauthenticated", "expired")]})
        holder = {}

        def refresh():
            holder["client"].list_refs("vol")
            return "never"

        holder["client"] = VolumeNativeClient(fake.base_url, "t", token_refresher=refresh)
        with pytest.raises(VolumeRpcError) as info:
            holder["client"].list_refs("vol")
        code, message = info.value.args
        assert code == "transport"
        assert "Original error: token refresher failed: InternalError: " in message
        holder.clear()


def test_a_call_from_a_logging_handler_raises_instead_of_hanging():
    seen = []
    with ConnectFake() as fake:
        fake.script({"ListRefs": [reply(pb.ListRefsResponse())]})
        client = VolumeNativeClient(fake.base_url, "t")

        class Reentrant(logging.Handler):
            def emit(self, record):
                try:
                    client.list_refs("other")
                except BaseException as error:  # noqa: B036 - the internal failure is a BaseException
                    seen.append(type(error).__name__)

        logger = logging.getLogger("volume.reentrant")
        handler = Reentrant()
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        try:
            configure_volume_client_logging("debug", "volume.reentrant")
            assert client.list_refs("vol") == []
        finally:
            configure_volume_client_logging("off")
            logger.removeHandler(handler)
    assert seen and set(seen) == {"InternalError"}
