"""An object store behind signed URLs, faked for Python tests.

    with ObjectStoreFake() as store:
        url = store.signed_url("/bucket/key")        # ...?signature=...
        store.script([{"method": "PUT", "path": "/bucket/*",
                       "responses": [{"status": 429, "headers": [["retry-after", "1"]]},
                                     {"store": True}]}])
        store.objects()                                # {path: bytes} stored so far

PUT keeps the body under the URL's path, GET returns it (honouring
"range: bytes=a-b"); scripted routes override that per path. Runs
http_fake.py --store as its own process on 127.0.0.1.
"""

import base64
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_fake import HttpFake  # noqa: E402


class ObjectStoreFake(HttpFake):
    def __init__(self, **kwargs):
        super().__init__(store=True, **kwargs)

    def signed_url(self, path, signature="sig-secret"):
        return self.url(path) + "?X-Signature=" + signature

    def script(self, routes):
        self.set_routes(routes)

    def objects(self):
        """Bodies of the stored PUTs, by path (the last one wins)."""
        out = {}
        for r in self.requests():
            if r["method"] == "PUT" and r.get("status") == 201:
                out[r["path"]] = base64.b64decode(r["body_b64"])
        return out
