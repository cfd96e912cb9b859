"""The download benchmark's Python side: the same downloads as
zorbe_download_bench, driven through VolumeNativeClient.

    py_download.py BASE_URL file VOLUME PATH LOCAL_FILE
    py_download.py BASE_URL bytes VOLUME PATH
    py_download.py BASE_URL dir VOLUME LOCAL_DIR
    py_download.py BASE_URL small VOLUME PATH COUNT

Prints "seconds <s>", "peak_rss_kib <n>", "minor_faults <n>",
"anon_huge_kib <n>", "user_s <s>" and "sys_s <s>" like the C++ driver. small
makes COUNT download_bytes calls of one small file after an untimed one,
holding every result, and prints instead "seconds <s>" (the median call),
"min_seconds <s>" and "held_kib <n>", how far the resident set grew while
the results were held. The build's python/ directory must be on sys.path
(run.py arranges it).
"""

import resource
import sys
import time

from _volume_native import VolumeNativeClient


def smaps_kib(key):
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def status_kib(name):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return -1


def small(client, volume, path, count):
    client.download_bytes(volume, path)
    before = status_kib("VmRSS")
    held, times = [], []
    for _ in range(count):
        start = time.monotonic()
        held.append(client.download_bytes(volume, path))
        times.append(time.monotonic() - start)
    times.sort()
    print("seconds %.6f" % times[len(times) // 2])
    print("min_seconds %.6f" % times[0])
    print("held_kib %d" % (status_kib("VmRSS") - before))


def main():
    base, mode, volume, path = sys.argv[1:5]
    client = VolumeNativeClient(base, "bench")
    if mode == "small":
        small(client, volume, path, int(sys.argv[5]))
        return
    start = time.monotonic()
    data = None
    if mode == "file":
        client.download_to_file(volume, path, sys.argv[5])
    elif mode == "dir":
        client.download_to_directory(volume, path)
    elif mode == "bytes":
        data = client.download_bytes(volume, path)
        if not data:
            raise SystemExit("empty download")
    else:
        raise SystemExit("unknown mode " + mode)
    seconds = time.monotonic() - start
    usage = resource.getrusage(resource.RUSAGE_SELF)
    print("seconds %.6f" % seconds)
    print("peak_rss_kib %d" % usage.ru_maxrss)
    # Taken while download_bytes's result is still held.
    print("minor_faults %d" % usage.ru_minflt)
    print("anon_huge_kib %d" % smaps_kib("AnonHugePages"))
    print("user_s %.3f\nsys_s %.3f" % (usage.ru_utime, usage.ru_stime))
    del data


if __name__ == "__main__":
    main()
