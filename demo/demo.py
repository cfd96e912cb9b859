"""Shows the module doing its job against the local fakes (`make demo`).

Each fake runs as its own process on 127.0.0.1, as in the tests: the gRPC
remote-call service answers from a short script, the volume service keeps
what it is sent. Prints a few lines per step; exits 0 when every step
worked and gave what it should, 1 otherwise.

Needs on its import path: the built package (build/python), the generated
protobuf modules (build/pyproto) and testing/ (the fakes).
"""

import os
import pathlib
import random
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


def make_tree(root):
    """A small project: nested directories, an empty file, an executable
    script, and one file larger than the 4 MiB chunk size, which is stored
    as chunks while the small files share a data pack."""
    (root / "data" / "raw").mkdir(parents=True)
    (root / "README.md").write_text("# demo project\n")
    (root / "run.sh").write_text("#!/bin/sh\necho hello\n")
    (root / "run.sh").chmod(0o755)
    (root / "data" / "numbers.csv").write_text("".join("%d,%d\n" % (i, i * i) for i in range(1000)))
    (root / "data" / "empty.txt").touch()
    (root / "data" / "raw" / "blob.bin").write_bytes(random.Random(7).randbytes(5 * 1024 * 1024 + 3))
    for path in root.rglob("*"):
        os.utime(path, (1_700_000_000, 1_700_000_000))
    return sorted(p for p in root.rglob("*") if p.is_file())


def same_file(original, copy):
    a, b = original.stat(), copy.stat()
    return (original.read_bytes() == copy.read_bytes() and a.st_mode & 0o7777 == b.st_mode & 0o7777
            and a.st_mtime_ns == b.st_mtime_ns)


def volume(workdir):
    source, copy = workdir / "project", workdir / "copy"
    files = make_tree(source)
    with VolumeServiceFake() as fake:
        client = VolumeNativeClient(fake.base_url, "demo-token")
        created = client.create_volume("demo")["volume"]
        say("volume", "created %r (id %s) at %s" % (created["name"], created["volume_id"], fake.base_url))

        statuses = client.upload("demo", source)
        expect(len(statuses) == 1 and statuses[0]["result"] == "committed", "upload gave %r" % statuses)
        size = sum(f.stat().st_size for f in files)
        say("volume", "uploaded %d files (%.1f MiB) from %s in one commit: version %d"
            % (len(files), size / 2**20, source, statuses[0]["version"]["version_id"]))

        entries = client.list_files("demo")["files"]
        say("volume", "listed: %s" % ", ".join(e["path"] + ("/" if e["kind"] == 2 else "") for e in entries))
        expect([e["path"] for e in entries] == ["README.md", "data", "run.sh"], "unexpected listing %r" % entries)

        client.download_to_directory("demo", copy)
        copies = sorted(p for p in copy.rglob("*") if p.is_file())
        expect([p.relative_to(copy) for p in copies] == [p.relative_to(source) for p in files],
               "the download holds %s" % [str(p.relative_to(copy)) for p in copies])
        for original in files:
            expect(same_file(original, copy / original.relative_to(source)),
                   "%s came back different" % original.relative_to(source))
        say("volume", "downloaded to %s: every file's bytes, mode and time match" % copy)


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
