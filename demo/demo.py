"""Shows the module doing its job against the local fakes (`make demo`).

The fakes are those of tools/run_fakes.py, each its own process on 127.0.0.1:
the gRPC remote-call service answers from a short script, the volume service
keeps what it is sent. Their endpoints come from ZORBE_FAKE_GRPC and
ZORBE_FAKE_VOLUMES, as tools/run_fakes.py sets them for its command, defaulting
to where `make fakes` listens. Prints a few lines per step; exits 0 when
every step worked and gave what it should, 1 otherwise.

Needs only the package on its import path, built or installed.
"""

import os
import pathlib
import random
import sys
import tempfile
import uuid

from zorbecompute._native import RemoteCallClient, VolumeNativeClient, notebook_source_dependencies

GRPC_ENDPOINT = os.environ.get("ZORBE_FAKE_GRPC", "http://127.0.0.1:50051")
VOLUME_URL = os.environ.get("ZORBE_FAKE_VOLUMES", "http://127.0.0.1:8080")


class DemoFailure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise DemoFailure(what)


def say(section, text):
    print("%-12s %s" % (section + ":", text), flush=True)


def remote_call():
    # The fake service runs no code: its script says the call runs for one
    # poll and then completes with two result chunks.
    client = RemoteCallClient(GRPC_ENDPOINT, initial_poll_delay_ms=20)
    call_id = client.enqueue("greet", b"zorbe")
    say("remote call", "enqueued greet(b'zorbe') at %s as %s" % (GRPC_ENDPOINT, call_id))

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
    # A volume of its own, so that the demo runs again against the same service.
    name = "demo-" + uuid.uuid4().hex[:8]
    client = VolumeNativeClient(VOLUME_URL, "demo-token")
    created = client.create_volume(name)["volume"]
    say("volume", "created %r (id %s) at %s" % (created["name"], created["volume_id"], VOLUME_URL))

    statuses = client.upload(name, source)
    expect(len(statuses) == 1 and statuses[0]["result"] == "committed", "upload gave %r" % statuses)
    size = sum(f.stat().st_size for f in files)
    say("volume", "uploaded %d files (%.1f MiB) from %s in one commit: version %d"
        % (len(files), size / 2**20, source, statuses[0]["version"]["version_id"]))

    entries = client.list_files(name)["files"]
    say("volume", "listed: %s" % ", ".join(e["path"] + ("/" if e["kind"] == 2 else "") for e in entries))
    expect([e["path"] for e in entries] == ["README.md", "data", "run.sh"], "unexpected listing %r" % entries)

    client.download_to_directory(name, copy)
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
            for step in (remote_call, notebook, lambda: volume(workdir)):
                step()
                steps += 1
    except Exception as error:  # every failure ends the demo with its reason
        print("demo failed: %s: %s" % (type(error).__name__, error), file=sys.stderr, flush=True)
        return 1
    print("demo: all %d steps worked" % steps, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
