"""Runs the scripted remote-call fake (remote_call_fake.py) for Python tests.

    with RemoteCallFake(tmp_path, {"methods": {ENQUEUE: [answer(enqueue_response("id-1"))]}}) as fake:
        client = RemoteCallClient(fake.endpoint)
        ...
        fake.records()   # one dict per call the fake served

The fake runs as its own process on 127.0.0.1 and stops when the block ends.
Helpers below build script answers from the generated protobuf messages.
"""

import json
import os
import select
import subprocess
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_FAKE = os.path.join(_HERE, "remote_call_fake.py")

ENQUEUE = "/zorbe.runtime.v1.AsyncRemoteCallService/EnqueueRemoteCall"
POLL = "/zorbe.runtime.v1.AsyncRemoteCallService/PollRemoteCall"
PURGE = "/zorbe.runtime.v1.AsyncRemoteCallService/PurgeQueue"
CALL = "/zorbe.runtime.v1.RemoteCallService/CallFunction"
AUTH = "/zorbe.server.v1.AuthService/GetInternalWorkingToken"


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
    def __init__(self, directory, script, start_timeout=20.0):
        self._directory = str(directory)
        self._script = script
        self._start_timeout = start_timeout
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
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self._process = subprocess.Popen(
            [sys.executable, _FAKE, "--script", script_path, "--record", self.record_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        deadline = time.monotonic() + self._start_timeout
        line = b""
        while time.monotonic() < deadline and not line.endswith(b"\n"):
            ready, _, _ = select.select([self._process.stdout], [], [], 0.1)
            if ready:
                byte = os.read(self._process.stdout.fileno(), 1)
                if not byte:
                    break
                line += byte
        if not line.startswith(b"PORT "):
            self.__exit__(None, None, None)
            raise RuntimeError("remote-call fake did not start: %r" % line)
        self.port = int(line.split()[1])
        return self

    def __exit__(self, *exc):
        if self._process is None:
            return
        try:
            self._process.stdin.close()
        except OSError:
            pass
        try:
            self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait(timeout=5)
        self._process.stdout.close()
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
