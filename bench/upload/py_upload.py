"""The upload benchmark's Python side: the same work as zorbe_upload_bench,
driven through VolumeNativeClient with the default settings.

    py_upload.py upload BASE_URL VOLUME LOCAL_DIR
    py_upload.py prepare LOCAL_DIR
    py_upload.py create BASE_URL VOLUME
    py_upload.py rounds BASE_URL VOLUME LOCAL_DIR TARGET_DIR ROUNDS

Prints "seconds <s>" and "peak_rss_kib <n>" like the C++ driver; upload
adds "commits <n>", prepare "call_seconds <s>" (the prepare_files call
alone) and "commit_id <hex>". rounds runs ROUNDS times upload of LOCAL_DIR and
download_to_directory into a fresh TARGET_DIR on ONE client, and prints a
line per round: "round <n> rss_up <KiB> peak_up <KiB> rss_down <KiB>
peak_down <KiB> up_s <s> down_s <s>", where rss_* is the resident set
before the call (after gc.collect() and malloc_trim(0), so that only what
the process really keeps is counted) and peak_* its high-water mark during
the call. The build's python/ directory must be on sys.path (run.py
arranges it).
"""

import ctypes
import gc
import shutil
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


def main():
    mode = sys.argv[1]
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
