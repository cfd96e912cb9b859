"""The generated Python messages import and write the same bytes as the C++
client, so that the test fakes speak the client's wire format."""

import pytest

from zorbe.common.v1 import common_pb2
from zorbe.runtime.v1 import runtime_pb2
from zorbe.server.v1 import server_pb2
from zorbe.volume.v2 import volume_pb2


def _volume_ref_only():
    return volume_pb2.ListFilesRequest(volume=volume_pb2.VolumeRef(name="v"))


@pytest.mark.parametrize(
    "message, expected",
    [
        (
            runtime_pb2.EnqueueRemoteCallRequest(
                function_name="f", input=runtime_pb2.RemoteCallInput(input_ipc=b"")
            ),
            "0a01661202 0a00",
        ),
        (runtime_pb2.PurgeQueueRequest(function_name=""), "0a00"),
        (runtime_pb2.PurgeQueueRequest(all=True), "1001"),
        (server_pb2.GetInternalWorkingTokenRequest(requested_permissions=[1, 40]), "0a020128"),
        (_volume_ref_only(), "0a03120176"),
        (volume_pb2.ListVolumesRequest(volume_kind=0), "2000"),
        (volume_pb2.ListVolumeVersionsRequest(ref_name=""), "2200"),
        (volume_pb2.FileMetadata(mode=0), "0800"),
        (volume_pb2.ChunkRef(size=5), "1805"),
        (volume_pb2.PackEntryRef(offset=5), "1805"),
        (volume_pb2.InodeDeltaList(removed_inodes=[1, 300]), "1a0301ac02"),
        (
            volume_pb2.FileNode(
                regular=volume_pb2.RegularFileNode(
                    content=volume_pb2.ContentRef(empty=volume_pb2.EmptyContent())
                )
            ),
            "12040a020a00",
        ),
        (volume_pb2.CommitIntent(ref=""), "1a00"),
    ],
)
def test_python_messages_write_client_bytes(message, expected):
    assert message.SerializeToString() == bytes.fromhex(expected.replace(" ", ""))


def test_python_reads_what_the_fakes_answer():
    answer = runtime_pb2.PollRemoteCallResponse(
        status=3,
        results=[runtime_pb2.CallFunctionResponse(feather_stream=b"x")],
        errors=[common_pb2.ZorbeError(message="boom", feature="f")],
    )
    again = runtime_pb2.PollRemoteCallResponse.FromString(answer.SerializeToString())
    assert again == answer
    assert again.errors[0].HasField("feature")
    assert not again.errors[0].HasField("resolver")


def test_inline_and_from_fields_are_reachable():
    ref = volume_pb2.ContentRef()
    getattr(ref, "inline").size = 3
    assert ref.WhichOneof("content") == "inline"
    move = volume_pb2.DirentMove()
    getattr(move, "from").name = "a"
    assert move.SerializeToString() == bytes.fromhex("0a03120161".replace(" ", ""))
