"""The prepared-file methods of VolumeNativeClient: `prepare_files` and its
`PreparedFiles` handle (commit identity checked against an independent
computation), `stage_prepared_files`, and `resolve_prepared_files` against
the Connect fake and the object store fake, with its settings dict and the
paths of a resolution (already landed, created and committed, pending,
rebased, retried, refused, timed out, local files gone)."""

import os
import struct
import time

import blake3
import pytest

from _volume_native import PreparedFiles, StagedFiles, VolumeNativeClient, VolumeRpcError
from fakes.connect_fake import ConnectFake, connect_error, reply
from fakes.object_store_fake import ObjectStoreFake

pb = pytest.importorskip("zorbe.volume.v2.volume_pb2")

PENDING, COMMITTED, REBASE, ABORTED = 1, 2, 3, 4


# One service and one store process for the module, emptied before each test.
@pytest.fixture(scope="module")
def service_process():
    with ConnectFake() as server:
        yield server


@pytest.fixture(scope="module")
def store_process():
    with ObjectStoreFake() as server:
        yield server


@pytest.fixture
def fake(service_process):
    service_process.reset()
    return service_process


@pytest.fixture
def store(store_process):
    store_process.reset()
    return store_process


def client_for(fake):
    # A configured author keeps the who-am-i lookup out of the request log.
    return VolumeNativeClient(fake.base_url, "tok", commit_author="tester")


def identity(ref, files):
    """The commit identity of [(path, bytes, mode or None)], computed here
    from its definition."""
    h = blake3.blake3(b"zorbe.source-code-file-tree.v2\0" + struct.pack(">Q", len(ref.encode())) + ref.encode())
    for path, data, mode in sorted(files, key=lambda f: f[0].encode()):
        raw = path.encode()
        h.update(struct.pack(">Q", len(raw)) + raw + blake3.blake3(data).digest() + struct.pack(">Q", len(data)))
        h.update(b"\0" if mode is None else b"\1" + struct.pack(">I", mode))
    return h.hexdigest()


def write(path, data, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.chmod(path, mode)
    return path


# ---- prepare_files and the handle ----

def test_empty_directory_gives_the_identity_of_no_files_under_main(fake, tmp_path):
    prepared = client_for(fake).prepare_files(tmp_path)
    assert type(prepared) is PreparedFiles
    assert len(prepared) == 0
    assert prepared.commit_id == identity("main", [])
    assert prepared.ref_name == "main"
    assert fake.requests() == []


def test_identity_of_a_directory_and_of_tuples(fake, tmp_path):
    big = os.urandom(4 * 1024 * 1024 + 1)  # two pieces when read
    write(tmp_path / "src/a.py", b"print(1)\n", 0o640)
    write(tmp_path / "src/deep/b.bin", big, 0o755)
    write(tmp_path / "empty", b"", 0o600)
    client = client_for(fake)
    tree = client.prepare_files(str(tmp_path))
    assert len(tree) == 3
    assert tree.commit_id == identity("main", [("src/a.py", b"print(1)\n", 0o640), ("src/deep/b.bin", big, 0o755),
                                               ("empty", b"", 0o600)])
    # Inline content has no mode of its own; a local path captures its mode;
    # a metadata dict's mode wins, and its other fields play no part.
    files = client.prepare_files([
        ("inline", b"abc"),
        ("inline-mode", bytearray(b"abc"), {"mode": 0o600, "uid": 1, "gid": 2, "updated_at_ms": 5}),
        ("local", str(tmp_path / "src/a.py"), None),
        ("local-mode", tmp_path / "src/a.py", {"mode": 0o100644}),
    ], ref_name="dev")
    assert (len(files), files.ref_name) == (4, "dev")
    assert files.commit_id == identity("dev", [("inline", b"abc", None), ("inline-mode", b"abc", 0o600),
                                              ("local", b"print(1)\n", 0o640),
                                              ("local-mode", b"print(1)\n", 0o100644)])
    assert fake.requests() == []


def test_ref_name_default_is_main_and_other_refs_differ(fake, tmp_path):
    write(tmp_path / "f", b"x")
    client = client_for(fake)
    ids = {ref: client.prepare_files(tmp_path, ref_name=ref) for ref in (None, "main", "dev", "")}
    assert ids[None].commit_id == ids["main"].commit_id
    assert ids["dev"].commit_id != ids["main"].commit_id
    assert ids[""].ref_name == ""  # an empty ref stays empty
    assert ids[""].commit_id == identity("", [("f", b"x", 0o644)])
    assert client.prepare_files(tmp_path).commit_id == ids[None].commit_id


def test_handle_is_immutable(fake, tmp_path):
    write(tmp_path / "f", b"x")
    prepared = client_for(fake).prepare_files(tmp_path)
    first = (len(prepared), prepared.commit_id, prepared.ref_name)
    for name in ("commit_id", "ref_name"):
        with pytest.raises(AttributeError):
            setattr(prepared, name, "other")
    with pytest.raises(AttributeError):
        prepared.extra = 1
    (tmp_path / "f").write_bytes(b"changed")  # the handle keeps what was read
    assert [(len(prepared), prepared.commit_id, prepared.ref_name) for _ in range(3)] == [first] * 3


PREPARE_FAILURES = [
    # (source builder, code, message)
    (lambda d: [("x", b"1"), ("x", b"2")], "invalid_argument", 'duplicate file path "x"'),
    (lambda d: [("a", b"1"), ("a/b", b"2")], "invalid_argument", 'file path "a/b" contains another file'),
    (lambda d: [("/a", b"1")], "invalid_argument", 'invalid file path "/a"'),
    (lambda d: [("a/../b", b"1")], "invalid_argument", 'invalid file path "a/../b"'),
    # A local file's failure comes before the set is checked: the directory
    # given as content is refused when it is measured.
    (lambda d: [("x", b"1"), ("x", str(d))], "transport", None),
    # A path-like source always names a directory.
    (lambda d: write(d / "plain", b"1"), "transport", None),
    (lambda d: d / "missing", "transport", None),
]


@pytest.mark.parametrize("build,code,message", PREPARE_FAILURES)
def test_prepare_failures(fake, tmp_path, build, code, message):
    with pytest.raises(VolumeRpcError) as info:
        client_for(fake).prepare_files(build(tmp_path))
    assert info.value.args[0] == code
    if message is not None:
        assert info.value.args[1] == message
    assert fake.requests() == []


def test_prepared_handle_works_through_another_client(fake, store, tmp_path):
    write(tmp_path / "f", b"x")
    prepared = VolumeNativeClient("http://127.0.0.1:9", "other").prepare_files(tmp_path)
    fake.script({"RequestUploadURLs": [upload_urls(store)]})
    assert len(client_for(fake).stage_prepared_files("vol", prepared)) == 1


# ---- argument errors ----

def arg_error(name, message):
    return TypeError, "argument '%s': %s" % (name, message)


ARGUMENT_ERRORS = [
    # (method, args after the handle is made (P stands for it), kwargs, exception, text)
    ("prepare_files", (), {}, TypeError,
     "VolumeNativeClient.prepare_files() missing 1 required positional argument: 'source'"),
    # `ref_name` is converted before `source` is read.
    ("prepare_files", (42,), {"ref_name": b"main"}) + arg_error(
        "ref_name", "'bytes' object cannot be converted to 'PyString'"),
    ("prepare_files", (42,), {}, TypeError,
     "upload source must be a path-like or an iterable of (path, content[, metadata]) tuples"),
    ("stage_prepared_files", ("vol",), {}, TypeError,
     "VolumeNativeClient.stage_prepared_files() missing 1 required positional argument: 'prepared'"),
    ("stage_prepared_files", ("vol", "P"), {"config": []}) + arg_error(
        "config", "'list' object cannot be converted to 'PyDict'"),
    ("stage_prepared_files", ("vol", "S"), {}) + arg_error(
        "prepared", "'StagedFiles' object cannot be converted to 'PreparedFiles'"),
    ("stage_prepared_files", ("vol", "P", {"Batch_size": 1}), {}, ValueError, 'unknown upload config key "Batch_size"'),
    ("resolve_prepared_files", ("vol", None, "P"), {}) + arg_error(
        "volume_kind", "'NoneType' object cannot be converted to 'PyString'"),
    ("resolve_prepared_files", ("vol", "SOURCE_CODE", "P"), {}, ValueError, 'unknown volume_type "SOURCE_CODE"'),
    ("resolve_prepared_files", ("vol", "", "P"), {}, ValueError, 'unknown volume_type ""'),
    # The type of `config` is checked before the volume kind is read.
    ("resolve_prepared_files", ("vol", "bogus", "P", []), {}) + arg_error(
        "config", "'list' object cannot be converted to 'PyDict'"),
    ("resolve_prepared_files", ("vol", "source_code", None), {}) + arg_error(
        "prepared", "'NoneType' object cannot be converted to 'PreparedFiles'"),
    ("resolve_prepared_files", ("vol", "source_code"), {"prepared": "P", "volume": "v"}, TypeError,
     "VolumeNativeClient.resolve_prepared_files() got multiple values for argument 'volume'"),
    # The resolve settings dict.
    ("resolve_prepared_files", ("vol", "source_code", "P", {"upload": None}), {}, TypeError,
     "upload config must be a dict"),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"upload": [("batch_size", 1)]}), {}, TypeError,
     "upload config must be a dict"),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"Upload": {}}), {}, ValueError,
     'unknown resolve config key "Upload"'),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"timeout": 1}), {}, ValueError,
     'unknown resolve config key "timeout"'),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"a\"b\n": 1}), {}, ValueError,
     'unknown resolve config key "a\\"b\\n"'),
    # Unlike the upload settings, a key that is not a str is a TypeError.
    ("resolve_prepared_files", ("vol", "source_code", "P", {1: 2}), {}, TypeError,
     "'int' object cannot be converted to 'PyString'"),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"timeout_ms": -1}), {}, OverflowError,
     "can't convert negative int to unsigned"),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"poll_interval_ms": 2**64}), {}, OverflowError,
     "int too big to convert"),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"pending_replay_ms": None}), {}, TypeError,
     "'NoneType' object cannot be interpreted as an integer"),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"upload": {"max_pack_bytes": -1}}), {}, OverflowError,
     "can't convert negative int to unsigned"),
    ("resolve_prepared_files", ("vol", "source_code", "P", {"upload": {2: 1}}), {}, ValueError,
     "upload config keys must be strings"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,text", ARGUMENT_ERRORS)
def test_argument_errors(fake, tmp_path, method, args, kwargs, exc, text):
    client = client_for(fake)
    handles = {"P": client.prepare_files(tmp_path), "S": StagedFiles()}
    args = tuple(handles.get(a, a) if isinstance(a, str) else a for a in args)
    kwargs = {k: handles.get(v, v) if isinstance(v, str) else v for k, v in kwargs.items()}
    with pytest.raises(exc) as info:
        getattr(client, method)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text
    assert fake.requests() == []


# ---- stage_prepared_files ----

def upload_urls(store, exists=()):
    return {"upload_urls": {"base": store.url("/bucket"), "exists": list(exists)}}


def test_stage_prepared_files_stores_and_commits_nothing(fake, store, tmp_path):
    write(tmp_path / "a", b"alpha")
    write(tmp_path / "d/b", b"beta")
    write(tmp_path / "e", b"")
    client = client_for(fake)
    prepared = client.prepare_files(tmp_path)
    fake.script({"RequestUploadURLs": [upload_urls(store)]})
    staged = client.stage_prepared_files("vol", prepared, {"batch_size": 1})
    assert type(staged) is StagedFiles
    assert len(staged) == 3
    assert len(fake.calls("RequestUploadURLs")) == 2  # one pack per batch; the empty file needs none
    assert sorted(r["path"] for r in fake.requests()) == ["/zorbe.volume.v2.VolumeService/RequestUploadURLs"] * 2
    assert len(store.objects()) == 2
    # The same handle stages again, unchanged.
    assert len(client.stage_prepared_files("vol", prepared)) == 3


CHANGES = [
    # (change applied to the prepared file "f" holding b"12345" with mode 0o644)
    lambda f: f.write_bytes(b"54321"),
    lambda f: f.write_bytes(b"123456"),
    lambda f: f.write_bytes(b"1234"),
    lambda f: os.chmod(f, 0o755),
]


@pytest.mark.parametrize("change", CHANGES)
def test_files_changed_after_preparation_are_refused(fake, store, tmp_path, change):
    f = write(tmp_path / "f", b"12345")
    client = client_for(fake)
    prepared = client.prepare_files(tmp_path)
    before = (len(prepared), prepared.commit_id, prepared.ref_name)
    change(f)
    fake.script({"RequestUploadURLs": [upload_urls(store)],
                 "GetCommitStatus": [connect_error("not_found", "no such commit")],
                 "CreateVolume": [reply(pb.CreateVolumeResponse())]})
    with pytest.raises(VolumeRpcError) as info:
        client.stage_prepared_files("vol", prepared)
    assert info.value.args == ("failed_precondition", "files changed after preparation")
    assert store.objects()  # the content was stored before the comparison
    with pytest.raises(VolumeRpcError) as info:
        client.resolve_prepared_files("vol", "source_code", prepared, {"poll_interval_ms": 1})
    assert info.value.args == ("failed_precondition", "files changed after preparation")
    assert fake.calls("CommitVersion") == []
    assert (len(prepared), prepared.commit_id, prepared.ref_name) == before


def _swap_for_link(path, target):
    os.rename(path, path.with_name(path.name + ".old"))
    os.symlink(target, path)


def _replace(path, make):
    os.remove(path)
    make(path)


TREE_CHANGES = [
    # (change of the tree (tree, outside), what the error says, the path it names below the tree,
    #  then what a resolution says: the prepared file and what failed on it)
    (lambda t, o: _swap_for_link(t / "f", o / "f"), "symbolic link not followed", "f",
     'cannot open prepared file "f": symbolic link not followed'),
    (lambda t, o: _swap_for_link(t / "sub", o), "symbolic link not followed", "sub/f",
     'cannot open prepared file "sub/f": symbolic link not followed'),
    (lambda t, o: _replace(t / "f", os.mkfifo), "not a regular file", "f",
     'cannot read prepared file "f": not a regular file'),
    (lambda t, o: _replace(t / "f", lambda p: os.symlink("/dev/zero", p)), "symbolic link not followed", "f",
     'cannot open prepared file "f": symbolic link not followed'),
]


@pytest.mark.parametrize("change,fault,named,resolved", TREE_CHANGES)
def test_prepared_files_of_a_directory_are_read_again_only_as_the_walk_found_them(
        fake, store, tmp_path, change, fault, named, resolved):
    # A file swapped for a link leading out, a subdirectory swapped for one,
    # or a file that became a FIFO or a link to a device since the
    # preparation: staging fails naming the path, and nothing of what lies
    # outside the tree is stored.
    tree, outside = tmp_path / "tree", tmp_path / "outside"
    write(tree / "f", b"o" * (1 << 20))
    write(tree / "sub/f", b"own")
    write(outside / "f", b"S" * (1 << 20))
    client = client_for(fake)
    prepared = client.prepare_files(tree)
    change(tree, outside)
    fake.script({"RequestUploadURLs": [upload_urls(store)],
                 "GetCommitStatus": [connect_error("not_found", "")],
                 "CreateVolume": [reply(pb.CreateVolumeResponse())]})
    with pytest.raises(VolumeRpcError) as info:
        client.stage_prepared_files("vol", prepared, {"max_pack_bytes": 0})
    assert info.value.args == ("transport", f'{fault}: "{tree / named}"')
    with pytest.raises(VolumeRpcError) as info:
        client.resolve_prepared_files("vol", "source_code", prepared, {"poll_interval_ms": 1, "timeout_ms": 20000})
    assert info.value.args == ("transport", resolved)
    assert not any(b"S" * 64 in body for body in store.objects().values())
    assert fake.calls("CommitVersion") == []


# ---- resolve_prepared_files ----

def status(commit_id, result, version_commit_id=None, version_id=7):
    out = pb.CommitStatus(commit_id=commit_id, result=result)
    if result == COMMITTED:
        out.version.CopyFrom(pb.VersionInfo(version_id=version_id, sequence_number=3, ref="main",
                                            commit_id=commit_id if version_commit_id is None else version_commit_id))
    return out


def status_reply(commit_id, result, **kwargs):
    return reply(pb.GetCommitStatusResponse(status=status(commit_id, result, **kwargs)))


def commit_reply(commit_id, result, **kwargs):
    return reply(pb.CommitVersionResponse(status=status(commit_id, result, **kwargs)))


@pytest.fixture
def prepared_tree(tmp_path):
    write(tmp_path / "a.py", b"print(1)\n")
    write(tmp_path / "pkg/b.py", b"import a\n", 0o600)
    write(tmp_path / "pkg/empty", b"")
    return tmp_path


def test_already_committed_costs_one_status_request(fake, prepared_tree):
    client = client_for(fake)
    prepared = client.prepare_files(prepared_tree)
    cid = prepared.commit_id
    fake.script({"GetCommitStatus": [status_reply(cid, COMMITTED)]})
    version = client.resolve_prepared_files("vol", "source_code", prepared)
    assert version == {"version_id": 7, "sequence_number": 3, "ref": "main", "primary_pack_id": "", "commit_id": cid}
    (request,) = fake.calls("GetCommitStatus")
    assert (request.volume.name, request.commit_id) == ("vol", cid)
    assert len(fake.requests()) == 1


def test_create_stage_and_commit_under_the_prepared_identity(fake, store, tmp_path):
    names = ["f%02d" % i for i in range(25)]
    for name in names:
        write(tmp_path / name, name.encode())
    client = client_for(fake)
    prepared = client.prepare_files(tmp_path, ref_name="dev")
    cid = prepared.commit_id
    fake.script({"GetCommitStatus": [connect_error("not_found", "no such commit")],
                 "CreateVolume": [connect_error("already_exists", "exists")],  # counts as created
                 "RequestUploadURLs": [upload_urls(store)],
                 "CommitVersion": [commit_reply(cid, COMMITTED, version_id=11)]})
    version = client.resolve_prepared_files("vol", "source_code", prepared,
                                            {"upload": {"batch_size": 10}, "poll_interval_ms": 1})
    assert (version["version_id"], version["commit_id"]) == (11, cid)
    (create,) = fake.calls("CreateVolume")
    assert (create.name, create.volume_type) == ("vol", 1)
    assert len(fake.calls("RequestUploadURLs")) == 3  # batches of 10
    (commit,) = fake.calls("CommitVersion")
    intent = commit.intent
    assert (intent.commit_id, intent.ref, intent.author, intent.volume.name) == (cid, "dev", "tester", "vol")
    deltas = intent.path_deltas
    assert sorted(u.path for u in deltas.upserts) == names
    assert [(r.path, r.recursive) for r in deltas.removes] == [("/", True)]
    assert len(fake.calls("GetCommitStatus")) == 1


def test_pending_commit_is_replayed_after_the_replay_time(fake, store, prepared_tree):
    client = client_for(fake)
    prepared = client.prepare_files(prepared_tree)
    cid = prepared.commit_id
    fake.script({"GetCommitStatus": [connect_error("not_found", ""), status_reply(cid, PENDING)],
                 "CreateVolume": [reply(pb.CreateVolumeResponse())],
                 "RequestUploadURLs": [upload_urls(store)],
                 "CommitVersion": [commit_reply(cid, PENDING), commit_reply(cid, COMMITTED)]})
    start = time.monotonic()
    version = client.resolve_prepared_files("vol", "source_code", prepared,
                                            {"poll_interval_ms": 20, "pending_replay_ms": 300})
    assert version["commit_id"] == cid
    # Checks every 20 ms found the commit pending; it was resent only once
    # the replay time had passed.
    assert time.monotonic() - start >= 0.3
    first, second = fake.calls("CommitVersion")
    assert first == second  # the intent is built once and resent unchanged
    assert len(fake.calls("RequestUploadURLs")) == 1  # staged once per call
    assert len(fake.calls("CreateVolume")) == 1


RESOLVE_OUTCOMES = [
    # (status answers, commit answers, expected: version id or (code, message), GetCommitStatus calls,
    #  CommitVersion calls). "C" stands for the prepared commit id.
    ([("status", COMMITTED)], [], 7, 1, 0),
    ([connect_error("deadline_exceeded", ""), ("status", COMMITTED)], [], 7, 2, 0),
    ([("status", REBASE), ("status", COMMITTED)], [("commit", REBASE)], 7, 2, 1),
    ([("status", ABORTED)], [], ("failed_precondition", "file set commit failed: Aborted"), 1, 0),
    ([("status", 0)], [], ("failed_precondition", "file set commit failed: Unspecified"), 1, 0),
    ([("status", 9)], [], ("failed_precondition", "file set commit failed: Unspecified"), 1, 0),
    ([connect_error("not_found", "")], [("commit", ABORTED)],
     ("failed_precondition", "file set commit failed: Aborted"), 1, 1),
    ([connect_error("permission_denied", "no")], [], ("permission_denied", "no"), 1, 0),
    ([reply(pb.GetCommitStatusResponse())], [], ("decode", "GetCommitStatus returned no status"), 1, 0),
    ([connect_error("not_found", "")], [reply(pb.CommitVersionResponse())],
     ("decode", "CommitVersion returned no status"), 1, 1),
    ([("other", COMMITTED)], [], ("decode", "commit status has an unexpected commit identity"), 1, 0),
    ([("status", COMMITTED, "x")], [], ("decode", "committed version has an unexpected commit identity"), 1, 0),
    ([("status", PENDING)], [], ("deadline_exceeded", 'timed out resolving prepared files for volume "vol"'), None, 0),
]


def _answer(row, cid, make):
    if isinstance(row, dict):
        return row
    kind, result = row[0], row[1]
    if kind == "other":
        return make("another-id", result)
    return make(cid, result, **({"version_commit_id": row[2]} if len(row) > 2 else {}))


@pytest.mark.parametrize("statuses,commits,expected,status_calls,commit_calls", RESOLVE_OUTCOMES)
def test_resolve_outcomes(fake, store, prepared_tree, statuses, commits, expected, status_calls, commit_calls):
    client = client_for(fake)
    prepared = client.prepare_files(prepared_tree)
    cid = prepared.commit_id
    script = {"GetCommitStatus": [_answer(r, cid, status_reply) for r in statuses],
              "CreateVolume": [reply(pb.CreateVolumeResponse())],
              "RequestUploadURLs": [upload_urls(store)]}
    if commits:
        script["CommitVersion"] = [_answer(r, cid, commit_reply) for r in commits]
    fake.script(script)
    # Only the row that waits for the deadline comes near it.
    timed_out = expected == ("deadline_exceeded", 'timed out resolving prepared files for volume "vol"')
    config = {"poll_interval_ms": 1, "timeout_ms": 300 if timed_out else 20000}
    if isinstance(expected, int):
        assert client.resolve_prepared_files("vol", "source_code", prepared, config)["version_id"] == expected
    else:
        with pytest.raises(VolumeRpcError) as info:
            client.resolve_prepared_files("vol", "source_code", prepared, config)
        assert info.value.args == expected
    if status_calls is not None:
        assert len(fake.calls("GetCommitStatus")) == status_calls
    assert len(fake.calls("CommitVersion")) == commit_calls


def test_timeout_zero_fails_before_any_request(fake, prepared_tree):
    client = client_for(fake)
    prepared = client.prepare_files(prepared_tree)
    with pytest.raises(VolumeRpcError) as info:
        client.resolve_prepared_files("my\tvol", "source_code", prepared, {"timeout_ms": 0})
    assert info.value.args == ("deadline_exceeded", 'timed out resolving prepared files for volume "my\\tvol"')
    assert fake.requests() == []


def test_a_failed_object_upload_is_retried_at_the_next_check(fake, store, prepared_tree):
    client = client_for(fake)
    prepared = client.prepare_files(prepared_tree)
    cid = prepared.commit_id
    store.script([{"method": "PUT", "path": "/bucket/*", "responses": [{"status": 500}, {"store": True}]}])
    fake.script({"GetCommitStatus": [connect_error("not_found", "")],
                 "CreateVolume": [reply(pb.CreateVolumeResponse())],
                 "RequestUploadURLs": [upload_urls(store)],
                 "CommitVersion": [commit_reply(cid, COMMITTED)]})
    # One attempt per object: the failed upload ends the staging at once.
    version = client.resolve_prepared_files("vol", "source_code", prepared,
                                            {"poll_interval_ms": 1, "upload": {"max_chunk_retries": 1}})
    assert version["commit_id"] == cid
    assert len(fake.calls("GetCommitStatus")) == 2
    assert len(fake.calls("CreateVolume")) == 1  # once per call
    assert len(fake.calls("RequestUploadURLs")) == 2


def _replace_by_directory(path):
    os.remove(path)
    os.mkdir(path)


LOCAL_FAILURES = [
    (os.remove, 'cannot open prepared file "pkg/b.py": No such file or directory'),
    (_replace_by_directory, 'cannot read prepared file "pkg/b.py": Is a directory'),
]


@pytest.mark.parametrize("damage,message", LOCAL_FAILURES)
def test_a_prepared_file_gone_before_resolution_fails_at_once(fake, store, prepared_tree, damage, message):
    # A local failure is final: retrying it would only hide the cause behind
    # the timeout.
    client = client_for(fake)
    prepared = client.prepare_files(prepared_tree)
    damage(prepared_tree / "pkg/b.py")
    fake.script({"GetCommitStatus": [connect_error("not_found", "")],
                 "CreateVolume": [reply(pb.CreateVolumeResponse())],
                 "RequestUploadURLs": [upload_urls(store)]})
    start = time.monotonic()
    with pytest.raises(VolumeRpcError) as info:
        client.resolve_prepared_files("vol", "source_code", prepared, {"poll_interval_ms": 1, "timeout_ms": 20000})
    assert time.monotonic() - start < 10
    assert info.value.args == ("transport", message)
    assert len(fake.calls("GetCommitStatus")) == 1
    assert fake.calls("CommitVersion") == []
