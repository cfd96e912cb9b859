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
