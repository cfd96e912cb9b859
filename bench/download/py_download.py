"""The download benchmark's Python side: the same downloads as
zorbe_download_bench, driven through VolumeNativeClient.

    py_download.py BASE_URL file VOLUME PATH LOCAL_FILE
    py_download.py BASE_URL bytes VOLUME PATH
    py_download.py BASE_URL dir VOLUME LOCAL_DIR

Prints "seconds <s>" and "peak_rss_kib <n>" like the C++ driver. The build's
python/ directory must be on sys.path (run.py arranges it).
"""

import resource
import sys
import time

from _volume_native import VolumeNativeClient


def main():
    base, mode, volume, path = sys.argv[1:5]
    client = VolumeNativeClient(base, "bench")
    start = time.monotonic()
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
    print("seconds %.6f" % seconds)
    print("peak_rss_kib %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


if __name__ == "__main__":
    main()
