"""The Python harnesses of the Connect and object-store fakes, which later
volume tests build on, behave as their scripts say."""

import json
import urllib.error
import urllib.request

import pytest

from fakes.connect_fake import SERVICE, ConnectFake, connect_error, reply
from fakes.object_store_fake import ObjectStoreFake

volume_pb2 = pytest.importorskip("zorbe.volume.v2.volume_pb2")

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def post(url, body, headers=None):
    request = urllib.request.Request(url, data=body, method="POST", headers=headers or {})
    try:
        with _opener.open(request, timeout=10) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_connect_fake_answers_in_turn_and_decodes_requests():
    answer = volume_pb2.GetVolumeResponse()
    answer.volume.volume_id = "vid"
    with ConnectFake() as fake:
        fake.script({"GetVolume": [connect_error("unavailable", "busy"), reply(answer)]})
        request = volume_pb2.GetVolumeRequest()
        request.volume.name = "vol"
        url = "%s/%s/GetVolume" % (fake.base_url, SERVICE)
        status, body = post(url, request.SerializeToString(), {"content-type": "application/proto"})
        assert status == 503
        assert json.loads(body) == {"code": "unavailable", "message": "busy"}
        for _ in range(2):  # the last answer repeats
            status, body = post(url, request.SerializeToString())
            assert status == 200
            assert volume_pb2.GetVolumeResponse.FromString(body).volume.volume_id == "vid"
        calls = fake.calls("GetVolume")
        assert [c.volume.name for c in calls] == ["vol"] * 3
        first = fake.requests()[0]
        assert ["content-type", "application/proto"] in [[k.lower(), v] for k, v in first["headers"]]
        assert first["status"] == 503


def test_object_store_fake_keeps_bodies_and_serves_ranges():
    with ObjectStoreFake() as store:
        store.script([{"method": "PUT", "path": "/b/limited", "responses": [{"status": 429}, {"store": True}]}])
        for path in ("/b/key", "/b/limited", "/b/limited"):
            request = urllib.request.Request(store.signed_url(path), data=b"0123456789", method="PUT")
            try:
                _opener.open(request, timeout=10).close()
            except urllib.error.HTTPError as error:
                assert error.code == 429
        assert store.objects() == {"/b/key": b"0123456789", "/b/limited": b"0123456789"}
        ranged = urllib.request.Request(store.signed_url("/b/key"), headers={"range": "bytes=2-5"})
        with _opener.open(ranged, timeout=10) as response:
            assert response.status == 206
            assert response.read() == b"2345"


# ---- the volume service that keeps state ----


def connect(fake, method, request):
    """(status, decoded response or the JSON error) of one Connect call."""
    from fakes.methods import volume_response_class

    status, body = post("%s/%s/%s" % (fake.base_url, SERVICE, method), request.SerializeToString(),
                        {"content-type": "application/proto"})
    return status, volume_response_class(method).FromString(body) if status == 200 else json.loads(body)


def object_key(data):
    digest = pytest.importorskip("blake3").blake3(data).hexdigest()
    return digest[:2] + "/" + digest, digest


def store_objects(fake, volume, blobs):
    """Stores each blob through upload URLs; returns their references."""
    pb = volume_pb2
    refs = []
    for data, kind in blobs:
        key, digest = object_key(data)
        refs.append(pb.UploadedObjectReference(object_key=key, hash=digest, content_size=len(data), kind=kind))
    status, answer = connect(fake, "RequestUploadURLs", pb.RequestUploadURLsRequest(
        volume=pb.VolumeRef(name=volume), objects=refs))
    assert status == 200 and len(answer.urls) == len(refs)
    for (data, _), item in zip(blobs, answer.urls):
        if not item.already_exists:
            _opener.open(urllib.request.Request(item.signed_upload_uri, data=data, method="PUT"), timeout=10).close()
    return refs


def commit_tree(fake, volume, files, commit_id):
    """Commits {path: (bytes, mode, mtime seconds)}: files up to 1000 bytes
    share one pack, larger ones are cut into chunks of 700 bytes."""
    pb = volume_pb2
    small = {p: f for p, f in files.items() if 0 < len(f[0]) <= 1000}
    pack = b"PACKHEAD" + b"".join(f[0] for f in small.values())
    chunks = [f[0][i:i + 700] for f in files.values() if len(f[0]) > 1000 for i in range(0, len(f[0]), 700)]
    refs = store_objects(fake, volume, [(pack, 2)] + [(c, 1) for c in chunks])
    pack_ref, chunk_refs = refs[0], iter(refs[1:])
    intent = pb.CommitIntent(volume=pb.VolumeRef(name=volume), commit_id=commit_id, ref="main",
                             uploaded_object_references=refs)
    offset = 8
    for path, (data, mode, mtime) in files.items():
        delta = intent.path_deltas.upserts.add(path=path, mode=1)
        delta.node.metadata.mode = mode
        delta.node.metadata.updated_at.FromSeconds(mtime)
        content = delta.node.regular.content
        digest = object_key(data)[1]
        if not data:
            content.empty.SetInParent()
        elif path in small:
            content.packed.CopyFrom(pb.PackedContentRef(hash=digest, size=len(data), pack=pb.PackEntryRef(
                object_key=pack_ref.object_key, pack_id=pack_ref.hash, offset=offset, size=len(data))))
            offset += len(data)
        else:
            content.chunked.hash, content.chunked.size = digest, len(data)
            for start in range(0, len(data), 700):
                ref = next(chunk_refs)
                content.chunked.chunks.add(object_key=ref.object_key, hash=ref.hash, size=ref.content_size,
                                           offset=start)
    return connect(fake, "CommitVersion", pb.CommitVersionRequest(intent=intent))


def listed(fake, volume, path="", recursive=True, limit=0):
    pb = volume_pb2
    names, cursor = [], ""
    while True:
        status, answer = connect(fake, "ListFiles", pb.ListFilesRequest(
            volume=pb.VolumeRef(name=volume), path=path, recursive=recursive, limit=limit, cursor=cursor))
        assert status == 200
        names += [(f.path, f.kind) for f in answer.files]
        cursor = answer.next_cursor
        if not cursor:
            return names


def test_volume_service_fake_keeps_volumes_objects_and_versions():
    from fakes.connect_fake import VolumeServiceFake

    pb = volume_pb2
    big = bytes(range(256)) * 7
    files = {"a.txt": (b"alpha", 0o640, 1_700_000_000), "d/e/big.bin": (big, 0o755, 1_600_000_000),
             "d/empty": (b"", 0o600, 1_500_000_000), "d/b.txt": (b"bravo", 0o644, 1_400_000_000)}
    with VolumeServiceFake() as fake:
        assert connect(fake, "CreateVolume", pb.CreateVolumeRequest(name="v"))[0] == 200
        assert connect(fake, "CreateVolume", pb.CreateVolumeRequest(name="v")) == (
            409, {"code": "already_exists", "message": "volume v already exists"})

        # A commit that names an object the store lacks lands nothing.
        intent = pb.CommitIntent(volume=pb.VolumeRef(name="v"), commit_id="early", ref="main")
        intent.path_deltas.upserts.add(path="x").node.regular.content.packed.pack.object_key = "zz/missing"
        status, error = connect(fake, "CommitVersion", pb.CommitVersionRequest(intent=intent))
        assert (status, error["code"]) == (412, "failed_precondition")
        assert listed(fake, "v") == []

        status, first = commit_tree(fake, "v", files, "c-1")
        assert status == 200 and first.status.result == pb.COMMIT_RESULT_COMMITTED
        # Stored objects are reported as such; the same commit id lands once.
        refs = store_objects(fake, "v", [(b"PACKHEADalphabravo", 2)])
        status, urls = connect(fake, "RequestUploadURLs", pb.RequestUploadURLsRequest(
            volume=pb.VolumeRef(name="v"), objects=refs))
        assert [u.already_exists for u in urls.urls] == [True]
        assert commit_tree(fake, "v", files, "c-1")[1].status.version == first.status.version
        status, answer = connect(fake, "GetCommitStatus", pb.GetCommitStatusRequest(
            volume=pb.VolumeRef(name="v"), commit_id="c-1"))
        assert answer.status.version.version_id == first.status.version.version_id
        # Commit ids are kept per volume; an unknown one is not_found, as the
        # service answers.
        assert connect(fake, "GetCommitStatus", pb.GetCommitStatusRequest(
            volume=pb.VolumeRef(name="v"), commit_id="other")) == (
            404, {"code": "not_found", "message": "commit other not found"})
        assert connect(fake, "CreateVolume", pb.CreateVolumeRequest(name="w"))[0] == 200
        assert connect(fake, "GetCommitStatus", pb.GetCommitStatusRequest(
            volume=pb.VolumeRef(name="w"), commit_id="c-1"))[1]["code"] == "not_found"

        tree = [("a.txt", 1), ("d", 2), ("d/b.txt", 1), ("d/e", 2), ("d/e/big.bin", 1), ("d/empty", 1)]
        assert listed(fake, "v") == tree
        assert listed(fake, "v", limit=4) == tree
        assert listed(fake, "v", recursive=False) == [("a.txt", 1), ("d", 2)]
        assert listed(fake, "v", path="/d/", recursive=False) == [("d/b.txt", 1), ("d/e", 2), ("d/empty", 1)]

        # A stored change list: a recursive removal and an upsert.
        frame = pb.CommitDeltasObject()
        frame.path_deltas.removes.add(path="d", recursive=True)
        frame.path_deltas.upserts.add(path="new", mode=1).node.regular.content.empty.SetInParent()
        encoded = frame.SerializeToString()
        change_list = bytes([len(encoded)]) + encoded
        _opener.open(urllib.request.Request(fake.url("/objects/cl-1"), data=change_list, method="PUT"),
                     timeout=10).close()
        intent = pb.CommitIntent(volume=pb.VolumeRef(volume_id=first.status.volume.volume_id), commit_id="cl-1",
                                 ref="main", deltas_object=pb.UploadedObjectReference(object_key="cl-1", kind=3))
        status, second = connect(fake, "CommitVersion", pb.CommitVersionRequest(intent=intent))
        assert status == 200 and second.status.version.parent_id == first.status.version.version_id
        assert listed(fake, "v") == [("a.txt", 1), ("new", 1)]


def test_volume_service_fake_serves_the_native_client(tmp_path):
    import os

    from _volume_native import VolumeNativeClient
    from fakes.connect_fake import VolumeServiceFake

    big = os.urandom(2500)
    files = {"a.txt": (b"alpha", 0o640, 1_700_000_000), "d/e/big.bin": (big, 0o755, 1_600_000_000),
             "d/empty": (b"", 0o600, 1_500_000_000)}
    with VolumeServiceFake() as fake:
        client = VolumeNativeClient(fake.base_url, "tok")
        client.create_volume("v")
        assert commit_tree(fake, "v", files, "c-1")[0] == 200
        listing = client.list_files("v")
        assert [(f["path"], f["kind"]) for f in listing["files"]] == [("a.txt", 1), ("d", 2)]
        assert listing["files"][0]["mode"] == 0o640 and listing["files"][0]["size"] == 5
        assert client.download_bytes("v", "d/e/big.bin") == big
        client.download_to_directory("v", tmp_path / "out")
        for path, (data, mode, mtime) in files.items():
            local = tmp_path / "out" / path
            assert local.read_bytes() == data
            assert (local.stat().st_mode & 0o7777, local.stat().st_mtime) == (mode, mtime)


def test_prepared_files_resolve_against_the_volume_service_fake(tmp_path):
    """The resolution's paths as the service drives them: an unknown commit
    creates the volume and lands the set; resolving again finds it without
    an upload; on another volume the same set is unknown and lands again."""
    from _volume_native import VolumeNativeClient
    from fakes.connect_fake import VolumeServiceFake

    (tmp_path / "src").mkdir()
    (tmp_path / "src" / "a.py").write_text("print('a')\n")
    with VolumeServiceFake() as fake:
        client = VolumeNativeClient(fake.base_url, "tok")
        prepared = client.prepare_files(tmp_path / "src")
        first = client.resolve_prepared_files("v", "source_code", prepared)
        assert first["commit_id"] == prepared.commit_id
        assert client.get_commit_status("v", prepared.commit_id)["status"]["version"] == first
        assert client.resolve_prepared_files("v", "source_code", prepared) == first
        assert [f["path"] for f in client.list_files("v")["files"]] == ["a.py"]
        assert client.get_volume("v")["version"] == first

        other = client.resolve_prepared_files("w", "source_code", prepared)
        assert other["commit_id"] == prepared.commit_id and other["version_id"] != first["version_id"]
        assert client.download_bytes("w", "a.py") == b"print('a')\n"
