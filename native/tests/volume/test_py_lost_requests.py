"""Requests that a kept-alive connection loses before any answer (the
server reads the request, then closes): each reaches the server once and
counts as one attempt of the client's own retry policy, with that policy's
waits, for every kind of request the client makes."""

import pytest

from _volume_native import VolumeNativeClient, VolumeRpcError
from fakes.connect_fake import reply
from fakes.methods import volume_path

pb = pytest.importorskip("zorbe.volume.v2.volume_pb2")

LOST = {"drop": True}
STORED = {"store": True}


def client_for(fake):
    # A configured author keeps the who-am-i lookup out of the request logs.
    return VolumeNativeClient(fake.base_url, "tok", commit_author="tester")


def outcome(call):
    try:
        call()
        return "ok"
    except VolumeRpcError as error:
        return error.args


def upload_answers(fake, store, commits):
    fake.script({
        "RequestUploadURLs": [{"upload_urls": {"base": store.url("/b")}}],
        "CommitVersion": commits,
    })


def committed():
    status = pb.CommitStatus(commit_id="c", result=2, version=pb.VersionInfo(version_id=7, commit_id="c"))
    return reply(pb.CommitVersionResponse(status=status))


def put_source(store, path, data):
    import urllib.request

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(urllib.request.Request(store.url(path), data=data, method="PUT"), timeout=10).close()


# Each case makes one call that warms a connection, then the call under
# test, whose first request goes out on that connection and is lost. It
# returns the outcome of that call and the server's record of its requests.

def list_refs(fake, store):
    answer = reply(pb.ListRefsResponse())
    fake.script({"ListRefs": [answer, LOST, answer]})
    client = client_for(fake)
    client.list_refs("vol")
    result = outcome(lambda: client.list_refs("vol"))
    return result, [r for r in fake.requests() if r["path"] == volume_path("ListRefs")][1:]


def commit_version(fake, store):
    # RequestUploadURLs warms the connection that CommitVersion reuses.
    upload_answers(fake, store, [LOST, committed()])
    result = outcome(lambda: client_for(fake).upload("vol", [("a", b"x")]))
    return result, [r for r in fake.requests() if r["path"] == volume_path("CommitVersion")]


def object_put(fake, store):
    upload_answers(fake, store, [committed()])
    store.script([{"method": "PUT", "path": "/b/*", "responses": [STORED, LOST, LOST, LOST, STORED]}])
    client = client_for(fake)
    client.upload("vol", [("a", b"first")])
    result = outcome(lambda: client.upload("vol", [("b", b"second")]))
    return result, [r for r in store.requests() if r["method"] == "PUT"][1:]


def remote_get(fake, store):
    upload_answers(fake, store, [committed()])
    put_source(store, "/src/a", b"hello")
    store.script([{"method": "GET", "path": "/src/b", "responses": [LOST, LOST, {"status": 500}]}])
    client = client_for(fake)
    client.stage_remote("vol", [("a", store.signed_url("/src/a"), 5)])
    result = outcome(lambda: client.stage_remote("vol", [("b", store.signed_url("/src/b"), 5)]))
    return result, [r for r in store.requests() if r["path"] == "/src/b"]


LOST_REQUESTS = [
    # (case, outcome: "ok", an error code, or (code, message); the waits
    #  before the 2nd, 3rd... request in ms: (at least, below))
    # A Connect call: one attempt, then a wait of one second.
    (list_refs, "ok", [(990, 1900)]),
    (commit_version, "ok", [(990, 1900)]),
    # A signed upload: three attempts in all, with jittered waits.
    (object_put, "transport", [(250, 900), (500, 1200)]),
    # A ranged read of a remote source: two lost, then the answer of the third.
    (remote_get, ("transport", "remote ranged GET failed: HTTP 500"), [(100, 900), (200, 1200)]),
]


@pytest.mark.parametrize("case,expected,waits", LOST_REQUESTS, ids=lambda v: getattr(v, "__name__", None))
def test_a_lost_request_is_one_attempt(fake, store, case, expected, waits):
    result, requests = case(fake, store)
    if expected == "ok" or isinstance(expected, tuple):
        assert result == expected
    else:
        assert isinstance(result, tuple) and result[0] == expected, result
    assert len(requests) == len(waits) + 1
    for (least, below), before, after in zip(waits, requests, requests[1:]):
        assert least <= after["arrival_ms"] - before["done_ms"] < below
