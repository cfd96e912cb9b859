"""The sharing rounds' callers without the module: what glibc keeps for a
program's own bytes objects when its threads come and go.

    tools/in-buildroot.sh env CHURN=48 python3 bench/upload/caller_rounds.py [raise]

Each round starts 16 new threads that, for SECS seconds (3), make and drop
3 MiB bytes objects, as the memory bench's callers do with download_bytes
results, beside CHURN (0) other threads that live through the round making
small objects, as a client's drivers, lanes and blocking-pool threads do.
After each round: gc.collect() and malloc_trim(0), then the resident set.
"raise" frees a 32 MiB bytes first, as the memory bench does. With no
module loaded at all, the growth this prints is what any caller's own
results cost under glibc: a freed block at the top of a thread's arena,
other than the main one, is not given back by malloc_trim, and threads
started anew take up arenas the ended ones left.
"""
import ctypes
import gc
import os
import random
import sys
import threading
import time

libc = ctypes.CDLL("libc.so.6")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") >> 20


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "raise":
        big = b"\x01" * (32 << 20)
        del big
    secs = float(os.environ.get("SECS", "3"))
    churn = int(os.environ.get("CHURN", "0"))
    after = []
    for _ in range(20):
        stop = time.monotonic() + secs

        def caller():
            while time.monotonic() < stop:
                result = b"\x02" * (3 << 20)
                small = [bytes(1000) for _ in range(50)]
                time.sleep(0.001)
                del result, small

        def beside():
            while time.monotonic() < stop:
                keep = [bytes(200) for _ in range(200)]
                time.sleep(0.01)
                del keep

        threads = [threading.Thread(target=caller) for _ in range(16)]
        threads += [threading.Thread(target=beside) for _ in range(churn)]
        random.shuffle(threads)
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        gc.collect()
        libc.malloc_trim(0)
        after.append(rss_mib())
    print(f"RSS after each round (MiB): {after}; most over round 1: {max(after) - after[0]}")


if __name__ == "__main__":
    main()
