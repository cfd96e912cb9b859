"""The download benchmark's Python side: the same downloads as
zorbe_download_bench, driven through VolumeNativeClient.

    py_download.py BASE_URL file VOLUME PATH LOCAL_FILE
    py_download.py BASE_URL bytes VOLUME PATH
    py_download.py BASE_URL dir VOLUME LOCAL_DIR

Prints "seconds <s>", "peak_rss_kib <n>", "minor_faults <n>",
"anon_huge_kib <n>", "user_s <s>" and "sys_s <s>" like the C++ driver. The build's
python/ directory must be on sys.path (run.py arranges it).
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


def main():
    base, mode, volume, path = sys.argv[1:5]
    client = VolumeNativeClient(base, "bench")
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
