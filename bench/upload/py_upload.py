"""The upload benchmark's Python side: the same work as zorbe_upload_bench,
driven through VolumeNativeClient with the default settings.

    py_upload.py upload BASE_URL VOLUME LOCAL_DIR
    py_upload.py prepare LOCAL_DIR
    py_upload.py create BASE_URL VOLUME
    py_upload.py rounds BASE_URL VOLUME LOCAL_DIR TARGET_DIR ROUNDS
    py_upload.py shared-setup BASE_URL PREFIX WORKDIR
    py_upload.py shared BASE_URL PREFIX WORKDIR ROUNDS SECONDS [raised] [kept]

Prints "seconds <s>" and "peak_rss_kib <n>" like the C++ driver; upload
adds "commits <n>", prepare "call_seconds <s>" (the prepare_files call
alone) and "commit_id <hex>". rounds runs ROUNDS times upload of LOCAL_DIR and
download_to_directory into a fresh TARGET_DIR on ONE client, and prints a
line per round: "round <n> rss_up <KiB> peak_up <KiB> rss_down <KiB>
peak_down <KiB> up_s <s> down_s <s>", where rss_* is the resident set
before the call (after gc.collect() and malloc_trim(0), so that only what
the process really keeps is counted) and peak_* its high-water mark during
the call. shared-setup makes the files of the shared rounds under WORKDIR
and the volumes PREFIX-tree (20 files of 3 KB, 70 KB and 200 KB in three
folders) and PREFIX-big (one 3 MiB file in chunks of 1 MiB), plus an empty
PREFIX-up. shared runs ROUNDS rounds of SECONDS seconds on one client
shared by SHARED_THREADS (16) threads, each picking at random a directory
download of PREFIX-tree, download_bytes of the 3 MiB file or an upload of
five files of 90 KB to PREFIX-up; after each round the client is dropped,
and a line "round <n> rss <KiB> peak <KiB> in_use <KiB> arenas <n> calls
<n>" gives the resident set settled as for rounds, the high-water mark
during the round, what malloc has handed out and not taken back, and how
many malloc arenas hold memory. With "raised", the process first frees a
bytes of just under 32 MiB, as a caller's own large temporary does: glibc
then serves every block below that size from its heaps instead of mapping
it, and lets each thread's heap keep up to 64 MiB free at its top, which
malloc_trim does not give back. With "kept", the 16 threads are started
once and run every round, as a caller's thread pool would; otherwise each
round starts 16 new threads, which glibc may put on other arenas than the
last round's. The build's python/ directory must be on sys.path (run.py
arranges it).
"""

import ctypes
import gc
import os
import pathlib
import random
import re
import shutil
import sys
import threading
import time

from _volume_native import VolumeNativeClient


def peak_rss_kib():
    """This process's own high-water mark (ru_maxrss would also count the
    launching process's memory from before the exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def status_kib(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def settled_rss_kib(libc):
    gc.collect()
    libc.malloc_trim(0)
    return status_kib("VmRSS")


def reset_peak_rss():
    """Starts the high-water mark afresh from the current RSS."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def measured(libc, call):
    """(settled RSS before, peak RSS during, seconds) of call()."""
    before = settled_rss_kib(libc)
    reset_peak_rss()
    start = time.monotonic()
    call()
    return before, status_kib("VmHWM"), time.monotonic() - start


def rounds(base, volume, directory, target, count):
    libc = ctypes.CDLL("libc.so.6")
    client = VolumeNativeClient(base, "bench")
    for n in range(1, count + 1):
        shutil.rmtree(target, ignore_errors=True)
        rss_up, peak_up, up_s = measured(libc, lambda: client.upload(volume, directory))
        rss_down, peak_down, down_s = measured(libc, lambda: client.download_to_directory(volume, target))
        print("round %d rss_up %d peak_up %d rss_down %d peak_down %d up_s %.6f down_s %.6f"
              % (n, rss_up, peak_up, rss_down, peak_down, up_s, down_s), flush=True)
    shutil.rmtree(target, ignore_errors=True)


SHARED_THREADS = int(os.environ.get("SHARED_THREADS", "16"))
SHARED_BIG_CONFIG = {"chunk_size": 1024 * 1024, "max_pack_bytes": 1024 * 1024}


def write_file(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    block = (b"%08d" % seed) * 128
    with open(path, "wb") as f:
        f.write((block * (size // len(block) + 1))[:size])


def shared_setup(base, prefix, workdir):
    client = VolumeNativeClient(base, "bench")
    for n in range(20):
        size = (3000, 70000, 200000)[n % 3]
        write_file(os.path.join(workdir, "tree", "d%d" % (n % 3), "f%02d.bin" % n), size, n)
    write_file(os.path.join(workdir, "big", "big.bin"), 3 * 1024 * 1024, 100)
    for n in range(5):
        write_file(os.path.join(workdir, "up", "u%d.bin" % n), 90000, 200 + n)
    for name in ("tree", "big", "up"):
        client.create_volume("%s-%s" % (prefix, name))
    client.upload(prefix + "-tree", os.path.join(workdir, "tree"))
    client.upload(prefix + "-big", os.path.join(workdir, "big"), SHARED_BIG_CONFIG)


class MallInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


def malloc_heaps(libc):
    """(bytes malloc has handed out and not taken back, arenas holding
    memory), from mallinfo2() and malloc_info()."""
    size = ctypes.c_size_t()
    text = ctypes.c_char_p()
    libc.open_memstream.restype = ctypes.c_void_p
    stream = ctypes.c_void_p(libc.open_memstream(ctypes.byref(text), ctypes.byref(size)))
    libc.malloc_info(0, stream)
    libc.fclose(stream)
    arenas = len(re.findall(rb'<heap nr="\d+">', ctypes.string_at(text, size.value)))
    libc.free(text)
    libc.mallinfo2.restype = MallInfo
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd, arenas


# The largest block whose freeing moves glibc's mapping threshold (to 32 MiB
# on 64-bit systems, and its trim threshold to twice that): a mapped block
# of more than 32 MiB in all leaves them alone.
RAISING_BYTES = 32 * 1024 * 1024 - 64 * 1024


def shared(base, prefix, workdir, count, seconds, raised=False, kept=False):
    libc = ctypes.CDLL("libc.so.6")
    if raised:
        temporary = bytes(RAISING_BYTES)
        del temporary
    upload_files = [("u%d.bin" % n, pathlib.Path(workdir, "up", "u%d.bin" % n)) for n in range(5)]
    calls = [0] * SHARED_THREADS
    failures = []
    this_round = {}

    def work(i):
        n, client, deadline = this_round["n"], this_round["client"], this_round["deadline"]
        pick = random.Random(n * 1000 + i)
        target = os.path.join(workdir, "out", str(i))
        try:
            while time.monotonic() < deadline:
                what = pick.randrange(3)
                if what == 0:
                    client.download_to_directory(prefix + "-tree", target)
                elif what == 1:
                    if len(client.download_bytes(prefix + "-big", "big.bin")) != 3 * 1024 * 1024:
                        raise RuntimeError("short download")
                else:
                    client.upload(prefix + "-up", upload_files)
                calls[i] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    # Kept threads run one round after the other, between two barriers;
    # otherwise each round starts threads of its own.
    start = threading.Barrier(SHARED_THREADS + 1)
    end = threading.Barrier(SHARED_THREADS + 1)

    def kept_worker(i):
        while True:
            start.wait()
            if this_round.get("n") is None:
                return
            work(i)
            end.wait()

    if kept:
        workers = [threading.Thread(target=kept_worker, args=(i,)) for i in range(SHARED_THREADS)]
        for t in workers:
            t.start()
    for n in range(1, count + 1):
        this_round.update(n=n, client=VolumeNativeClient(base, "bench"), deadline=time.monotonic() + seconds)
        calls[:] = [0] * SHARED_THREADS
        reset_peak_rss()
        if kept:
            start.wait()
            end.wait()
        else:
            threads = [threading.Thread(target=work, args=(i,)) for i in range(SHARED_THREADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        peak = status_kib("VmHWM")
        this_round["client"] = None
        if failures:
            raise failures[0]
        rss = settled_rss_kib(libc)
        in_use, arenas = malloc_heaps(libc)
        print("round %d rss %d peak %d in_use %d arenas %d calls %d"
              % (n, rss, peak, in_use // 1024, arenas, sum(calls)), flush=True)
    if kept:
        this_round["n"] = None
        start.wait()
        for t in workers:
            t.join()


def main():
    mode = sys.argv[1]
    if mode == "shared-setup":
        shared_setup(*sys.argv[2:5])
        return
    if mode == "shared":
        shared(*sys.argv[2:5], int(sys.argv[5]), float(sys.argv[6]), "raised" in sys.argv[7:], "kept" in sys.argv[7:])
        return
    if mode == "create":
        VolumeNativeClient(sys.argv[2], "bench").create_volume(sys.argv[3])
        return
    if mode == "rounds":
        rounds(*sys.argv[2:6], int(sys.argv[6]))
        return
    start = time.monotonic()
    extra = []
    if mode == "upload":
        base, volume, directory = sys.argv[2:5]
        client = VolumeNativeClient(base, "bench")
        extra.append("commits %d" % len(client.upload(volume, directory)))
    elif mode == "prepare":
        client = VolumeNativeClient("http://127.0.0.1:9", "bench")
        call = time.monotonic()
        prepared = client.prepare_files(sys.argv[2])
        extra.append("call_seconds %.6f" % (time.monotonic() - call))
        extra.append("commit_id %s" % prepared.commit_id)
    else:
        raise SystemExit("unknown mode " + mode)
    seconds = time.monotonic() - start
    print("seconds %.6f" % seconds)
    print("peak_rss_kib %d" % peak_rss_kib())
    for line in extra:
        print(line)


if __name__ == "__main__":
    main()
