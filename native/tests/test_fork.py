"""A RemoteCallClient or VolumeNativeClient alive at fork(): the child never
hangs on its copy and every call there fails at once, while the parent's
client keeps working."""

import gc
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from fakes.pyrpc_harness import ENQUEUE, POLL, RemoteCallFake, answer, enqueue_response, poll_response
from zorbecompute._native import RemoteCallClient

INHERITED = ("runtime error: the client was created in the parent process before fork(); create a new "
             "client in this process")
# The volume client's errors carry no kind prefix.
VOLUME_INHERITED = INHERITED.removeprefix("runtime error: ")
NO_GRPC = "runtime error: this process was forked from one that had connected a client"

# Forking a process with threads is what these tests are about.
pytestmark = pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")


@pytest.fixture
def fake(tmp_path):
    with RemoteCallFake(tmp_path, {"methods": {ENQUEUE: [answer(enqueue_response("call-1"))],
                                               POLL: [answer(poll_response(3, [b"x"]))]}}) as f:
        yield f


def in_child(body, timeout=20.0):
    """Runs body() in a child made by os.fork() and returns its exit code:
    0 when body returns, 1 when it raises; a child still running after
    `timeout` seconds is killed and fails the test as hung."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        except BaseException as e:  # reported through the exit code
            print("child:", repr(e), file=sys.stderr, flush=True)
        finally:
            os._exit(code)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


def calls_fail_at_once(client):
    start = time.monotonic()
    for call in (lambda: client.enqueue("fn", b""), lambda: client.call_ipc("fn", b""),
                 lambda: client.get_result_chunks("id"), lambda: client.purge_function("fn"),
                 client.purge_all):
        with pytest.raises(RuntimeError) as info:
            call()
        assert type(info.value) is RuntimeError
        assert str(info.value) == INHERITED
    poll = client.poll_next("id", "c-2", 2)
    assert (poll["status_name"], poll["cursor"], poll["poll_count"], poll["error_message"]) == (
        "failed", "c-2", 2, INHERITED)
    assert time.monotonic() - start < 1.0


def test_child_calls_fail_at_once_and_it_may_drop_the_client(fake):
    client = RemoteCallClient(fake.endpoint)
    assert client.enqueue("fn", b"") == "call-1"

    def use_then_drop():
        nonlocal client
        calls_fail_at_once(client)
        client = None
        gc.collect()

    assert in_child(use_then_drop) == 0
    # The parent's client never noticed.
    for _ in range(3):
        assert client.enqueue("fn", b"") == "call-1"
    assert client.poll_next("id")["status_name"] == "completed"


def test_child_cannot_connect_a_client_of_its_own(fake):
    client = RemoteCallClient(fake.endpoint)

    def connect_own():
        with pytest.raises(RuntimeError) as info:
            RemoteCallClient(fake.endpoint)
        assert str(info.value).startswith(NO_GRPC)

    assert in_child(connect_own) == 0
    assert client.enqueue("fn", b"") == "call-1"
    assert RemoteCallClient(fake.endpoint).enqueue("fn", b"") == "call-1"


def test_child_that_exits_with_the_client_alive_ends(fake):
    # The interpreter's own exit in the child releases the inherited client.
    code = textwrap.dedent("""
        import os, sys
        sys.path[:0] = %r
        from zorbecompute._native import RemoteCallClient
        client = RemoteCallClient(%r)
        client.enqueue("fn", b"")
        pid = os.fork()
        if pid == 0:
            sys.exit(7)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status), client.enqueue("fn", b""), flush=True)
    """) % ([p for p in sys.path if p], fake.endpoint)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert (out.returncode, out.stdout) == (0, "7 call-1\n"), out.stderr


def _use_inherited(client, results):
    try:
        client.enqueue("fn", b"")
        results.put("no error")
    except RuntimeError as e:
        results.put(str(e))


def _run_fork_children(target, client, count=3):
    """Runs target(client, queue) in `count` multiprocessing children made by
    fork; returns what each put on the queue and their exit codes. A child
    that hangs is killed, so the test fails instead of waiting for ever."""
    context = multiprocessing.get_context("fork")
    results = context.Queue()
    workers = [context.Process(target=target, args=(client, results)) for _ in range(count)]
    for w in workers:
        w.start()
    try:
        got = [results.get(timeout=20) for _ in workers]
    finally:
        for w in workers:
            w.join(timeout=20)
            if w.is_alive():
                w.kill()
    return got, [w.exitcode for w in workers]


def test_multiprocessing_fork_children(fake):
    client = RemoteCallClient(fake.endpoint)
    assert client.enqueue("fn", b"") == "call-1"
    got, exit_codes = _run_fork_children(_use_inherited, client)
    assert got == [INHERITED] * 3
    assert exit_codes == [0, 0, 0]
    assert client.enqueue("fn", b"") == "call-1"


def test_child_drops_an_inherited_volume_client():
    from zorbecompute._native import VolumeNativeClient

    client = VolumeNativeClient("http://127.0.0.1:1", "token")

    def drop():
        nonlocal client
        client = None
        gc.collect()

    assert in_child(drop) == 0
    client = None
    gc.collect()


def volume_calls(local, prepared):
    """Every method of VolumeNativeClient with arguments it accepts: each
    gets past argument conversion, so only the fork check stops it."""
    from zorbecompute._native import StagedFiles

    return [
        ("download_bytes", ("vol", "f.txt")),
        ("download_to_file", ("vol", "f.txt", local / "f.txt")),
        ("download_to_directory", ("vol", local / "dir")),
        ("create_volume", ("vol",)),
        ("get_volume", ("vol",)),
        ("list_volumes", ()),
        ("delete_volume", ("vol",)),
        ("list_volume_versions", ("vol",)),
        ("list_files", ("vol",)),
        ("create_ref", ("vol", "r", 1)),
        ("list_refs", ("vol",)),
        ("delete_ref", ("vol", "r")),
        ("get_commit_status", ("vol", "c-1")),
        ("upload", ("vol", [("a", b"x")])),
        ("stage", ("vol", [("a", b"x")])),
        ("staged_intent", ("vol", StagedFiles())),
        ("stage_remote", ("vol", [("a", "http://127.0.0.1:9/o", 3)])),
        ("commit_staged", ("vol", StagedFiles())),
        ("remove_files", ("vol", [("a", False)])),
        ("prepare_files", ([("a", b"x")],)),
        ("stage_prepared_files", ("vol", prepared)),
        ("resolve_prepared_files", ("vol", "source_code", prepared)),
    ]


@pytest.fixture
def volume_fake():
    from fakes.connect_fake import ConnectFake, reply
    from zorbe.volume.v2 import volume_pb2 as pb

    with ConnectFake() as f:
        f.script({"GetVolume": [reply(pb.GetVolumeResponse(volume=pb.VolumeInfo(volume_id="v-1", name="vol")))]})
        yield f


def test_volume_calls_cover_every_method(tmp_path):
    # A method added later must join the list above, or its fork check goes untested.
    from zorbecompute._native import VolumeNativeClient

    methods = [name for name in vars(VolumeNativeClient) if not name.startswith("__")]
    assert sorted(name for name, _ in volume_calls(tmp_path, None)) == sorted(methods)


def volume_calls_fail_at_once(client, local, prepared):
    start = time.monotonic()
    for name, args in volume_calls(local, prepared):
        with pytest.raises(RuntimeError) as info:
            getattr(client, name)(*args)
        assert (name, type(info.value), str(info.value)) == (name, RuntimeError, VOLUME_INHERITED)
    assert time.monotonic() - start < 1.0


def test_volume_child_calls_fail_at_once_and_the_parent_client_works_on(volume_fake, tmp_path):
    from zorbecompute._native import VolumeNativeClient

    client = VolumeNativeClient(volume_fake.base_url, "token", commit_author="tester")
    assert client.get_volume("vol")["volume"]["volume_id"] == "v-1"
    prepared = client.prepare_files([("a", b"x")])
    seen = len(volume_fake.requests())
    local = tmp_path / "local"
    local.mkdir()

    def use_then_drop():
        nonlocal client
        volume_calls_fail_at_once(client, local, prepared)
        client = None
        gc.collect()

    assert in_child(use_then_drop) == 0
    # Nothing reached the service from the child, and nothing was written.
    assert len(volume_fake.requests()) == seen
    assert list(local.iterdir()) == []
    for _ in range(3):
        assert client.get_volume("vol")["volume"]["volume_id"] == "v-1"


def _use_inherited_volume_client(client, results):
    try:
        client.get_volume("vol")
        results.put("no error")
    except RuntimeError as e:
        results.put(str(e))


def test_volume_client_in_multiprocessing_fork_children(volume_fake):
    from zorbecompute._native import VolumeNativeClient

    client = VolumeNativeClient(volume_fake.base_url, "token")
    assert client.get_volume("vol")["volume"]["volume_id"] == "v-1"
    got, exit_codes = _run_fork_children(_use_inherited_volume_client, client)
    assert got == [VOLUME_INHERITED] * 3
    assert exit_codes == [0, 0, 0]
    assert client.get_volume("vol")["volume"]["volume_id"] == "v-1"
