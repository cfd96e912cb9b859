"""The volume, ref, version and listing methods of VolumeNativeClient against
the Connect fake: requests as sent, result dicts with their key order and the
timestamp rule, the error mapping, the volume-id cache seen from Python, and
the token refresher."""

import pytest

from _volume_native import VolumeNativeClient, VolumeRpcError
from fakes.connect_fake import connect_error, reply

pb = pytest.importorskip("zorbe.volume.v2.volume_pb2")

I64_MIN, I64_MAX = -2**63, 2**63 - 1


def client_for(fake, **kwargs):
    return VolumeNativeClient(fake.base_url, kwargs.pop("token", "tok"), **kwargs)


def ts(seconds, nanos=0):
    from google.protobuf.timestamp_pb2 import Timestamp

    return Timestamp(seconds=seconds, nanos=nanos)


# ---- result dicts ----

TIMESTAMPS = [
    # (seconds, nanos, milliseconds)
    (2, 123_456_789, 2123),
    (0, 999_999, 0),
    (-1, 500_000_000, -500),
    (-2, -999_999, -2000),  # nanos below zero truncate toward zero
    (2**62, 0, I64_MAX),  # seconds * 1000 saturates
    (-2**62, 0, I64_MIN),
    (I64_MAX // 1000, 999_999_999, I64_MAX),  # the sum saturates
    (1, 2_000_000_000, 3000),  # out-of-range nanos are used as they come
]


@pytest.mark.parametrize("seconds,nanos,millis", TIMESTAMPS)
def test_timestamp_rule(fake, seconds, nanos, millis):
    answer = pb.GetVolumeResponse(volume=pb.VolumeInfo(volume_id="v", name="n", created_at=ts(seconds, nanos)))
    fake.script({"GetVolume": [reply(answer)]})
    assert client_for(fake).get_volume("n")["volume"]["created_at_ms"] == millis


def test_volume_and_version_dicts_keep_key_order_and_presence(fake):
    fake.script({"GetVolume": [
        reply(pb.GetVolumeResponse(
            volume=pb.VolumeInfo(volume_id="vid", name="n", access_mode=7, ref="main", object_store_uri="s3://b"),
            version=pb.VersionInfo(version_id=2**64 - 1, sequence_number=3, ref="main", primary_pack_id="p",
                                   commit_id="c"))),
        reply(pb.GetVolumeResponse(
            volume=pb.VolumeInfo(volume_id="vid", name="n", created_at=ts(1)),
            version=pb.VersionInfo(version_id=1, parent_id=0, created_at=ts(0, 5_000_000)))),
        reply(pb.GetVolumeResponse(version=pb.VersionInfo(version_id=9))),
        reply(pb.GetVolumeResponse()),
    ]})
    client = client_for(fake)
    first = client.get_volume("n")
    assert list(first) == ["volume", "version"]
    assert list(first["volume"].items()) == [("volume_id", "vid"), ("name", "n"), ("access_mode", 7), ("ref", "main"),
                                             ("object_store_uri", "s3://b")]
    assert list(first["version"].items()) == [("version_id", 2**64 - 1), ("sequence_number", 3), ("ref", "main"),
                                              ("primary_pack_id", "p"), ("commit_id", "c")]
    second = client.get_volume("n")
    assert list(second["volume"]) == ["volume_id", "name", "created_at_ms", "access_mode", "ref", "object_store_uri"]
    assert list(second["version"].items())[:4] == [("version_id", 1), ("sequence_number", 0), ("parent_id", 0),
                                                   ("created_at_ms", 5)]
    assert list(client.get_volume("n")) == ["version"]
    assert client.get_volume("n") == {}


def test_ref_and_commit_status_dicts(fake):
    fake.script({
        "ListRefs": [reply(pb.ListRefsResponse(refs=[
            pb.RefInfo(name="main", version_id=4, sequence_number=5, commit_id="c", updated_at=ts(3),
                       parent_version_id=0),
            pb.RefInfo(name="fork"),
        ]))],
        "GetCommitStatus": [
            reply(pb.GetCommitStatusResponse(status=pb.CommitStatus(
                commit_id="c1", result=2, version=pb.VersionInfo(version_id=8)))),
            reply(pb.GetCommitStatusResponse(status=pb.CommitStatus(
                commit_id="c2", result=3, latest_version=pb.VersionInfo(version_id=1), created_at=ts(0, 1_000_000)))),
            reply(pb.GetCommitStatusResponse()),
        ],
    })
    client = client_for(fake)
    refs = client.list_refs("vol")
    assert list(refs[0].items()) == [("name", "main"), ("version_id", 4), ("sequence_number", 5), ("commit_id", "c"),
                                     ("updated_at_ms", 3000), ("parent_version_id", 0)]
    assert list(refs[1].items()) == [("name", "fork"), ("version_id", 0), ("sequence_number", 0), ("commit_id", ""),
                                     ("parent_version_id", None)]
    committed = client.get_commit_status("vol", "c1")["status"]
    assert list(committed) == ["commit_id", "result", "version"]
    assert committed["result"] == "committed"
    rebased = client.get_commit_status("vol", "c2")["status"]
    assert list(rebased) == ["commit_id", "result", "latest_version", "created_at_ms"]
    assert rebased["result"] == "rebase_required"
    assert client.get_commit_status("vol", "c3") == {}


@pytest.mark.parametrize("result,name", [(0, "unspecified"), (1, "pending"), (2, "committed"),
                                         (3, "rebase_required"), (4, "aborted"), (5, "unspecified"),
                                         (-1, "unspecified")])
def test_commit_result_names(fake, result, name):
    fake.script({"GetCommitStatus": [reply(pb.GetCommitStatusResponse(status=pb.CommitStatus(result=result)))]})
    assert client_for(fake).get_commit_status("vol", "c")["status"]["result"] == name


def test_listing_results(fake):
    fake.script({
        "ListVolumes": [reply(pb.ListVolumesResponse(
            volumes=[pb.ListedVolume(name="a", created_at=ts(0, 2_000_000), volume_id="ignored", state="x",
                                     volume_kind=1),
                     pb.ListedVolume(name="b")],
            next_cursor="more"))],
        "ListVolumeVersions": [reply(pb.ListVolumeVersionsResponse(versions=[pb.VersionInfo(version_id=5)]))],
        "ListFiles": [
            reply(pb.ListFilesResponse()),
            reply(pb.ListFilesResponse(
                files=[pb.FileInfo(path="f", size=2**64 - 1, mode=0, updated_at=ts(1), kind=1, hash="h",
                                   uid=2**32 - 1, gid=3, nlink=1),
                       pb.FileInfo(path="g", kind=9)],
                next_cursor="c", version=pb.VersionInfo(version_id=1))),
        ],
        "ListRefs": [reply(pb.ListRefsResponse())],
        "CreateRef": [reply(pb.CreateRefResponse())],
        "CreateVolume": [reply(pb.CreateVolumeResponse())],
        "DeleteRef": [reply(pb.DeleteRefResponse())],
        "DeleteVolume": [reply(pb.DeleteVolumeResponse())],
    })
    client = client_for(fake)
    assert client.list_volumes() == {"volumes": [{"name": "a", "created_at_ms": 2}, {"name": "b"}],
                                     "next_cursor": "more"}
    versions = client.list_volume_versions("vol")
    assert list(versions) == ["versions", "next_cursor"]
    assert versions["next_cursor"] == ""
    empty = client.list_files("vol")
    assert list(empty.items()) == [("files", []), ("next_cursor", "")]
    files = client.list_files("vol")
    assert list(files) == ["files", "next_cursor", "version"]
    assert list(files["files"][0].items()) == [("path", "f"), ("size", 2**64 - 1), ("kind", 1), ("hash", "h"),
                                               ("uid", 2**32 - 1), ("gid", 3), ("nlink", 1), ("mode", 0),
                                               ("updated_at_ms", 1000)]
    assert list(files["files"][1]) == ["path", "size", "kind", "hash", "uid", "gid", "nlink"]
    assert client.list_refs("vol") == []
    assert client.create_ref("vol", "r", 1) == {}
    assert client.create_volume("vol") == {}
    assert client.delete_ref("vol", "r") is None
    assert client.delete_volume("vol") is None


# ---- requests as sent ----

def same_bits(sent, expected):
    """Ids travel with their 64 bits unchanged, whatever the field's sign."""
    if isinstance(expected, int):
        return sent % 2**64 == expected % 2**64
    return sent == expected


def test_list_files_request_fields(fake):
    fake.script({"ListFiles": [reply(pb.ListFilesResponse())]})
    client = client_for(fake)
    client.list_files("vol")
    client.list_files("vol", path=None, limit=0, cursor="")
    client.list_files("vol", "dir", 7, None, 5, "cur")
    client.list_files("vol", version_id=7, ref_name="main")
    plain, zeros, full, both = fake.calls("ListFiles")
    assert plain.SerializeToString() == zeros.SerializeToString()
    assert not plain.HasField("version") and not plain.recursive
    assert (full.path, full.limit, full.cursor, full.version.version_id) == ("dir", 5, "cur", 7)
    assert not both.HasField("version")


@pytest.mark.parametrize("kwargs,selector", [
    ({"version_id": 7}, ("version_id", 7)),
    ({"ref_name": "main"}, ("ref_name", "main")),
    ({"version_id": 0}, ("version_id", 0)),
    ({"ref_name": ""}, ("ref_name", "")),
    ({"version_id": 2**63}, ("version_id", -2**63)),
    ({"version_id": 7, "ref_name": "main"}, None),
    ({}, None),
])
def test_get_volume_version_selector(fake, kwargs, selector):
    fake.script({"GetVolume": [reply(pb.GetVolumeResponse())]})
    client_for(fake).get_volume("vol", **kwargs)
    (request,) = fake.calls("GetVolume")
    if selector is None:
        assert not request.HasField("version")
    else:
        assert request.version.WhichOneof("selector") == selector[0]
        assert same_bits(getattr(request.version, selector[0]), selector[1])


def test_optional_fields_of_listings(fake):
    fake.script({"ListVolumes": [reply(pb.ListVolumesResponse())],
                 "ListVolumeVersions": [reply(pb.ListVolumeVersionsResponse())],
                 "CreateVolume": [reply(pb.CreateVolumeResponse())],
                 "CreateRef": [reply(pb.CreateRefResponse())]})
    client = client_for(fake)
    client.list_volumes(volume_kind=0)
    client.list_volumes(3, "c", "pre")
    kind0, plain = fake.calls("ListVolumes")
    assert kind0.HasField("volume_kind") and kind0.volume_kind == 0
    assert not plain.HasField("volume_kind")
    assert (plain.limit, plain.cursor, plain.name_prefix) == (3, "c", "pre")
    client.list_volume_versions("vol", ref_name="")
    client.list_volume_versions("vol")
    empty_ref, no_ref = fake.calls("ListVolumeVersions")
    assert empty_ref.HasField("ref_name") and not no_ref.HasField("ref_name")
    client.create_volume("a")
    client.create_volume("b", "source_code")
    assert [r.volume_type for r in fake.calls("CreateVolume")] == [0, 1]
    client.create_ref("vol", "r", 2**64 - 1)
    assert same_bits(fake.calls("CreateRef")[0].from_version_id, -1)


def test_session_headers(fake):
    fake.script({"ListRefs": [reply(pb.ListRefsResponse())]})
    client_for(fake, env_id="env", extra_headers=[("x-a", "1"), ("x-a", "2")]).list_refs("vol")
    client_for(fake, zorbe_server="").list_refs("vol")
    first, second = fake.requests()

    def values(request, name):
        return [v for k, v in request["headers"] if k.lower() == name]

    assert values(first, "authorization") == ["Bearer tok"]
    assert values(first, "x-zorbe-env-id") == ["env"]
    assert values(first, "x-zorbe-server") == ["tarvex"]
    assert values(first, "x-a") == ["1", "2"]
    assert values(second, "x-zorbe-server") == [""]


# ---- argument errors ----

def arg_error(name, message):
    return TypeError, "argument '%s': %s" % (name, message)


METHOD_ARGUMENT_ERRORS = [
    ("get_volume", (), {}, TypeError,
     "VolumeNativeClient.get_volume() missing 1 required positional argument: 'name'"),
    ("list_refs", ("v", "w"), {}, TypeError,
     "VolumeNativeClient.list_refs() takes 1 positional arguments but 2 were given"),
    ("list_files", ("v",), {"paths": "x"}, TypeError,
     "VolumeNativeClient.list_files() got an unexpected keyword argument 'paths'"),
    ("create_ref", ("v", "r"), {"volume": "v", "from_version_id": 1}, TypeError,
     "VolumeNativeClient.create_ref() got multiple values for argument 'volume'"),
    ("get_volume", (None,), {}) + arg_error("name", "'NoneType' object cannot be converted to 'PyString'"),
    ("list_files", (b"v",), {}) + arg_error("volume", "'bytes' object cannot be converted to 'PyString'"),
    ("get_volume", ("v",), {"version_id": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("get_volume", ("v",), {"version_id": 2**64}, OverflowError, "int too big to convert"),
    ("get_volume", ("v",), {"version_id": "7"}) + arg_error(
        "version_id", "'str' object cannot be interpreted as an integer"),
    ("list_volumes", (), {"limit": 2**31}, OverflowError, "out of range integral type conversion attempted"),
    ("list_volumes", (), {"volume_kind": -2**31 - 1}, OverflowError, "out of range integral type conversion attempted"),
    ("create_ref", ("v", "r", None), {}) + arg_error(
        "from_version_id", "'NoneType' object cannot be interpreted as an integer"),
    ("create_volume", ("v", "SOURCE_CODE"), {}, ValueError, 'unknown volume_type "SOURCE_CODE"'),
    ("create_volume", ("v", ""), {}, ValueError, 'unknown volume_type ""'),
    ("create_volume", ("v", 'a"b\n'), {}, ValueError, 'unknown volume_type "a\\"b\\n"'),
    ("get_commit_status", ("v",), {}, TypeError,
     "VolumeNativeClient.get_commit_status() missing 1 required positional argument: 'commit_id'"),
    # Conversions run in parameter order.
    ("list_files", (None,), {"limit": "x"}) + arg_error("volume", "'NoneType' object cannot be converted to 'PyString'"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,text", METHOD_ARGUMENT_ERRORS)
def test_method_argument_errors(fake, method, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        getattr(client_for(fake), method)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text
    assert fake.requests() == []


# ---- errors ----

ERROR_ROWS = [
    # (answer, code, message)
    (connect_error("not_found", "no such volume"), "not_found", "no such volume"),
    (connect_error("permission_denied", ""), "permission_denied", ""),
    (connect_error("failed_precondition", "x: y"), "failed_precondition", "x: y"),
    ({"status": 418, "body": "teapot"}, "unknown", "teapot"),
    ({"status": 200, "body": "not protobuf \xff"}, "decode", None),
    ({"drop": True}, "transport", None),
]


@pytest.mark.parametrize("answer,code,message", ERROR_ROWS)
def test_error_mapping(fake, answer, code, message):
    fake.script({"ListRefs": [answer]})
    with pytest.raises(VolumeRpcError) as info:
        client_for(fake).list_refs("vol")
    got_code, got_message = info.value.args
    assert got_code == code
    if message is not None:
        assert got_message == message
    for prefix in ("transport error: ", "decoding error: ", "encoding error: ", code + ": "):
        assert not got_message.startswith(prefix)
    assert isinstance(info.value, RuntimeError)


def test_every_connect_code_maps_to_its_wire_name(fake):
    codes = ["canceled", "unknown", "invalid_argument", "deadline_exceeded", "not_found", "already_exists",
             "permission_denied", "resource_exhausted", "failed_precondition", "aborted", "out_of_range",
             "unimplemented", "internal", "data_loss", "unauthenticated"]
    fake.script({"DeleteRef": [connect_error(code, "m-" + code, status=400) for code in codes]})
    client = client_for(fake)
    for code in codes:
        with pytest.raises(VolumeRpcError) as info:
            client.delete_ref("vol", "r")
        assert info.value.args == (code, "m-" + code)


def test_unreachable_endpoint_fails_at_the_first_call():
    client = VolumeNativeClient("http://127.0.0.1:9", "tok")
    with pytest.raises(VolumeRpcError) as info:
        client.delete_ref("vol", "r")
    assert info.value.args[0] == "transport"


# ---- the volume-id cache ----

def _volume(vid="vid-1", name="vol"):
    return reply(pb.GetVolumeResponse(volume=pb.VolumeInfo(volume_id=vid, name=name)))


def test_stale_id_is_resent_by_name_on_lookups(fake):
    fake.script({"GetVolume": [_volume()],
                 "ListRefs": [connect_error("not_found", "stale"), reply(pb.ListRefsResponse(refs=[pb.RefInfo(name="m")]))]})
    client = client_for(fake)
    client.get_volume("vol")
    assert [r["name"] for r in client.list_refs("vol")] == ["m"]
    first, second = fake.calls("ListRefs")
    assert (first.volume.volume_id, second.volume.volume_id) == ("vid-1", "")
    assert second.volume.name == "vol"


def test_stale_id_fails_changes_once_then_they_go_by_name(fake):
    fake.script({"GetVolume": [_volume()],
                 "DeleteRef": [connect_error("not_found", "stale"), reply(pb.DeleteRefResponse())]})
    client = client_for(fake)
    client.get_volume("vol")
    with pytest.raises(VolumeRpcError) as info:
        client.delete_ref("vol", "r")
    assert info.value.args == ("not_found", "stale")
    client.delete_ref("vol", "r")
    assert [c.volume.volume_id for c in fake.calls("DeleteRef")] == ["vid-1", ""]


def test_delete_volume_forgets_the_id_even_when_refused(fake):
    fake.script({"CreateVolume": [reply(pb.CreateVolumeResponse(volume=pb.VolumeInfo(volume_id="vid-9", name="vol")))],
                 "ListFiles": [reply(pb.ListFilesResponse())],
                 "DeleteVolume": [connect_error("permission_denied", "no")]})
    client = client_for(fake)
    client.create_volume("vol")
    client.list_files("vol")
    with pytest.raises(VolumeRpcError):
        client.delete_volume("vol")
    client.list_files("vol")
    assert [c.volume.volume_id for c in fake.calls("ListFiles")] == ["vid-9", ""]
    assert fake.calls("DeleteVolume")[0].volume.volume_id == "vid-9"


# ---- the token refresher ----

def test_refresher_is_called_once_on_401_and_its_token_is_used(fake):
    calls = []

    def refresh():
        calls.append(1)
        return "fresh"

    fake.script({"ListRefs": [connect_error("unauthenticated", "expired"), reply(pb.ListRefsResponse())]})
    assert client_for(fake, token="stale", token_refresher=refresh).list_refs("vol") == []
    assert calls == [1]
    auth = [[v for k, v in r["headers"] if k.lower() == "authorization"] for r in fake.requests()]
    assert auth == [["Bearer stale"], ["Bearer fresh"]]


class Boom(ValueError):
    def __str__(self):
        raise RuntimeError("no text")


REFRESHER_FAILURES = [
    (lambda: (_ for _ in ()).throw(ValueError("bad token")), "token refresher failed: ValueError: bad token"),
    (lambda: 42, "token refresher failed: TypeError: 'int' object cannot be converted to 'PyString'"),
    (42, "token refresher failed: TypeError: 'int' object is not callable"),
    (lambda: "", "token refresher returned an empty token"),
    (lambda: (_ for _ in ()).throw(Boom()), "token refresher failed: Boom: <exception str() failed>"),
]


@pytest.mark.parametrize("refresher,message", REFRESHER_FAILURES)
def test_refresher_failures(fake, refresher, message):
    # A failed replacement counts as a delivery failure of the attempt: it is
    # retried, and the last one reaches Python rewritten with the method name.
    fake.script({"ListRefs": [connect_error("unauthenticated", "expired")]})
    with pytest.raises(VolumeRpcError) as info:
        client_for(fake, token_refresher=refresher).list_refs("vol")
    code, text = info.value.args
    assert code == "transport"
    assert text.startswith("ListRefs could not be delivered, ")
    assert text.endswith(". Original error: " + message)
    assert len(fake.calls("ListRefs")) == 3


def test_a_foreign_self_is_refused_by_the_method_descriptor():
    with pytest.raises(TypeError):
        VolumeNativeClient.list_refs(object(), "v")
