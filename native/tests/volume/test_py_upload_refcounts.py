"""Reference counts stay level across many calls of the upload readers and
the handle methods, successes and errors alike; none of these calls reaches
the network. Needs a debug interpreter (sys.gettotalrefcount); make
test-pydebug runs it."""

import sys

import pytest

from _volume_native import StagedFiles, VolumeNativeClient
from refcounts import growth

pytestmark = pytest.mark.skipif(not hasattr(sys, "gettotalrefcount"), reason="needs a debug interpreter")

SLACK = 20


def test_upload_readers_and_handles_keep_reference_counts_level(tmp_path):
    local = tmp_path / "local"
    local.write_bytes(b"12345")
    # An author of its own: staged_intent then needs no who-am-i lookup.
    client = VolumeNativeClient("http://127.0.0.1:9", "tok", commit_author="tester")
    good_then_bad = [("a", b"x", {"mode": 1, "uid": 2, "gid": 3, "updated_at_ms": -1500}), ("b", bytearray(b"y")),
                     ["c", [1, 2], None], ("d", str(local)), ("e", local, {}, "ignored"), ("f", 5)]
    remote_then_bad = [("a", "http://h/o", 3, {"gid": 2}), ("b", "http://h/p", 1), ("c",)]

    def action():
        for call, args in ((client.upload, ("v", good_then_bad)), (client.stage, ("v", good_then_bad)),
                           (client.stage_remote, ("v", remote_then_bad)),
                           (client.upload, ("v", [("a", str(tmp_path / "missing"))])),
                           (client.upload, ("v", [], {"batch_size": None})),
                           (client.stage, ("v", [], {"nope": 1})),
                           (client.remove_files, ("v", [("a", True, 1)]))):
            try:
                call(*args)
            except Exception:
                pass
            else:
                raise AssertionError("%r did not raise" % (call,))
        staged = client.stage("v", [], {"batch_size": 3, "chunk_size": 1})
        staged.extend(StagedFiles())
        assert len(staged) == 0
        assert type(client.staged_intent("v", staged, removes=[("/", True)], volume_type="source_code")) is bytes

    assert growth(action) < SLACK
