"""The upload, staging and commit methods of VolumeNativeClient against the
Connect fake and the object store fake: argument rules, routes and objects
as stored, one commit per upload, the commit loop as Python sees it,
StagedFiles handles, serialized intents, removals and remote sources."""

import os
import re

import pytest

from _volume_native import StagedFiles, VolumeNativeClient, VolumeRpcError
from fakes.connect_fake import connect_error, reply

pb = pytest.importorskip("zorbe.volume.v2.volume_pb2")

UUID7 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
FILE_TREE_ID = re.compile(r"^[0-9a-f]{64}$")


def client_for(fake):
    # A configured author keeps the who-am-i lookup out of the request logs.
    return VolumeNativeClient(fake.base_url, "tok", commit_author="tester")


def status(result, commit_id="c"):
    return pb.CommitStatus(commit_id=commit_id, result=result, version=pb.VersionInfo(version_id=7, commit_id=commit_id))


def commit_answer(result=2, commit_id="c"):
    return reply(pb.CommitVersionResponse(status=status(result, commit_id)))


def script(fake, store, commits=None, exists=()):
    fake.script({
        "RequestUploadURLs": [{"upload_urls": {"base": store.url("/b"), "exists": list(exists)}}],
        "CommitVersion": commits or [commit_answer()],
    })


def intents(fake):
    return [call.intent for call in fake.calls("CommitVersion")]


def stored(store):
    """Stored objects by object key (the signed URLs are <store>/b/<key>)."""
    return {path[len("/b/"):]: body for path, body in store.objects().items() if path.startswith("/b/")}


def put_source(store, path, data):
    import urllib.request

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(urllib.request.Request(store.url(path), data=data, method="PUT"), timeout=10).close()


# ---- argument rules: nothing reaches the service ----

ARGUMENT_ERRORS = [
    # (method, args, kwargs, exception, message)
    ("upload", (5, []), {}, TypeError, "argument 'volume': 'int' object cannot be converted to 'PyString'"),
    ("upload", ("v", []), {"config": []}, TypeError, "argument 'config': 'list' object cannot be converted to 'PyDict'"),
    ("upload", ("v", []), {"config": {"Batch_size": 1}}, ValueError, 'unknown upload config key "Batch_size"'),
    ("upload", ("v", []), {"config": {1: 1}}, ValueError, "upload config keys must be strings"),
    ("upload", ("v", []), {"config": {"batch_size": None}}, TypeError,
     "'NoneType' object cannot be interpreted as an integer"),
    ("upload", ("v", []), {"config": {"batch_size": -1}}, OverflowError, "can't convert negative int to unsigned"),
    ("upload", ("v", []), {"ref_name": b"main"}, TypeError,
     "argument 'ref_name': 'bytes' object cannot be converted to 'PyString'"),
    ("upload", ("v", 5), {}, TypeError,
     "upload source must be a path-like or an iterable of (path, content[, metadata]) tuples"),
    ("upload", ("v", b"ab"), {}, TypeError, "upload tuple must have a path as first element"),
    ("upload", ("v", [("a", 5)]), {}, TypeError, "upload content must be bytes or a path-like object"),
    ("upload", ("v", [("a", b"", "meta")]), {}, TypeError, "upload metadata must be a dict"),
    ("upload", ("v", [("a", "/nonexistent/zorbe")]), {}, VolumeRpcError,
     ("transport", "No such file or directory")),
    ("stage", ("v", [("a",)]), {}, TypeError, "upload tuple must have content as second element"),
    ("stage", ("v", [], []), {}, TypeError, "argument 'config': 'list' object cannot be converted to 'PyDict'"),
    ("stage_remote", ("v", 5), {}, TypeError,
     "remote upload source must be an iterable of (path, url, size[, metadata]) tuples"),
    ("stage_remote", ("v", [("a", "http://x/o")]), {}, TypeError, "remote upload tuple must have a size"),
    ("commit_staged", ("v", []), {}, TypeError, "argument 'staged': 'list' object cannot be converted to 'StagedFiles'"),
    ("commit_staged", ("v", StagedFiles()), {"max_commit_retries": None}, TypeError,
     "argument 'max_commit_retries': 'NoneType' object cannot be interpreted as an integer"),
    ("commit_staged", ("v", StagedFiles()), {"max_commit_retries": -1}, OverflowError,
     "can't convert negative int to unsigned"),
    ("commit_staged", ("v",), {}, TypeError, None),
    ("staged_intent", ("v", StagedFiles()), {"volume_type": "SOURCE_CODE"}, ValueError,
     'unknown volume_type "SOURCE_CODE"'),
    ("staged_intent", ("v", StagedFiles()), {"volume_type": ""}, ValueError, 'unknown volume_type ""'),
    ("staged_intent", ("v", StagedFiles()), {"removes": "a"}, TypeError,
     "argument 'removes': Can't extract `str` to `Vec`"),
    ("remove_files", ("v", "a"), {}, TypeError, "argument 'paths': Can't extract `str` to `Vec`"),
    ("remove_files", ("v", [("a", True, 1)]), {}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ("remove_files", ("v", [["a", True]]), {}, TypeError,
     "argument 'paths': 'list' object cannot be converted to 'PyTuple'"),
    ("remove_files", ("v", [("a", 1)]), {}, TypeError, "argument 'paths': 'int' object cannot be converted to 'PyBool'"),
    ("remove_files", ("v", []), {"max_commit_retries": None}, TypeError,
     "argument 'max_commit_retries': 'NoneType' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("method,args,kwargs,exception,message", ARGUMENT_ERRORS)
def test_argument_errors_send_nothing(fake, method, args, kwargs, exception, message):
    fake.script({})
    with pytest.raises(exception) as caught:
        getattr(client_for(fake), method)(*args, **kwargs)
    if isinstance(message, tuple):
        assert caught.value.args == message
    elif message is not None:
        assert str(caught.value) == message
    assert fake.requests() == []


def test_path_like_sources_are_directories(fake, tmp_path):
    fake.script({})
    client = client_for(fake)
    (tmp_path / "file").write_bytes(b"x")
    for source in (str(tmp_path / "file"), tmp_path / "file", tmp_path / "missing"):
        with pytest.raises(VolumeRpcError) as caught:
            client.upload("v", source)
        assert caught.value.args[0] == "transport"
        with pytest.raises(VolumeRpcError) as caught:
            client.stage("v", source)
        assert caught.value.args[0] == "transport"
    (tmp_path / "empty").mkdir()
    assert client.upload("v", tmp_path / "empty") == []
    assert len(client.stage("v", str(tmp_path / "empty"))) == 0
    assert fake.requests() == []


# ---- what is not a regular file ----

def _fifo(d):
    os.mkfifo(d / "fifo")
    return str(d / "fifo")


def _socket(d):
    import socket

    with socket.socket(socket.AF_UNIX) as bound:  # the file stays
        bound.bind(str(d / "socket"))
    return str(d / "socket")


SPECIALS = [
    # (name, maker of the special file in a directory, returning its path)
    ("FIFO", _fifo),
    ("socket", _socket),
    ("/dev/zero", lambda d: "/dev/zero"),
    ("/dev/urandom", lambda d: "/dev/urandom"),
    ("a file of /proc", lambda d: "/proc/self/status"),
]


@pytest.mark.parametrize("method", ["upload", "stage", "prepare_files"])
@pytest.mark.parametrize("name,make", SPECIALS, ids=[name for name, _ in SPECIALS])
def test_what_is_not_a_regular_file_is_refused_naming_it(fake, tmp_path, method, name, make):
    # Measured empty (or at all) and stored, a FIFO, socket, device or file
    # of /proc would pass for a file of no bytes, or of some the reads make
    # up; given directly or through a link it fails before anything is sent.
    special = make(tmp_path)
    link = tmp_path / "link"
    os.symlink(special, link)
    fake.script({})
    client = client_for(fake)
    call = {"upload": lambda source: client.upload("v", source), "stage": lambda source: client.stage("v", source),
            "prepare_files": client.prepare_files}[method]
    for given in (special, str(link)):
        with pytest.raises(VolumeRpcError) as caught:
            call([("a", b"inline"), ("x", given)])
        assert caught.value.args == ("transport", f'not a regular file: "{given}"')
    assert fake.requests() == []


def test_a_link_given_as_content_is_followed(fake, store, tmp_path):
    # The caller named it: what it leads to is uploaded.
    (tmp_path / "real").write_bytes(b"linked bytes")
    os.symlink(tmp_path / "real", tmp_path / "link")
    script(fake, store)
    client_for(fake).upload("vol", [("x", str(tmp_path / "link"))], {"max_pack_bytes": 0})
    assert list(stored(store).values()) == [b"linked bytes"]


# ---- upload ----

def test_upload_routes_files_and_commits_once(fake, store):
    script(fake, store, commits=[commit_answer(commit_id="landed")])
    big = os.urandom(3000)
    files = [("dir/empty", b""), ("small", b"hello", {"mode": 0o640}), ("big", big, None)]
    result = client_for(fake).upload("vol", files, {"chunk_size": 1024, "max_pack_bytes": 2048})
    assert result == [{"commit_id": "landed", "result": "committed",
                       "version": {"version_id": 7, "sequence_number": 0, "ref": "", "primary_pack_id": "",
                                   "commit_id": "landed"}}]
    objects = stored(store)
    # Three chunks of the big file, one pack holding the small one, nothing
    # for the empty file.
    assert len(objects) == 4
    assert all(big[i:i + 1024] in objects.values() for i in range(0, 3000, 1024))
    packs = [body for body in objects.values() if body.startswith(b"XVN1")]
    assert len(packs) == 1 and packs[0].endswith(b"hello")
    [intent] = intents(fake)
    assert intent.ref == "main" and intent.author == "tester"
    assert UUID7.match(intent.commit_id)
    assert sorted(d.path for d in intent.path_deltas.upserts) == ["big", "dir/empty", "small"]
    refs = intent.uploaded_object_references
    assert sorted(r.object_key for r in refs) == sorted(objects)
    assert sorted(r.kind for r in refs) == [1, 1, 1, 2]
    nodes = {d.path: d.node for d in intent.path_deltas.upserts}
    assert nodes["small"].metadata.mode == 0o640
    assert nodes["small"].regular.content.WhichOneof("content") == "packed"
    assert nodes["big"].regular.content.WhichOneof("content") == "chunked"
    assert not nodes["big"].metadata.HasField("mode")  # inline content captures no metadata


def test_upload_with_max_pack_bytes_zero_stores_every_file_as_chunks(fake, store):
    script(fake, store)
    client_for(fake).upload("vol", [("a", b"hello"), ("b", b"world")], {"max_pack_bytes": 0})
    assert sorted(stored(store).values()) == [b"hello", b"world"]
    assert sorted(r.kind for r in intents(fake)[0].uploaded_object_references) == [1, 1]


def test_upload_of_several_batches_is_one_commit(fake, store):
    script(fake, store)
    result = client_for(fake).upload("vol", [("a", b"1"), ("b", b"2"), ("c", b"3")], {"batch_size": 1},
                                     ref_name="dev")
    assert len(result) == 1
    assert len(fake.calls("RequestUploadURLs")) == 3
    [intent] = intents(fake)
    assert intent.ref == "dev" and len(intent.path_deltas.upserts) == 3


def test_objects_the_store_holds_are_not_sent_again(fake, store):
    script(fake, store)
    client = client_for(fake)
    files = [("a", os.urandom(2000)), ("b", b"packed")]
    client.upload("vol", files, {"chunk_size": 1024, "max_pack_bytes": 1024})
    keys = sorted(stored(store))
    store.reset()
    script(fake, store, exists=keys)
    client.upload("vol", files, {"chunk_size": 1024, "max_pack_bytes": 1024})
    assert [r["method"] for r in store.requests()] == []
    assert sorted(r.object_key for r in intents(fake)[0].uploaded_object_references) == keys


OBJECT_LIMITS = [
    ({"chunk_size": 67108865, "max_pack_bytes": 67108865},
     "upload chunk_size of 67108865 bytes exceeds the 67108864 byte maximum object size"),
    ({"max_pack_bytes": 2**64 - 1}, "upload max_pack_bytes of 18446744073709551615 bytes exceeds the 67108864 byte "
                                    "maximum object size"),
]


@pytest.mark.parametrize("config,message", OBJECT_LIMITS)
def test_oversized_objects_are_refused_when_files_exist(fake, store, config, message):
    script(fake, store)
    client = client_for(fake)
    assert client.upload("vol", [], config) == []
    assert len(client.stage("vol", [], config)) == 0
    with pytest.raises(VolumeRpcError) as caught:
        client.upload("vol", [("a", b"x")], config)
    assert caught.value.args == ("invalid_argument", message)
    assert fake.requests() == []


def test_failed_store_commits_nothing(fake, store):
    script(fake, store)
    store.script([{"method": "PUT", "path": "/b/*", "responses": [{"status": 500}]}])
    with pytest.raises(VolumeRpcError) as caught:
        client_for(fake).upload("vol", [("a", b"x")])
    assert caught.value.args == ("transport", "upload pack failed: HTTP 500")
    assert fake.calls("CommitVersion") == []


def test_upload_url_count_mismatch(fake, store):
    fake.script({"RequestUploadURLs": [{"upload_urls": {"base": store.url("/b"), "drop": 1}}],
                 "CommitVersion": [commit_answer()]})
    with pytest.raises(VolumeRpcError) as caught:
        client_for(fake).upload("vol", [("a", b"x")], {"max_pack_bytes": 0})
    assert caught.value.args == ("transport", "RequestUploadURLs returned 0 items for 1 objects")
    assert fake.calls("CommitVersion") == []


# ---- the commit loop, through commit_staged ----

REBASE, PENDING, ABORTED = 3, 1, 4

COMMIT_LOOP = [
    # (answers, max_commit_retries, attempts, outcome: dict result or (code, message))
    ([commit_answer(REBASE), commit_answer()], 3, 2, "committed"),
    ([commit_answer(REBASE)], 3, 3, ("aborted", "commit rebased 3 times without landing")),
    ([commit_answer(REBASE)], 0, 1, ("aborted", "commit rebased 1 times without landing")),
    ([commit_answer()], 0, 1, "committed"),
    ([commit_answer(ABORTED)], 3, 1, ("failed_precondition", "commit failed: Aborted")),
    ([commit_answer(PENDING)], 3, 1, ("failed_precondition", "commit failed: Pending")),
    ([reply(pb.CommitVersionResponse())], 3, 1, ("transport", "CommitVersion returned no status")),
    ([connect_error("permission_denied", "read-only volume")], 3, 1, ("permission_denied", "read-only volume")),
]


@pytest.mark.parametrize("answers,retries,attempts,outcome", COMMIT_LOOP)
def test_commit_loop(fake, answers, retries, attempts, outcome):
    fake.script({"CommitVersion": answers})
    client = client_for(fake)
    staged = StagedFiles()
    if isinstance(outcome, tuple):
        with pytest.raises(VolumeRpcError) as caught:
            client.commit_staged("vol", staged, max_commit_retries=retries)
        assert caught.value.args == outcome
    else:
        assert client.commit_staged("vol", staged, max_commit_retries=retries)["result"] == outcome
    sent = intents(fake)
    assert len(sent) == attempts
    # Every attempt resends the same intent; an empty handle commits no changes.
    assert all(intent == sent[0] for intent in sent)
    assert len(sent[0].path_deltas.upserts) == 0


def test_commit_ids_of_commit_staged(fake):
    fake.script({"CommitVersion": [commit_answer()]})
    client = client_for(fake)
    staged = StagedFiles()
    client.commit_staged("vol", staged)
    client.commit_staged("vol", staged)
    client.commit_staged("vol", staged, "rev-1")
    client.commit_staged("vol", staged, commit_id="rev-1")
    client.commit_staged("vol", staged, commit_id="")
    ids = [intent.commit_id for intent in intents(fake)]
    assert UUID7.match(ids[0]) and UUID7.match(ids[1]) and ids[0] != ids[1]
    assert ids[2:] == ["rev-1", "rev-1", ""]


# ---- staging and handles ----

def test_stage_extend_and_commit(fake, store):
    script(fake, store, commits=[commit_answer(REBASE)])
    client = client_for(fake)
    first = client.stage("vol", [("a", b"1"), ("b", b"2")])
    second = client.stage("vol", [("c", b"3")], {"max_pack_bytes": 0})
    assert (len(first), len(second)) == (2, 1)
    assert fake.calls("CommitVersion") == []
    first.extend(second)
    assert (len(first), len(second)) == (3, 1)
    with pytest.raises(VolumeRpcError) as caught:
        client.commit_staged("vol", first, max_commit_retries=1)
    assert caught.value.args[0] == "aborted"
    assert len(first) == 3  # a failed commit leaves the handle as it was
    script(fake, store)
    assert client.commit_staged("vol", first)["result"] == "committed"
    [intent] = intents(fake)
    assert [d.path for d in intent.path_deltas.upserts] == ["a", "b", "c"]
    assert len(intent.uploaded_object_references) == 2  # one pack, one chunk


def test_stage_of_nothing_sends_nothing(fake):
    fake.script({})
    assert len(client_for(fake).stage("vol", [])) == 0
    assert fake.requests() == []


def test_handle_in_use_by_a_call_cannot_be_extended(fake):
    import threading

    fake.script({"CommitVersion": [dict(commit_answer(), delay_ms=500)]})
    client = client_for(fake)
    staged = StagedFiles()
    worker = threading.Thread(target=client.commit_staged, args=("vol", staged))
    worker.start()
    try:
        for _ in range(200):
            if fake.requests():
                break
            threading.Event().wait(0.01)
        with pytest.raises(RuntimeError, match="Already borrowed"):
            staged.extend(StagedFiles())
        assert len(staged) == 0  # shared uses go on
    finally:
        worker.join()
    staged.extend(StagedFiles())


# ---- serialized intents ----

def test_staged_intent(fake, store):
    script(fake, store)
    client = client_for(fake)
    staged = client.stage("vol", [("b", b"2"), ("a", b"1")])
    requests_before = len(fake.requests())

    def intent(**kwargs):
        raw = client.staged_intent("vol", staged, **kwargs)
        assert type(raw) is bytes
        return pb.CommitIntent.FromString(raw)

    tree = intent(volume_type="source_code", removes=[("/", True)])
    assert FILE_TREE_ID.match(tree.commit_id)
    assert tree.ref == "main" and tree.author == "tester"
    assert [d.path for d in tree.path_deltas.upserts] == ["b", "a"]
    assert [(r.path, r.recursive) for r in tree.path_deltas.removes] == [("/", True)]
    assert not tree.HasField("base_version_id")
    # The file-tree id depends on the files and the ref only.
    assert intent(volume_type="source_code", removes=[("", True)]).commit_id == tree.commit_id
    assert intent(volume_type="source_code", removes=[("//", True)]).commit_id == tree.commit_id
    dev = intent(volume_type="source_code", removes=[("/", True)], ref_name="dev")
    assert dev.ref == "dev" and FILE_TREE_ID.match(dev.commit_id) and dev.commit_id != tree.commit_id
    # Anything else gets a fresh time-ordered id each time.
    others = [intent(), intent(), intent(removes=[("/", True)]), intent(volume_type="source_code", removes=[("/", False)]),
              intent(volume_type="source_code", removes=[("/", True), ("x", True)]),
              intent(volume_type="source_code")]
    ids = [o.commit_id for o in others]
    assert all(UUID7.match(i) for i in ids) and len(set(ids)) == len(ids)
    assert len(fake.requests()) == requests_before


def test_staged_intent_refuses_duplicate_paths_for_a_file_tree(fake, store):
    script(fake, store)
    client = client_for(fake)
    staged = client.stage("vol", [("a", b"1")])
    staged.extend(client.stage("vol", [("a", b"2")]))
    assert len(pb.CommitIntent.FromString(client.staged_intent("vol", staged)).path_deltas.upserts) == 2
    with pytest.raises(VolumeRpcError) as caught:
        client.staged_intent("vol", staged, volume_type="source_code", removes=[("/", True)])
    assert caught.value.args[0] == "invalid_argument"


# ---- removals ----

def test_remove_files(fake):
    fake.script({"CommitVersion": [commit_answer()]})
    client = client_for(fake)
    assert client.remove_files("vol", [("a/b.txt", False)])["result"] == "committed"
    assert client.remove_files("vol", (("dir", True), ("x", False)), max_commit_retries=0, ref_name="dev") \
        ["commit_id"] == "c"
    first, second = intents(fake)
    assert [(r.path, r.recursive) for r in first.path_deltas.removes] == [("a/b.txt", False)]
    assert len(first.path_deltas.upserts) == 0 and first.ref == "main" and UUID7.match(first.commit_id)
    assert [(r.path, r.recursive) for r in second.path_deltas.removes] == [("dir", True), ("x", False)]
    assert second.ref == "dev"


# ---- remote sources ----

@pytest.mark.parametrize("chunk_concurrency,peak", [(0, 1), (1, 1), (4, None)])
def test_stage_remote_requests_share_one_limiter(fake, store, chunk_concurrency, peak):
    data = os.urandom(3000)
    put_source(store, "/src/a", data)
    put_source(store, "/src/b", b"hello")
    # Slow answers, so that requests that are not held back overlap.
    store.script([{"method": "*", "path": "/*", "responses": [{"store": True, "delay_ms": 150}]}])
    script(fake, store)
    # "a" takes the chunk route in three chunks, "b" the pack route: both
    # routes run at once, so only the call's limiter keeps them apart.
    source = [("a", store.signed_url("/src/a"), 3000), ("b", store.signed_url("/src/b"), 5, {"mode": 0o600})]
    config = {"chunk_concurrency": chunk_concurrency, "chunk_size": 1024, "max_pack_bytes": 2048}
    staged = client_for(fake).stage_remote("vol", source, config)
    assert len(staged) == 2
    gets = [r for r in store.requests() if r["method"] == "GET"]
    assert gets and all(dict((k.lower(), v) for k, v in r["headers"])["range"].startswith("bytes=") for r in gets)
    if peak is None:
        assert store.peak_concurrency() >= 2
    else:
        assert store.peak_concurrency() == peak
    objects = stored(store)
    assert all(data[i:i + 1024] in objects.values() for i in range(0, 3000, 1024))


def test_stage_remote_failure_returns_no_handle(fake, store):
    script(fake, store)
    with pytest.raises(VolumeRpcError) as caught:
        client_for(fake).stage_remote("vol", [("a", store.url("/src/missing"), 10)])
    assert caught.value.args[0] == "transport"
    assert fake.calls("CommitVersion") == []


def test_ten_thousand_changes_go_as_a_stored_change_list(fake, store):
    from fakes.volume_service import read_frames

    script(fake, store)
    client = client_for(fake)
    names = ["f%05d" % i for i in range(9999)]
    staged = client.stage("vol", [(name, b"") for name in names])
    client.commit_staged("vol", staged, commit_id="")
    [inline] = intents(fake)
    assert inline.WhichOneof("deltas") == "path_deltas" and inline.commit_id == ""
    assert len(inline.path_deltas.upserts) == 9999

    staged.extend(client.stage("vol", [("last", b"")]))
    script(fake, store)
    with pytest.raises(VolumeRpcError) as caught:
        client.commit_staged("vol", staged, commit_id="")
    assert caught.value.args == ("invalid_argument", "uploaded intents require a non-empty commit_id")
    assert fake.requests() == []
    client.commit_staged("vol", staged, commit_id="rev-big")
    [intent] = intents(fake)
    assert intent.WhichOneof("deltas") == "deltas_object" and intent.commit_id == "rev-big"
    assert intent.deltas_object.kind == 3
    frames = read_frames(stored(store)[intent.deltas_object.object_key])
    assert [len(frame.path_deltas.upserts) for frame in frames] == [1000] * 10
    assert [d.path for frame in frames for d in frame.path_deltas.upserts] == names + ["last"]
