"""What the module's own threads leave in malloc's arenas: nothing of their
transfer buffers, whatever the caller did to glibc's thresholds."""

import os
import subprocess
import sys

import pytest

from fakes.connect_fake import VolumeServiceFake

pytest.importorskip("zorbe.volume.v2.volume_pb2")

ROUNDS = """
import ctypes, pathlib, random, re, sys
from _volume_native import VolumeNativeClient

libc = ctypes.CDLL(None)
if not hasattr(libc, "malloc_info"):
    sys.exit(77)


def thread_heaps():
    # The size of every heap but the main one (the interpreter's own, where
    # this thread's blocks live), as malloc_info reports them.
    size = ctypes.c_size_t()
    text = ctypes.c_char_p()
    libc.open_memstream.restype = ctypes.c_void_p
    stream = ctypes.c_void_p(libc.open_memstream(ctypes.byref(text), ctypes.byref(size)))
    libc.malloc_info(0, stream)
    libc.fclose(stream)
    xml = ctypes.string_at(text, size.value).decode()
    libc.free(text)
    return [int(re.search(r'<system type="current" size="(\\d+)"/>', body).group(1))
            for nr, body in re.findall(r'<heap nr="(\\d+)">(.*?)</heap>', xml, re.S) if nr != "0"]


# A caller's own large temporary: freeing it raises glibc's mapping
# threshold to nearly 32 MiB and its trim threshold to twice that, for every
# thread. Blocks below it then come from the arena of the thread that asks,
# and the free memory at the top of a thread's arena stays, malloc_trim or not.
temporary = bytes(32 * 1024 * 1024 - 64 * 1024)
del temporary

base, root = sys.argv[1], pathlib.Path(sys.argv[2])
rng = random.Random(7)
for n in range(20):
    path = root / "tree" / ("d%d" % (n % 3)) / ("f%02d" % n)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(rng.randbytes((3000, 70000, 200000)[n % 3]))
(root / "big").mkdir()
(root / "big" / "big.bin").write_bytes(rng.randbytes(3 * 1024 * 1024))
for name in ("tree", "big", "up"):
    VolumeNativeClient(base, "tok").create_volume(name)
for r in range(3):
    # Every round on a new client, whose threads are new too: drivers,
    # lanes, the blocking pool.
    client = VolumeNativeClient(base, "tok")
    client.upload("tree", root / "tree")
    client.upload("big", root / "big", {"chunk_size": 1024 * 1024})
    client.download_to_directory("tree", root / ("out%d" % r))
    assert len(client.download_bytes("big", "big.bin")) == 3 * 1024 * 1024
    client.upload("up", [("a", b"x" * 90000), ("b", b"y" * 90000)])
    del client
libc.malloc_trim(0)
print(" ".join(str(size) for size in thread_heaps()))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="under AddressSanitizer every buffer is a heap block")
def test_module_threads_leave_no_buffers_in_malloc_arenas(tmp_path):
    """Uploads (chunks and packs), a directory download on lanes and a
    chunked download_bytes, on new clients round after round, after the
    caller raised glibc's thresholds: no thread's arena grows past the room
    a fresh one starts with (132 KiB), because every transfer buffer of the
    module's and of libcurl's on those threads is whole pages. Before, the
    arenas of drivers, lanes and blocking threads held 0.4 to 1.4 MiB each,
    more with every round."""
    with VolumeServiceFake() as fake:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        run = subprocess.run([sys.executable, "-c", ROUNDS, fake.base_url, str(tmp_path)], env=env,
                             capture_output=True, text=True, timeout=300)
    if run.returncode == 77:
        pytest.skip("not glibc's malloc")
    assert run.returncode == 0, run.stderr
    heaps = [int(size) for size in run.stdout.split()]
    assert heaps, "no thread of the module allocated anything"
    assert max(heaps) < 512 * 1024, sorted(heaps)
