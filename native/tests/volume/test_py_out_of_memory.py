"""Sixteen threads on one client in a process whose address space runs out
(an address-space limit, as `ulimit -v` sets): the calls fail with
MemoryError or VolumeRpcError, and the process carries on to the end."""

import json
import os
import random
import subprocess
import sys

import pytest

from fakes.connect_fake import VolumeServiceFake

pytest.importorskip("zorbe.volume.v2.volume_pb2")

# The child: a client whose sixteen threads upload a directory, download it
# and download one large file, each call once, with the process's address
# space capped and filled up to `headroom` bytes, so that any allocation of
# any thread (the calling ones, the HTTP drivers, the blocking pool, the
# lanes of the directory downloads) may fail. It prints what each call
# raised.
CHILD = r"""
import ctypes, json, os, resource, sys, threading
from _volume_native import VolumeNativeClient, VolumeRpcError

url, sources, outs, headroom = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
THREADS = 16
client = VolumeNativeClient(url, "tok", commit_author="tester")
client.create_volume("v")
client.upload("v", os.path.join(sources, "seed"))
# Each call's outcome goes to a slot of its own made beforehand, and every
# call and path is made before memory runs short: recording an outcome
# takes no memory, so only the calls themselves can fail for want of it.
outcomes = [None] * (THREADS * 3)
gate = threading.Barrier(THREADS + 1, timeout=60)


def call(slot, what, fn):
    try:
        fn()
        outcomes[slot] = "ok"
    except MemoryError:
        outcomes[slot] = "MemoryError"
    except VolumeRpcError:
        outcomes[slot] = "VolumeRpcError"
    except BaseException as e:
        outcomes[slot] = "%s: %s: %s" % (what, type(e).__name__, e)


def work_of(i):
    source, out = os.path.join(sources, "src%d" % i), os.path.join(outs, "out%d" % i)
    calls = [(3 * i, "upload", lambda: client.upload("v", source)),
             (3 * i + 1, "download_to_directory", lambda: client.download_to_directory("v", out)),
             (3 * i + 2, "download_bytes", lambda: client.download_bytes("v", "big.bin"))]
    try:
        gate.wait()
    except MemoryError:
        pass  # released all the same
    for slot, what, fn in calls:
        call(slot, what, fn)


threads = [threading.Thread(target=work_of, args=(i,)) for i in range(THREADS)]
for t in threads:
    t.start()
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
held = []
while len(held) < 1 << 20:
    block = libc.malloc(64 << 10)
    if not block:
        break
    held.append(block)
for block in held[len(held) - headroom // (64 << 10):]:
    libc.free(ctypes.c_void_p(block))
del held[len(held) - headroom // (64 << 10):]
gate.wait()
for t in threads:
    t.join()
for block in held:
    libc.free(ctypes.c_void_p(block))
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(json.dumps(outcomes))
"""


def tree(root, rng, big):
    root.mkdir(parents=True)
    if big:
        (root / "big.bin").write_bytes(rng.randbytes(6 * 1024 * 1024))
    for j in range(20):
        (root / ("f%02d" % j)).write_bytes(rng.randbytes(3000))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory does not fit under an address-space limit")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and glibc's malloc settings")
def test_sixteen_threads_out_of_memory_fail_their_calls_and_the_process_lives(tmp_path):
    rng = random.Random(42)
    sources = tmp_path / "sources"
    tree(sources / "seed", rng, True)
    for i in range(16):
        tree(sources / ("src%d" % i), rng, i % 4 == 0)
    # One malloc arena: the limit reaches every thread's small allocations.
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    failed = 0
    for headroom in (256 << 10, 1 << 20):
        outs = tmp_path / ("out%d" % headroom)
        outs.mkdir()
        with VolumeServiceFake() as fake:
            run = subprocess.run([sys.executable, "-c", CHILD, fake.base_url, str(sources), str(outs), str(headroom)],
                                 env=env, capture_output=True, text=True, timeout=240)
        assert run.returncode == 0, (headroom, run.returncode, run.stderr[-2000:])
        outcomes = json.loads(run.stdout)
        assert len(outcomes) == 16 * 3, outcomes
        assert set(outcomes) <= {"ok", "MemoryError", "VolumeRpcError"}, outcomes
        failed += len(outcomes) - outcomes.count("ok")
    # The limit bit: calls made under it failed.
    assert failed > 0
