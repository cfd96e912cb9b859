"""The download methods of VolumeNativeClient against the Connect fake and
the object store fake: bytes, files and directory trees, argument rules,
settings dict, version selector, and failures as Python sees them."""

import os
import pathlib
import sys

import pytest

from _volume_native import VolumeNativeClient, VolumeRpcError
from fakes.connect_fake import connect_error, reply

pb = pytest.importorskip("zorbe.volume.v2.volume_pb2")


def client_for(fake):
    return VolumeNativeClient(fake.base_url, "tok")


def inline_file(data, path="f", mode=None):
    info = pb.FileInfo(path=path, size=len(data), kind=1)
    if mode is not None:
        info.mode = mode
    return reply(pb.GetFileResponse(file=info, version=pb.VersionInfo(version_id=3), inline_data=data))


def put(store, path, data):
    import urllib.request

    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    opener.open(urllib.request.Request(store.signed_url(path), data=data, method="PUT"), timeout=10).close()


def chunked_file(store, pieces, hashes=None):
    chunks, offset = [], 0
    for i, piece in enumerate(pieces):
        put(store, "/b/c%d" % i, piece)
        chunks.append(pb.SignedChunkRef(signed_download_uri=store.signed_url("/b/c%d" % i), offset=offset,
                                        size=len(piece), hash=(hashes or {}).get(i, "")))
        offset += len(piece)
    return reply(pb.GetFileResponse(file=pb.FileInfo(path="big", size=offset, kind=1),
                                    version=pb.VersionInfo(version_id=4),
                                    chunked=pb.ChunkedFileContent(chunks=chunks)))


def test_download_bytes_inline_chunked_and_empty(fake, store):
    pieces = [os.urandom(1000), os.urandom(777)]
    fake.script({"GetFile": [inline_file(b"hello"), chunked_file(store, pieces), inline_file(b"")]})
    client = client_for(fake)
    assert client.download_bytes("vol", "f") == b"hello"
    assert client.download_bytes("vol", "big") == b"".join(pieces)
    empty = client.download_bytes("vol", "f")
    assert type(empty) is bytes and empty == b""


# Pieces from this size on are copied into the result on the blocking pool,
# smaller ones on the calling thread; from 4 MiB on the result is readied in
# huge pages first. The sizes sit on and around those edges.
K = 256 * 1024


def packed_file(store, data):
    put(store, "/b/pack", b"<" * 7 + data + b">")
    return reply(pb.GetFileResponse(
        file=pb.FileInfo(path="f", size=len(data), kind=1), version=pb.VersionInfo(version_id=5),
        packed=pb.PackedFileContent(pack=pb.SignedPackEntryRef(
            signed_download_uri=store.signed_url("/b/pack"), offset=7, size=len(data)))))


def chunks_of(data, size=K):
    return [data[i:i + size] for i in range(0, len(data), size)]


def patterned(n):
    return (bytes(range(251)) * (n // 251 + 1))[:n]


def dirty_heap(n):
    """Leaves freed memory of about `n` bytes full of 0xaa, which the next
    allocation of that size may be handed back."""
    for _ in range(2):
        junk = b"\xaa" * n
        del junk


@pytest.mark.parametrize("form", ["inline", "packed", "chunked"])
@pytest.mark.parametrize("size", [0, 1, K - 1, K, K + 1, 3 * K, 24 * K + 5])
def test_download_bytes_returns_exactly_the_content(fake, store, form, size):
    data = patterned(size)
    answer = {"inline": lambda: inline_file(data),
              "packed": lambda: packed_file(store, data),
              "chunked": lambda: chunked_file(store, chunks_of(data))}[form]()
    fake.script({"GetFile": [answer]})
    dirty_heap(size)
    got = client_for(fake).download_bytes("vol", "f" if form != "chunked" else "big", config={"chunk_concurrency": 3})
    assert type(got) is bytes and len(got) == size
    assert got == data


def test_download_bytes_zeroes_what_no_chunk_covered(fake, store):
    # Chunks at 0 and 2K, a declared size past both, and a third chunk that
    # runs over that size: the gap and the tail are zero, the overrun is cut.
    a, b, c = b"a" * K, b"b" * K, b"c" * K
    for i, piece in enumerate((a, b, c)):
        put(store, "/b/g%d" % i, piece)
    chunks = [pb.SignedChunkRef(signed_download_uri=store.signed_url("/b/g%d" % i), offset=offset, size=K)
              for i, offset in enumerate((0, 2 * K, 5 * K - 3))]
    size = 5 * K
    fake.script({"GetFile": [reply(pb.GetFileResponse(
        file=pb.FileInfo(path="big", size=size, kind=1), version=pb.VersionInfo(version_id=4),
        chunked=pb.ChunkedFileContent(chunks=chunks)))]})
    dirty_heap(size)
    got = client_for(fake).download_bytes("vol", "big")
    assert got == a + bytes(K) + b + bytes(2 * K - 3) + b"ccc"


def test_download_bytes_failing_half_way_raises_and_keeps_nothing(fake, store):
    pieces = [os.urandom(K), os.urandom(K), os.urandom(K)]
    fake.script({"GetFile": [chunked_file(store, pieces)]})
    store.script([{"method": "GET", "path": "/b/c1", "responses": [{"status": 500}]}])
    client = client_for(fake)
    with pytest.raises(VolumeRpcError) as info:
        client.download_bytes("vol", "big", config={"chunk_concurrency": 1, "max_chunk_retries": 1})
    assert info.value.args[0] == "transport"
    # The client is fine afterwards.
    store.script([])
    assert client.download_bytes("vol", "big") == b"".join(pieces)


def peak_growth(fake, config):
    """Runs two download_bytes calls in a child process, the first to leave
    the client's own start-up behind, and measures the second: how far the
    process's peak memory rose above where it stood (bytes), the result's
    length, and the error's arguments when it failed. The fake answers the
    two GetFile calls in turn."""
    import json
    import subprocess

    script = """
import json, sys
from _volume_native import VolumeNativeClient, VolumeRpcError

def kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

client = VolumeNativeClient(sys.argv[1], "tok")
config = json.loads(sys.argv[2])
client.download_bytes("vol", "warm", config=config)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak
before = kib("VmRSS")
size, error = None, None
try:
    size = len(client.download_bytes("vol", "big", config=config))
except VolumeRpcError as e:
    error = list(e.args)
print(json.dumps({"size": size, "error": error, "grown": (kib("VmHWM") - before) * 1024}))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script, fake.base_url, json.dumps(config)], env=env, check=True,
                         capture_output=True, text=True, timeout=120).stdout
    return json.loads(out)


ASAN_PEAK = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                               reason="AddressSanitizer's quarantine holds freed memory, so the peak is not the module's")


@ASAN_PEAK
def test_download_bytes_holds_the_content_once(fake, store):
    """The bytes object is the download's buffer: the process's peak memory
    grows by about one file size, not two."""
    size = 32 * 1024 * 1024
    fake.script({"GetFile": [packed_file(store, b"warm"), chunked_file(store, chunks_of(os.urandom(size)))]})
    result = peak_growth(fake, {"chunk_concurrency": 4})
    assert result["size"] == size
    assert result["grown"] < 1.5 * size, result


@ASAN_PEAK
def test_download_bytes_commits_memory_as_the_data_comes(fake, store):
    """A file declared far larger than what arrives (here 2 GiB in one chunk
    that answers 500) fails with the chunk's error, having cost memory for
    what was fetched, not for the declared size."""
    size = 2 * 1024 * 1024 * 1024
    huge = pb.SignedChunkRef(signed_download_uri=store.signed_url("/b/huge"), offset=0, size=size)
    fake.script({"GetFile": [packed_file(store, b"warm"), reply(pb.GetFileResponse(
        file=pb.FileInfo(path="big", size=size, kind=1), version=pb.VersionInfo(version_id=4),
        chunked=pb.ChunkedFileContent(chunks=[huge])))]})
    store.script([{"method": "GET", "path": "/b/huge", "responses": [{"status": 500}]}])
    result = peak_growth(fake, {"max_chunk_retries": 0})
    assert result["error"] == ["transport", "download chunk failed: HTTP 500"], result
    assert result["grown"] < 256 * 1024 * 1024, result


@ASAN_PEAK
def test_download_bytes_results_are_blocks_of_their_own_size(fake, store):
    """A download_bytes result is an ordinary bytes object whose memory is
    about its own length, whatever the caller did to glibc's thresholds
    before (here: freed a block of nearly 32 MiB, which raises them as far
    as they go). A result that took far more pinned that memory for as long
    as it lived, all of it resident under a debug allocator."""
    import subprocess

    big = os.urandom(3 * 1024 * 1024)
    small = os.urandom(300 * 1024)
    answers = [chunked_file(store, chunks_of(big, 1024 * 1024)), packed_file(store, small)]
    fake.script({"GetFile": answers * 2})
    script = """
import ctypes, sys
from _volume_native import VolumeNativeClient

libc = ctypes.CDLL(None)
if not hasattr(libc, "malloc_usable_size"):
    sys.exit(77)
libc.malloc_usable_size.restype = ctypes.c_size_t
client = VolumeNativeClient(sys.argv[1], "tok")
for thresholds in ("default", "raised"):
    if thresholds == "raised":
        temporary = bytes(32 * 1024 * 1024 - 64 * 1024)
        del temporary
    for path in ("big", "small"):
        data = client.download_bytes("vol", path)
        # Without debug hooks (PYTHONMALLOC=malloc) an object's address is
        # where its block from malloc starts.
        print(type(data).__name__, len(data), libc.malloc_usable_size(ctypes.c_void_p(id(data))))
"""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), PYTHONMALLOC="malloc")
    run = subprocess.run([sys.executable, "-c", script, fake.base_url], env=env, capture_output=True, text=True,
                         timeout=120)
    if run.returncode == 77:
        pytest.skip("not glibc's malloc")
    assert run.returncode == 0, run.stderr
    rows = [line.split() for line in run.stdout.splitlines()]
    assert [(kind, int(length)) for kind, length, _ in rows] == [("bytes", len(big)), ("bytes", len(small))] * 2
    for _, length, block in rows:
        assert int(block) < int(length) + 64 * 1024, rows


def test_download_to_file_accepts_str_and_path(fake, tmp_path):
    fake.script({"GetFile": [inline_file(b"abc", mode=0o640)]})
    client = client_for(fake)
    target = tmp_path / "sub" / "a.txt"
    assert client.download_to_file("vol", "f", target) is None
    assert target.read_bytes() == b"abc"
    assert target.stat().st_mode & 0o7777 == 0o640
    assert client.download_to_file("vol", "f", str(tmp_path / "b.txt")) is None
    assert (tmp_path / "b.txt").read_bytes() == b"abc"


def test_empty_remote_file_gives_an_empty_local_file(fake, tmp_path):
    fake.script({"GetFile": [inline_file(b"")]})
    client_for(fake).download_to_file("vol", "f", tmp_path / "e")
    assert (tmp_path / "e").read_bytes() == b""


def test_failed_download_leaves_the_existing_file_unchanged(fake, store, tmp_path):
    target = tmp_path / "keep.txt"
    target.write_bytes(b"precious")
    fake.script({"GetFile": [connect_error("not_found", "no such file"),
                             chunked_file(store, [b"xyz"], hashes={0: "0" * 64})]})
    client = client_for(fake)
    with pytest.raises(VolumeRpcError) as info:
        client.download_to_file("vol", "f", target)
    assert info.value.args == ("not_found", "no such file")
    with pytest.raises(VolumeRpcError) as info:
        client.download_to_file("vol", "big", target)
    assert info.value.args[0] == "data_loss"
    assert target.read_bytes() == b"precious"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.txt"]


def test_download_to_directory(fake, tmp_path):
    listing = pb.ListFilesResponse(files=[pb.FileInfo(path="d", kind=2), pb.FileInfo(path="d/x.txt", kind=1, size=1),
                                          pb.FileInfo(path="y.txt", kind=1, size=2)])
    fake.script({"ListFiles": [reply(listing)],
                 "GetFile": [inline_file(b"1", "d/x.txt"), inline_file(b"22", "y.txt")]})
    client_for(fake).download_to_directory("vol", pathlib.Path(tmp_path / "out"))
    assert (tmp_path / "out" / "d" / "x.txt").read_bytes() in (b"1", b"22")
    assert (tmp_path / "out" / "y.txt").exists()
    assert all(c.recursive for c in fake.calls("ListFiles"))


def test_directory_download_refuses_an_escaping_path(fake, tmp_path):
    fake.script({"ListFiles": [reply(pb.ListFilesResponse(files=[pb.FileInfo(path="/etc/evil", kind=1)]))]})
    with pytest.raises(VolumeRpcError) as info:
        client_for(fake).download_to_directory("vol", str(tmp_path))
    assert info.value.args == ("transport", "volume path escapes download directory: /etc/evil")
    assert fake.calls("GetFile") == []


def test_directory_download_does_not_write_through_a_link_leading_out(fake, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "evil.txt").write_bytes(b"keep")
    target = tmp_path / "target"
    target.mkdir()
    (target / "link").symlink_to(outside)
    fake.script({"ListFiles": [reply(pb.ListFilesResponse(files=[pb.FileInfo(path="link/evil.txt", kind=1, size=4)]))],
                 "GetFile": [inline_file(b"evil", "link/evil.txt")]})
    with pytest.raises(VolumeRpcError) as info:
        client_for(fake).download_to_directory("vol", target)
    assert info.value.args == ("transport", "volume path escapes download directory: link/evil.txt")
    assert (outside / "evil.txt").read_bytes() == b"keep"
    assert [p.name for p in outside.iterdir()] == ["evil.txt"]


def test_signed_url_query_stays_out_of_errors(fake, store):
    fake.script({"GetFile": [chunked_file(store, [b"abc"])]})
    store.script([{"method": "GET", "path": "/b/*", "responses": [{"status": 500}]}])
    with pytest.raises(VolumeRpcError) as info:
        client_for(fake).download_bytes("vol", "big")
    code, message = info.value.args
    assert code == "transport"
    assert "sig-secret" not in message and "X-Signature" not in message


@pytest.mark.parametrize("version_id,selector", [(None, None), (0, 0), (7, 7), (2**63, -2**63)])
def test_version_selector_of_downloads(fake, version_id, selector):
    fake.script({"GetFile": [inline_file(b"x")]})
    client_for(fake).download_bytes("vol", "f", version_id)
    (request,) = fake.calls("GetFile")
    if selector is None:
        assert not request.HasField("version")
    else:
        assert request.version.version_id % 2**64 == selector % 2**64


def test_download_settings_dict(fake, store):
    pieces = [b"a" * 10, b"b" * 10, b"c" * 10]
    fake.script({"GetFile": [chunked_file(store, pieces)]})
    client = client_for(fake)
    for config in (None, {}, {"chunk_concurrency": 1, "unknown": object()}, {"max_chunk_retries": 0}):
        assert client.download_bytes("vol", "big", config=config) == b"".join(pieces)


def arg_error(name, message):
    return TypeError, "argument '%s': %s" % (name, message)


DOWNLOAD_ARGUMENT_ERRORS = [
    ("download_bytes", ("vol",), {}, TypeError,
     "VolumeNativeClient.download_bytes() missing 1 required positional argument: 'path'"),
    ("download_bytes", ("vol", b"f"), {}) + arg_error("path", "'bytes' object cannot be converted to 'PyString'"),
    ("download_to_file", ("vol", "f", b"/tmp/x"), {}) + arg_error(
        "local_path", "'bytes' object cannot be converted to 'PyString'"),
    ("download_to_file", ("vol", "f", 5), {}) + arg_error(
        "local_path", "expected str, bytes or os.PathLike object, not int"),
    ("download_to_file", ("vol", "f", "/tmp/a\0b"), {}, ValueError, "embedded null byte"),
    ("download_to_directory", ("vol", pathlib.PurePosixPath("/tmp/x").as_posix().encode()), {}) + arg_error(
        "local_dir", "'bytes' object cannot be converted to 'PyString'"),
    ("download_bytes", ("vol", "f"), {"version_id": -1}, OverflowError, "can't convert negative int to unsigned"),
    ("download_bytes", ("vol", "f"), {"version_id": 2**64}, OverflowError, "int too big to convert"),
    ("download_bytes", ("vol", "f"), {"version_id": "1"}) + arg_error(
        "version_id", "'str' object cannot be interpreted as an integer"),
    ("download_bytes", ("vol", "f"), {"config": []}) + arg_error(
        "config", "'list' object cannot be converted to 'PyDict'"),
    ("download_bytes", ("vol", "f"), {"config": {"max_chunk_retries": None}}, TypeError,
     "'NoneType' object cannot be interpreted as an integer"),
    ("download_bytes", ("vol", "f"), {"config": {"chunk_concurrency": -1}}, OverflowError,
     "can't convert negative int to unsigned"),
]


@pytest.mark.parametrize("method,args,kwargs,exc,text", DOWNLOAD_ARGUMENT_ERRORS)
def test_download_argument_errors(fake, method, args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        getattr(client_for(fake), method)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == text
    assert fake.requests() == []
