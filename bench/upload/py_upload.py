"""The upload benchmark's Python side: the same work as zorbe_upload_bench,
driven through VolumeNativeClient with the default settings.

    py_upload.py upload BASE_URL VOLUME LOCAL_DIR
    py_upload.py prepare LOCAL_DIR

Prints "seconds <s>" and "peak_rss_kib <n>" like the C++ driver; prepare
adds "commit_id <hex>". The build's python/ directory must be on sys.path
(run.py arranges it).
"""

import sys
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


def main():
    mode = sys.argv[1]
    start = time.monotonic()
    extra = []
    if mode == "upload":
        base, volume, directory = sys.argv[2:5]
        client = VolumeNativeClient(base, "bench")
        client.upload(volume, directory)
    elif mode == "prepare":
        client = VolumeNativeClient("http://127.0.0.1:9", "bench")
        prepared = client.prepare_files(sys.argv[2])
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
