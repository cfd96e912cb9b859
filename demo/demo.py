"""Shows the module doing its job against the local fakes (`make demo`).

Each fake runs as its own process on 127.0.0.1, as in the tests: the gRPC
remote-call service answers from a short script, the volume service keeps
what it is sent. Prints a few lines per step; exits 0 when every step
worked and gave what it should, 1 otherwise.

Needs on its import path: the built package (build/python), the generated
protobuf modules (build/pyproto) and testing/ (the fakes).
"""

import pathlib
import sys
import tempfile

from fakes.connect_fake import VolumeServiceFake
from fakes.pyrpc_harness import ENQUEUE, POLL, RemoteCallFake, answer, enqueue_response, poll_response
from zorbecompute._native import RemoteCallClient, VolumeNativeClient, notebook_source_dependencies


class DemoFailure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise DemoFailure(what)


def say(section, text):
    print("%-12s %s" % (section + ":", text), flush=True)


def remote_call(workdir):
    # The fake service runs no code: its script says the call runs for one
    # poll and then completes with two result chunks.
    script = {"methods": {
        ENQUEUE: [answer(enqueue_response("call-1"))],
        POLL: [answer(poll_response(2)), answer(poll_response(3, [b"Hello, ", b"zorbe!"], cursor="end"))],
    }}
    with RemoteCallFake(workdir, script) as fake:
        client = RemoteCallClient(fake.endpoint, initial_poll_delay_ms=20)
        call_id = client.enqueue("greet", b"zorbe")
        say("remote call", "enqueued greet(b'zorbe') at %s as %s" % (fake.endpoint, call_id))

        poll = client.poll_next(call_id)
        statuses = [poll["status_name"]]
        while poll["status_name"] in ("pending", "running"):
            poll = client.poll_next(call_id, poll["cursor"], poll["poll_count"])
            statuses.append(poll["status_name"])
        say("remote call", "polled: %s" % " -> ".join(statuses))
        expect(poll["status_name"] == "completed", "the call did not complete: %r" % poll)

        chunks = client.get_result_chunks(call_id)
        say("remote call", "collected %d result chunks: %r" % (len(chunks), b"".join(chunks)))
        expect(chunks == [b"Hello, ", b"zorbe!"], "unexpected result chunks %r" % chunks)


def notebook():
    cells = [
        "import math",
        "radius = 2.0",
        "greeting = 'not needed below'",
        "area = math.pi * radius ** 2\nprint(area)",
    ]
    needed = notebook_source_dependencies(cells)
    say("notebook", "%d cells; the last one needs cells %s" % (len(cells), needed))
    expect(needed == [0, 1, 3], "unexpected cells %r" % needed)


def volume(workdir):
    with VolumeServiceFake() as fake:
        client = VolumeNativeClient(fake.base_url, "demo-token")
        created = client.create_volume("demo")["volume"]
        say("volume", "created %r (id %s) at %s" % (created["name"], created["volume_id"], fake.base_url))

        names = [v["name"] for v in client.list_volumes()["volumes"]]
        say("volume", "volumes on the service: %s" % ", ".join(names))
        expect(names == ["demo"], "unexpected volume list %r" % names)

        listing = client.list_files("demo")
        say("volume", "files in 'demo': %d" % len(listing["files"]))
        expect(listing["files"] == [], "a new volume holds files: %r" % listing)


def main():
    steps = 0
    try:
        with tempfile.TemporaryDirectory(prefix="zorbe-demo-") as workdir:
            workdir = pathlib.Path(workdir)
            for step in (lambda: remote_call(workdir), notebook, lambda: volume(workdir)):
                step()
                steps += 1
    except Exception as error:  # every failure ends the demo with its reason
        print("demo failed: %s: %s" % (type(error).__name__, error), file=sys.stderr, flush=True)
        return 1
    print("demo: all %d steps worked" % steps, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
