"""A directory tree uploaded from Python to the stateful volume service fake,
listed, and downloaded into a new directory: every file comes back with its
bytes, its permission bits and its modification time."""

import os
import random

import pytest

from _volume_native import VolumeNativeClient
from fakes.connect_fake import VolumeServiceFake

pytest.importorskip("zorbe.volume.v2.volume_pb2")

MIB = 1024 * 1024
BASE_NS = 1_600_000_000_000_000_000


def build_tree(root):
    """{relative path: (bytes, mode, mtime_ns)} of the files written under root."""
    rng = random.Random(16)
    files = {
        "big.bin": rng.randbytes(9 * MIB + 12345),  # three chunks at the default chunk size
        "empty": b"",
        "a/b/c/deep.txt": b"deep\n",
        "a/b/empty-too": b"",
        "a/script.sh": b"#!/bin/sh\necho hi\n",
    }
    for i in range(300):
        files["many/f%03d.txt" % i] = rng.randbytes(rng.randrange(1, 5000))
    modes = [0o644, 0o600, 0o755, 0o640, 0o444]
    tree = {}
    for n, (path, data) in enumerate(sorted(files.items())):
        full = root / path
        full.parent.mkdir(parents=True, exist_ok=True)
        full.write_bytes(data)
        mode = modes[n % len(modes)]
        mtime_ns = BASE_NS + n * 1_001_000_000 + (n % 1000) * 1_000_000  # whole milliseconds
        os.chmod(full, mode)
        os.utime(full, ns=(mtime_ns, mtime_ns))
        tree[path] = (data, mode, mtime_ns)
    return tree


def list_tree(client, volume, path=""):
    """Every regular file below `path`, walking directories page by page."""
    out = {}
    cursor = None
    while True:
        page = client.list_files(volume, path=path, limit=50, cursor=cursor)
        for entry in page["files"]:
            if entry["kind"] == 2:
                out.update(list_tree(client, volume, entry["path"]))
            else:
                out[entry["path"]] = entry
        cursor = page["next_cursor"]
        if not cursor:
            return out


def test_tree_round_trip(tmp_path):
    source = tmp_path / "source"
    tree = build_tree(source)
    with VolumeServiceFake() as fake:
        client = VolumeNativeClient(fake.base_url, "tok", commit_author="tester")
        client.create_volume("rt")
        [status] = client.upload("rt", source)
        assert status["result"] == "committed"

        listed = list_tree(client, "rt")
        assert sorted(listed) == sorted(tree)
        for path, entry in listed.items():
            data, mode, mtime_ns = tree[path]
            assert entry["size"] == len(data), path
            assert entry["mode"] & 0o7777 == mode, path
            assert entry["updated_at_ms"] == mtime_ns // 1_000_000, path

        target = tmp_path / "target"
        client.download_to_directory("rt", target)
    written = {str(p.relative_to(target)) for p in target.rglob("*") if p.is_file()}
    assert written == set(tree)
    for path, (data, mode, mtime_ns) in tree.items():
        st = os.stat(target / path)
        assert (target / path).read_bytes() == data, path
        assert st.st_mode & 0o7777 == mode, path
        assert st.st_mtime_ns == mtime_ns, path
