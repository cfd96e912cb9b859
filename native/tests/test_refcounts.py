"""Reference counts stay level across many calls of every module function and
client method, answers and errors alike. Needs a debug interpreter
(sys.gettotalrefcount); make test-pydebug runs it."""

import sys
import time

import pytest

from fakes.pyrpc_harness import (AUTH, CALL, ENQUEUE, POLL, PURGE, RemoteCallFake, answer, call_response,
                                 enqueue_response, free_port, poll_response, purge_response)
from refcounts import growth
import zorbecompute._native as native

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")

# A leak of one reference per call would grow the total by refcounts.ROUNDS
# (300). The first action measured in a test has been seen to grow it by up
# to about 60 while the debug interpreter settles, every later one by a few.
SLACK = 100


def assert_level(grown):
    assert {name: g for name, g in grown.items() if g > SLACK} == {}, grown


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
        "connect and release": lambda: native.RemoteCallClient(good.endpoint, metadata=[("x-a", "1")]),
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
    assert_level(grown)


def test_client_methods_keep_reference_counts_level(fakes):
    grown = {name: growth(action) for name, action in client_actions(*fakes).items()}
    assert_level(grown)


def test_client_construction_keeps_reference_counts_level(fakes):
    good, _ = fakes
    grown = {name: growth(action) for name, action in constructor_actions(good).items()}
    assert_level(grown)


@pytest.fixture(scope="module")
def volume_fakes(tmp_path_factory):
    """The volume service answering every method with full messages, one
    failing every method, one whose files come in chunks from an object
    store, and one whose second chunk is missing from the store."""
    import urllib.request

    from fakes.connect_fake import ConnectFake, connect_error, reply
    from fakes.object_store_fake import ObjectStoreFake
    from zorbe.volume.v2 import volume_pb2 as pb

    stamp = {"seconds": 1_700_000_000, "nanos": 5_000_000}
    volume = pb.VolumeInfo(volume_id="v-1", name="vol", created_at=stamp, ref="main")
    version = pb.VersionInfo(version_id=3, sequence_number=2, parent_id=1, created_at=stamp, commit_id="c-1")
    ref = pb.RefInfo(name="r", version_id=3, updated_at=stamp, parent_version_id=2)
    files = [pb.FileInfo(path="d", kind=2, mode=0o755, updated_at=stamp),
             pb.FileInfo(path="d/f.txt", size=5, kind=1, mode=0o644, updated_at=stamp, hash="h")]
    with ConnectFake() as good, ConnectFake() as bad, ConnectFake() as chunky, ConnectFake() as halfway, \
            ConnectFake() as uploads, ObjectStoreFake() as store:
        chunk = b"chunk"
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        opener.open(urllib.request.Request(store.signed_url("/b/c0"), data=chunk, method="PUT"), timeout=10).close()
        chunked = pb.GetFileResponse(
            file=pb.FileInfo(path="big", size=len(chunk), kind=1), version=version,
            chunked=pb.ChunkedFileContent(chunks=[pb.SignedChunkRef(
                signed_download_uri=store.signed_url("/b/c0"), offset=0, size=len(chunk))]))
        missing = pb.GetFileResponse()
        missing.CopyFrom(chunked)
        missing.file.size = 2 * len(chunk)
        missing.chunked.chunks.add(signed_download_uri=store.signed_url("/b/none"), offset=len(chunk),
                                   size=len(chunk))
        inline = pb.GetFileResponse(file=files[1], version=version, inline_data=b"hello")
        good.script({
            "CreateVolume": [reply(pb.CreateVolumeResponse(volume=volume))],
            "GetVolume": [reply(pb.GetVolumeResponse(volume=volume, version=version))],
            "ListVolumes": [reply(pb.ListVolumesResponse(
                volumes=[pb.ListedVolume(name="vol", created_at=stamp, volume_id="v-1")], next_cursor="n"))],
            "DeleteVolume": [reply(pb.DeleteVolumeResponse())],
            "ListVolumeVersions": [reply(pb.ListVolumeVersionsResponse(versions=[version], next_cursor="n"))],
            "ListFiles": [reply(pb.ListFilesResponse(files=files, version=version))],
            "CreateRef": [reply(pb.CreateRefResponse(ref=ref))],
            "ListRefs": [reply(pb.ListRefsResponse(refs=[ref, pb.RefInfo(name="main")]))],
            "DeleteRef": [reply(pb.DeleteRefResponse())],
            "GetCommitStatus": [reply(pb.GetCommitStatusResponse(
                status=pb.CommitStatus(commit_id="c-1", result=1, version=version, created_at=stamp),
                diff=pb.VersionDiff(added=["a"], modified=["b"], removed=["c"])))],
            "GetFile": [reply(inline)],
        })
        failures = {method: [connect_error("not_found", "gone")] for method in (
            "CreateVolume", "GetVolume", "ListVolumes", "DeleteVolume", "ListVolumeVersions", "ListFiles",
            "CreateRef", "DeleteRef", "GetCommitStatus", "GetFile")}
        # Rejected tokens make the client call its refresher and resend.
        failures["ListRefs"] = [connect_error("unauthenticated", "expired")]
        bad.script(failures)
        chunky.script({"GetFile": [reply(chunked)]})
        halfway.script({"GetFile": [reply(missing)]})
        # Uploads land, and the prepared files of PREPARED are committed already.
        from zorbecompute._native import VolumeNativeClient

        committed = pb.CommitStatus(commit_id="c-2", result=COMMITTED, version=version)
        prepared_id = VolumeNativeClient(uploads.base_url, "tok").prepare_files(PREPARED).commit_id
        uploads.script({
            "RequestUploadURLs": [{"upload_urls": {"base": store.url("/b"), "exists": []}}],
            "CommitVersion": [reply(pb.CommitVersionResponse(status=committed))],
            "GetCommitStatus": [reply(pb.GetCommitStatusResponse(status=pb.CommitStatus(
                commit_id=prepared_id, result=COMMITTED,
                version=pb.VersionInfo(version_id=4, commit_id=prepared_id))))],
        })
        yield (good, bad, chunky, halfway, uploads, tmp_path_factory.mktemp("volume-refcounts"),
               store.signed_url("/b/c0"))


# Files given to prepare_files, the same in every run.
PREPARED = [("a.py", b"print(1)\n"), ("pkg/b.py", b"import a\n", {"mode": 0o600})]
COMMITTED = 2


def volume_client_actions(good, bad, chunky, halfway, uploads, local, remote_source):
    from zorbecompute._native import StagedFiles, VolumeNativeClient, VolumeRpcError

    client = VolumeNativeClient(good.base_url, "tok", env_id="env-1", extra_headers=[("x-a", "1")])
    failing = VolumeNativeClient(bad.base_url, "tok")
    refreshing = VolumeNativeClient(bad.base_url, "tok", token_refresher=lambda: "tok-2")
    chunks = VolumeNativeClient(chunky.base_url, "tok")
    broken_chunks = VolumeNativeClient(halfway.base_url, "tok")
    config = {"chunk_concurrency": 2, "max_chunk_retries": 1}
    uploader = VolumeNativeClient(uploads.base_url, "tok", commit_author="tester")
    files = [("small", b"hello", {"mode": 0o640}), ("big", bytes(range(256)) * 12), ("empty", b"")]
    upload_config = {"chunk_size": 1024, "max_pack_bytes": 2048}
    prepared = uploader.prepare_files(PREPARED)
    actions = {
        "create_volume": lambda: client.create_volume("vol", volume_type="source_code"),
        "get_volume": lambda: client.get_volume("vol", version_id=3),
        "list_volumes": lambda: client.list_volumes(limit=10, cursor="c", name_prefix="v"),
        "delete_volume": lambda: client.delete_volume("vol"),
        "list_volume_versions": lambda: client.list_volume_versions("vol", ref_name="main"),
        "list_files": lambda: client.list_files("vol", path="d", limit=5),
        "create_ref": lambda: client.create_ref("vol", "r", 3),
        "list_refs": lambda: client.list_refs("vol"),
        "delete_ref": lambda: client.delete_ref("vol", "r"),
        "get_commit_status": lambda: client.get_commit_status("vol", "c-1"),
        "download_bytes": lambda: client.download_bytes("vol", "f.txt", config=config),
        "download_bytes chunked": lambda: chunks.download_bytes("vol", "big", config=config),
        "download_bytes failing half-way": raises(VolumeRpcError, broken_chunks.download_bytes, "vol", "big",
                                                  config=config),
        "download_to_file": lambda: client.download_to_file("vol", "f.txt", local / "one" / "f.txt"),
        "download_to_directory": lambda: client.download_to_directory("vol", str(local / "tree"), version_id=3),
        "upload": lambda: uploader.upload("vol", files, upload_config),
        "stage and commit_staged": lambda: uploader.commit_staged(
            "vol", uploader.stage("vol", files, upload_config), max_commit_retries=1),
        "staged_intent": lambda: uploader.staged_intent("vol", StagedFiles(), removes=[("gone", True)]),
        "stage_remote": lambda: uploader.stage_remote("vol", [("r", remote_source, 5)]),
        "remove_files": lambda: uploader.remove_files("vol", [("a", False), ("d", True)]),
        "prepare_files": lambda: uploader.prepare_files(PREPARED, ref_name="dev"),
        "stage_prepared_files": lambda: uploader.stage_prepared_files("vol", prepared),
        "resolve_prepared_files": lambda: uploader.resolve_prepared_files("vol", "source_code", prepared),
        "upload error": raises(VolumeRpcError, failing.upload, "vol", files),
        "prepare_files error": raises(TypeError, uploader.prepare_files, [("a", 1)]),
        "bad argument type": raises(TypeError, client.get_volume, 1),
        "missing argument": raises(TypeError, client.create_ref, "vol", "r"),
        "unknown keyword": raises(TypeError, client.list_refs, "vol", x=1),
        "bad volume type": raises(ValueError, client.create_volume, "vol", volume_type="nope"),
        "bad config": raises(TypeError, client.download_bytes, "vol", "f", config={"max_chunk_retries": None}),
        "version out of range": raises(OverflowError, client.create_ref, "vol", "r", -1),
        "refresher called on a rejected token": raises(VolumeRpcError, refreshing.list_refs, "vol"),
    }
    for name in ("create_volume", "get_volume", "list_volumes", "delete_volume", "list_volume_versions",
                 "list_files", "list_refs", "get_commit_status", "download_bytes"):
        args = {"create_volume": ("vol",), "list_volumes": (), "get_commit_status": ("vol", "c-1"),
                "download_bytes": ("vol", "f")}.get(name, ("vol",))
        actions[name + " error"] = raises(VolumeRpcError, getattr(failing, name), *args)
    actions["download_to_file error"] = raises(VolumeRpcError, failing.download_to_file, "vol", "f", local / "x")
    actions["download_to_directory error"] = raises(VolumeRpcError, failing.download_to_directory, "vol", local)
    actions["create_ref error"] = raises(VolumeRpcError, failing.create_ref, "vol", "r", 1)
    actions["delete_ref error"] = raises(VolumeRpcError, failing.delete_ref, "vol", "r")
    return actions


def volume_module_actions(good):
    import _volume_native
    from zorbecompute._native import PreparedFiles, StagedFiles, VolumeNativeClient

    staged, other = StagedFiles(), StagedFiles()
    return {
        "connect and release": lambda: VolumeNativeClient(good.base_url, "tok", token_refresher=lambda: "t"),
        "stand-alone module client": lambda: _volume_native.VolumeNativeClient(good.base_url, "tok"),
        "constructor bad option": raises(TypeError, VolumeNativeClient, good.base_url, "tok", extra_headers=1),
        "constructor missing token": raises(TypeError, VolumeNativeClient, good.base_url),
        "staged files": lambda: (StagedFiles(), staged.extend(other), len(staged)),
        "staged extend with itself": raises(RuntimeError, staged.extend, staged),
        "staged extend bad type": raises(TypeError, staged.extend, 1),
        "prepared files not constructible": raises(TypeError, PreparedFiles),
        "logging level": lambda: _volume_native.configure_volume_client_logging("debug", "zorbe.refcounts"),
        "logging bad level": raises(ValueError, _volume_native.configure_volume_client_logging, "loud"),
        "logging bad argument": raises(TypeError, _volume_native.configure_volume_client_logging, None),
    }


@pytest.fixture
def volume_log():
    """Volume log lines go through Python logging to a logger filter that
    formats and drops them: the bridge's records are exercised, and none is
    kept (pytest's log capture would keep every record that reached a
    handler)."""
    import logging

    import _volume_native

    class Drop(logging.Filter):
        def filter(self, record):
            record.getMessage()
            return False

    logger = logging.getLogger("zorbe.refcounts")
    drop = Drop()
    logger.addFilter(drop)
    _volume_native.configure_volume_client_logging("debug", "zorbe.refcounts")
    try:
        yield
    finally:
        _volume_native.configure_volume_client_logging("off")
        logger.removeFilter(drop)


def test_volume_client_methods_keep_reference_counts_level(volume_fakes, volume_log):
    grown = {name: growth(action) for name, action in volume_client_actions(*volume_fakes).items()}
    assert_level(grown)


def test_volume_module_functions_keep_reference_counts_level(volume_fakes, volume_log):
    grown = {name: growth(action) for name, action in volume_module_actions(volume_fakes[0]).items()}
    assert_level(grown)
