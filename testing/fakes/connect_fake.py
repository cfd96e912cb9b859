"""The volume service's Connect endpoint, faked for Python tests.

    with ConnectFake() as fake:
        fake.script({
            "GetVolume": [reply(get_volume_response), connect_error("not_found", "gone")],
            "ListFiles": [unavailable(), reply(list_files_response)],
        })
        client = VolumeNativeClient(fake.base_url, token="t")
        ...
        fake.calls("GetVolume")       # decoded requests, in order
        fake.requests()               # every recorded request (headers, body, times)

Runs http_fake.py as its own process on 127.0.0.1 and stops it when the
block ends. Each method answers from its list in turn; the last answer
repeats. Answers are the ACTION dicts of http_fake.py, so drops, truncated
bodies, delays and redirects are available too. VolumeServiceFake (below)
answers from a volume service that keeps state instead of a script.
"""

import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_fake import HttpFake  # noqa: E402
from methods import VOLUME_SERVICE as SERVICE  # noqa: E402
from methods import volume_path, volume_request_class  # noqa: E402
from volume_service import CONNECT_STATUS  # noqa: E402


def reply(message=None, status=200, headers=()):
    """A 2xx answer carrying the serialized message (empty body for None)."""
    body = message.SerializeToString() if message is not None else b""
    return {"status": status, "headers": [list(h) for h in headers],
            "body_b64": base64.b64encode(body).decode()}


def connect_error(code, message="", status=None, headers=()):
    """A Connect error answer: JSON {"code", "message"} with the usual status."""
    import json

    return {"status": status or CONNECT_STATUS.get(code, 500), "headers": [list(h) for h in headers],
            "body": json.dumps({"code": code, "message": message})}


def unavailable(message=""):
    return connect_error("unavailable", message)


class ConnectFake(HttpFake):
    @property
    def base_url(self):
        return self.url("")

    def script(self, methods):
        """methods: {method name: [answer, ...]}; replaces every route."""
        routes = [{"method": "POST", "path": volume_path(name), "responses": list(answers)}
                  for name, answers in methods.items()]
        self.set_routes(routes)

    def calls(self, method):
        """The decoded requests that reached `method`, in arrival order."""
        cls = volume_request_class(method)
        out = []
        for r in self.requests():
            if r["path"] == volume_path(method):
                msg = cls()
                msg.ParseFromString(base64.b64decode(r["body_b64"]))
                out.append(msg)
        return out


class VolumeServiceFake(ConnectFake):
    """The same endpoint, answered by a volume service that keeps state
    (volume_service.py) with the object store behind its signed URLs in the
    same process:

        with VolumeServiceFake() as fake:
            client = VolumeNativeClient(fake.base_url, token="t")
            client.create_volume("v")
            ...   # uploads, listings and downloads see one another

    script() still works: scripted routes answer before the service, so
    faults can be injected into a stateful run.
    """

    def __init__(self, **kwargs):
        super().__init__(volumes=True, **kwargs)
