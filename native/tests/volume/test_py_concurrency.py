"""The call model under threads: the interpreter lock is free while a call
waits, calls on one client overlap, the calling thread runs the Python code
of its own call (token refresher, logging handler), also for the lanes of a
large directory download, and such code cannot block on a runtime. Also the
size of the runtime a client starts."""

import contextvars
import logging
import os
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


# ---- the calling thread drives its own call ----

class ThreadOfRecords(logging.Handler):
    """Notes the thread each record is handled on, and the thread (ident and
    name) that the record names."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.threads = []
        self.named = set()

    def emit(self, record):
        self.threads.append(threading.get_ident())
        self.named.add((record.thread, record.threadName))


def _refs_after_a_rejected_token(fake, store, tmp_path, refresher):
    fake.script({"ListRefs": [connect_error("unauthenticated", "expired"), reply(pb.ListRefsResponse())]})
    client = VolumeNativeClient(fake.base_url, "t", token_refresher=refresher)
    assert client.list_refs("vol") == []
    return 1


def _directory_upload(fake, store, tmp_path, refresher):
    tree = tmp_path / "tree"
    (tmp_path / "tree" / "sub").mkdir(parents=True)
    for i in range(6):
        (tree / ("f%d" % i)).write_bytes(b"%d" % i * 1000)
    (tree / "sub" / "big").write_bytes(os.urandom(9 << 20))  # its own chunk route beside the packs
    commit = pb.CommitVersionResponse(status=pb.CommitStatus(commit_id="c", result=2,
                                                             version=pb.VersionInfo(version_id=7, commit_id="c")))
    fake.script({"RequestUploadURLs": [{"upload_urls": {"base": store.url("/b"), "exists": []}}],
                 "CommitVersion": [connect_error("unauthenticated", "expired"), reply(commit)]})
    client = VolumeNativeClient(fake.base_url, "t", commit_author="tester", token_refresher=refresher)
    assert len(client.upload("vol", tree)) == 1
    return 1


def _directory_download(fake, store, tmp_path, refresher):
    files = [pb.FileInfo(path="d%d/x.txt" % i, kind=1, size=1) for i in range(4)]
    answers = [reply(pb.GetFileResponse(file=f, version=pb.VersionInfo(version_id=3), inline_data=b"1"))
               for f in files]
    fake.script({"ListFiles": [connect_error("unauthenticated", "expired"), reply(pb.ListFilesResponse(files=files))],
                 "GetFile": answers})
    client = VolumeNativeClient(fake.base_url, "t", token_refresher=refresher)
    client.download_to_directory("vol", tmp_path / "out")
    assert len(list((tmp_path / "out").rglob("x.txt"))) == 4
    return 1


def _files_answered_inline(count):
    files = [pb.FileInfo(path="f%02d" % i, kind=1, size=1) for i in range(count)]
    answers = [reply(pb.GetFileResponse(file=f, version=pb.VersionInfo(version_id=3), inline_data=b"1"))
               for f in files]
    return files, answers


def _large_directory_download(fake, store, tmp_path, refresher):
    # Enough files for lanes; one of their GetFile calls meets a rejected token.
    files, answers = _files_answered_inline(40)
    fake.script({"ListFiles": [reply(pb.ListFilesResponse(files=files))],
                 "GetFile": [connect_error("unauthenticated", "expired")] + answers})
    client = VolumeNativeClient(fake.base_url, "t", token_refresher=refresher)
    client.download_to_directory("vol", tmp_path / "out")
    assert len(list((tmp_path / "out").glob("f*"))) == 40
    return 1


@pytest.mark.parametrize("operation", [_refs_after_a_rejected_token, _directory_upload, _directory_download,
                                       _large_directory_download],
                         ids=["list_refs", "upload_directory", "download_to_directory", "download_on_lanes"])
def test_records_and_refresher_run_on_the_calling_thread(fake, store, tmp_path, operation):
    """The calling thread drives its operation: no record or refresher call
    arrives on a runtime thread or a lane (each would also cost a fresh
    thread state), and every record names the calling thread."""
    refresher_threads = []

    def refresher():
        refresher_threads.append(threading.get_ident())
        return "t2"

    handler = ThreadOfRecords()
    logger = logging.getLogger("volume.caller")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    results = []
    try:
        configure_volume_client_logging("trace", "volume.caller")
        # A thread of its own, so that the main thread cannot pass by accident.
        caller = threading.Thread(target=lambda: results.append((threading.get_ident(),
                                                                 operation(fake, store, tmp_path, refresher))),
                                  name="the-caller")
        caller.start()
        caller.join()
    finally:
        configure_volume_client_logging("off")
        logger.removeHandler(handler)
    assert len(results) == 1, "the operation failed"
    ident = results[0][0]
    assert handler.threads and refresher_threads == [ident]
    assert set(handler.threads) == {ident}
    assert handler.named == {(ident, "the-caller")}


def test_a_large_directory_download_keeps_the_callers_thread_state(fake, tmp_path):
    """On lanes too, the refresher and the logging handler see the calling
    thread's thread-locals and context variables, no Python thread is made
    for them, and the first entries start in listing order."""
    files, answers = _files_answered_inline(40)
    fake.script({"ListFiles": [reply(pb.ListFilesResponse(files=files))],
                 "GetFile": [connect_error("unauthenticated", "expired")] + answers})
    local = threading.local()
    marker = contextvars.ContextVar("marker")
    seen = []

    def note(what):
        seen.append((what, getattr(local, "value", None), marker.get(None), threading.active_count()))

    def refresher():
        note("refresher")
        return "t2"

    class Notes(logging.Handler):
        def emit(self, record):
            note(record.getMessage())

    handler = Notes(logging.DEBUG)
    logger = logging.getLogger("volume.state")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    counts = []

    def call():
        local.value = "caller's local"
        marker.set("caller's context")
        client = VolumeNativeClient(fake.base_url, "t", token_refresher=refresher)
        counts.append(threading.active_count())
        client.download_to_directory("vol", tmp_path / "out")
        counts.append(threading.active_count())

    try:
        configure_volume_client_logging("debug", "volume.state")
        caller = threading.Thread(target=call)
        caller.start()
        caller.join()
    finally:
        configure_volume_client_logging("off")
        logger.removeHandler(handler)
    assert len(counts) == 2, "the download failed"
    # No Python thread came and went for a record or the refresher.
    assert {count for _, _, _, count in seen} == {counts[0]} and counts[1] == counts[0]
    assert [what for what, _, _, _ in seen].count("refresher") == 1
    assert len(seen) > 3 * len(files)
    assert {(value, context) for _, value, context, _ in seen} == {("caller's local", "caller's context")}
    # Each entry's start is recorded before its GetFile goes out. An entry
    # that ends at once may let the next one on its lane start before the
    # other lanes' first: only the lanes' first entries keep listing order.
    started = [what.split(" path=")[1].split(" ")[0] for what, _, _, _ in seen if what.startswith("download start")]
    assert sorted(started) == [f.path for f in files]
    first = ["f00", "f01", "f02", "f03"]
    assert [path for path in started if path in first] == first


def test_a_large_directory_download_refreshes_once_and_refuses_calls_from_the_refresher(fake, tmp_path):
    """A directory download of many files works on them in lane threads: the
    records of every file still reach the logger, a rejected token is
    refreshed once, and a call from that refresher raises instead of
    blocking the calling thread that the lanes wait for."""
    # Listed as large, so that they go to lanes; the answers are one byte.
    files = [pb.FileInfo(path="d%d/f%02d" % (i // 10, i), kind=1, size=1 << 20) for i in range(24)]
    answers = [reply(pb.GetFileResponse(file=pb.FileInfo(path=f.path, kind=1, size=1),
                                        version=pb.VersionInfo(version_id=3), inline_data=b"1"))
               for f in files]
    fake.script({"ListFiles": [reply(pb.ListFilesResponse(files=files))],
                 "GetFile": [connect_error("unauthenticated", "expired")] + answers})
    refreshed = []

    def refresher():
        try:
            holder["client"].list_refs("vol")
            refreshed.append("not refused")
        except BaseException as error:  # noqa: B036 - the internal failure is a BaseException
            refreshed.append(type(error).__name__)
        return "t2"

    holder = {"client": VolumeNativeClient(fake.base_url, "t", token_refresher=refresher)}
    messages = []

    class Messages(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    handler = Messages(logging.DEBUG)
    logger = logging.getLogger("volume.lanes")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        configure_volume_client_logging("info", "volume.lanes")
        holder["client"].download_to_directory("vol", tmp_path / "out")
    finally:
        configure_volume_client_logging("off")
        logger.removeHandler(handler)
        holder.clear()
    assert sorted(p.relative_to(tmp_path / "out").as_posix() for p in (tmp_path / "out").rglob("f*")) == \
        sorted(f.path for f in files)
    assert refreshed == ["InternalError"]
    completed = [m for m in messages if m.startswith("download complete")]
    assert sorted(m.split(" path=")[1].split(" ")[0] for m in completed) == sorted(f.path for f in files)
