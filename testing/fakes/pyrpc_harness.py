"""Runs the scripted remote-call fake (remote_call_fake.py) for Python tests.

    with RemoteCallFake(tmp_path, {"methods": {ENQUEUE: [answer(enqueue_response("id-1"))]}}) as fake:
        client = RemoteCallClient(fake.endpoint)
        ...
        fake.records()   # one dict per call the fake served

The fake runs as its own process on 127.0.0.1 (on `port`, else a free one)
and stops when the block ends.
Helpers below build script answers from the generated protobuf messages.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_process import FakeProcess  # noqa: E402
from methods import AUTH, CALL, ENQUEUE, POLL, PURGE  # noqa: E402,F401


def _runtime_pb2():
    from zorbe.runtime.v1 import runtime_pb2

    return runtime_pb2


def answer(*messages, code=0, message="", **extra):
    """One scripted answer: serialized messages, then the final status."""
    out = {"messages": [m.SerializeToString().hex() for m in messages], "code": code, "message": message}
    out.update(extra)
    return out


def enqueue_response(call_id):
    return _runtime_pb2().EnqueueRemoteCallResponse(call_id=call_id)


def poll_response(status, chunks=(), cursor=""):
    pb = _runtime_pb2()
    return pb.PollRemoteCallResponse(
        status=status, cursor=cursor, results=[pb.CallFunctionResponse(feather_stream=c) for c in chunks])


def call_response(chunk):
    return _runtime_pb2().CallFunctionResponse(feather_stream=chunk)


def purge_response(counts):
    return _runtime_pb2().PurgeQueueResponse(items_removed_by_function=counts)


def free_port():
    """A loopback port that nothing listens on (for refused connections)."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RemoteCallFake:
    def __init__(self, directory, script, start_timeout=20.0, port=0):
        self._directory = str(directory)
        self._script = script
        self._start_timeout = start_timeout
        self._port = port
        self._process = None
        self.port = None
        self.record_path = os.path.join(self._directory, "fake-record-%d.jsonl" % id(self))

    @property
    def endpoint(self):
        return "http://127.0.0.1:%d" % self.port

    def __enter__(self):
        script_path = os.path.join(self._directory, "fake-script-%d.json" % id(self))
        with open(script_path, "w", encoding="utf-8") as f:
            json.dump(self._script, f)
        self._process = FakeProcess("remote_call_fake.py",
                                    ["--script", script_path, "--record", self.record_path, "--port", str(self._port)],
                                    start_timeout=self._start_timeout)
        self.port = self._process.port
        return self

    def __exit__(self, *exc):
        if self._process is not None:
            self._process.stop()
            self._process = None

    def records(self, method=None):
        """One dict per served call: method, metadata ([key, value] pairs,
        text values decoded), requests (hex) and arrival time."""
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, encoding="utf-8") as f:
            out = [_parse_record(line) for line in f if line.strip()]
        return [r for r in out if method is None or r["method"] == method]


def _parse_record(line):
    method, metadata, requests, arrival = line.rstrip("\n").split("\t")[:4]
    pairs = []
    for item in filter(None, metadata.split(",")):
        key, value = item.split(":", 1)
        raw = bytes.fromhex(value)
        pairs.append([key, raw.hex() if key.endswith("-bin") else raw.decode("utf-8", "replace")])
    count, hexes = requests.split("|", 1)
    return {"method": method, "metadata": pairs, "requests": hexes.split(",") if int(count) else [],
            "time": float(arrival)}
