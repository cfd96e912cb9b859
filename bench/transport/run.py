"""Transport throughput: the volume transport against curl and urllib3.

    tools/in-buildroot.sh python3 bench/transport/run.py [BUILD_DIR]

Starts nginx on loopback with WebDAV PUT enabled, then for each client
PUTs COUNT objects of SIZE bytes with CONCURRENCY in flight and GETs them
back: the transport (zorbe_transport_bench), the curl command line
(--parallel --parallel-max CONCURRENCY; "curl" writes GET bodies to
/dev/null, "curl-mem" to files on tmpfs, i.e. keeps them in memory as the
transport does) and urllib3 from CONCURRENCY threads. Prints MB/s per
client and direction (best and range over the rounds), the ratios of the
best figures and the range of the ratios within each round, and the load
average around the run. BENCH_COUNT, BENCH_SIZE,
BENCH_CONCURRENCY and BENCH_ROUNDS override the defaults.
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import benchkit  # noqa: E402

COUNT = int(os.environ.get("BENCH_COUNT", "256"))
SIZE = int(os.environ.get("BENCH_SIZE", str(4 * 1024 * 1024)))
CONCURRENCY = int(os.environ.get("BENCH_CONCURRENCY", "64"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))

def run_ours(bench, base):
    out = subprocess.run([bench, base, str(COUNT), str(SIZE), str(CONCURRENCY)],
                         check=True, capture_output=True, text=True).stdout
    times = {}
    for line in out.splitlines():
        kind, seconds, total = line.split()
        assert int(total) == COUNT * SIZE, line
        times[kind] = float(seconds)
    return times["put"], times["get"]


def run_curl(base, workdir, get_to_files=False):
    payload = os.path.join(workdir, "payload.bin")
    with open(payload, "wb") as f:
        f.write(bytes((i * 131 + 7) & 0xFF for i in range(SIZE)))
    put_conf = os.path.join(workdir, "put.curl")
    get_conf = os.path.join(workdir, "get.curl")
    with open(put_conf, "w") as f:
        for i in range(COUNT):
            f.write('url = "%s/bench/obj-%04d"\nupload-file = "%s"\n' % (base, i, payload))
    out_dir = os.path.join(workdir, "out")
    os.makedirs(out_dir, exist_ok=True)
    with open(get_conf, "w") as f:
        for i in range(COUNT):
            # /dev/null keeps no bytes at all; files on tmpfs hold them in
            # memory, as the transport does.
            target = os.path.join(out_dir, "obj-%04d" % i) if get_to_files else "/dev/null"
            f.write('url = "%s/bench/obj-%04d"\noutput = "%s"\n' % (base, i, target))
    common = ["curl", "--silent", "--show-error", "--fail", "--http1.1", "--parallel",
              "--parallel-max", str(CONCURRENCY), "--parallel-immediate"]
    start = time.monotonic()
    subprocess.run(common + ["-H", "content-type: application/octet-stream", "-K", put_conf], check=True)
    put = time.monotonic() - start
    start = time.monotonic()
    subprocess.run(common + ["-K", get_conf], check=True)
    get = time.monotonic() - start
    shutil.rmtree(out_dir, ignore_errors=True)
    return put, get


def run_urllib3(base):
    import urllib3

    body = bytes((i * 131 + 7) & 0xFF for i in range(SIZE))
    pool = urllib3.PoolManager(maxsize=CONCURRENCY, block=True)

    def put(i):
        r = pool.request("PUT", "%s/bench/obj-%04d" % (base, i), body=body,
                         headers={"content-type": "application/octet-stream"})
        assert r.status // 100 == 2, r.status

    def get(i):
        r = pool.request("GET", "%s/bench/obj-%04d" % (base, i))
        assert r.status == 200 and len(r.data) == SIZE, r.status

    with concurrent.futures.ThreadPoolExecutor(CONCURRENCY) as ex:
        start = time.monotonic()
        list(ex.map(put, range(COUNT)))
        put_time = time.monotonic() - start
        start = time.monotonic()
        list(ex.map(get, range(COUNT)))
        get_time = time.monotonic() - start
    return put_time, get_time


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    bench = os.path.join(build, "bench", "transport", "zorbe_transport_bench")
    workdir = benchkit.bench_workdir("zorbe-transport-bench-")
    nginx = benchkit.Nginx(workdir)
    base = nginx.base
    megabytes = COUNT * SIZE / 1e6
    # The machine may be shared: say how busy it was.
    load_before = os.getloadavg()[0]
    results = {"zorbe": [], "curl": [], "curl-mem": [], "urllib3": []}
    try:
        for _ in range(ROUNDS):
            for name, fn in (("zorbe", lambda: run_ours(bench, base)),
                             ("curl", lambda: run_curl(base, workdir)),
                             ("curl-mem", lambda: run_curl(base, workdir, get_to_files=True)),
                             ("urllib3", lambda: run_urllib3(base))):
                nginx.clear("bench")
                results[name].append(fn())
    finally:
        nginx.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    print("%d objects of %d bytes, %d in flight, %d rounds; load average %.1f before, %.1f after"
          % (COUNT, SIZE, CONCURRENCY, ROUNDS, load_before, os.getloadavg()[0]))
    rates = {name: [(megabytes / put, megabytes / get) for put, get in rounds]
             for name, rounds in results.items()}
    print("best (range) in MB/s")
    for name, per_round in rates.items():
        puts = [r[0] for r in per_round]
        gets = [r[1] for r in per_round]
        print("%-9s PUT %7.1f (%6.1f-%6.1f)   GET %7.1f (%6.1f-%6.1f)"
              % (name, max(puts), min(puts), max(puts), max(gets), min(gets), max(gets)))
    print("ratios: best to best (range of the same-round ratios)")
    for other in ("curl", "curl-mem", "urllib3"):
        line = "zorbe/%-8s" % other
        for i, direction in ((0, "PUT"), (1, "GET")):
            same_round = [ours[i] / theirs[i] for ours, theirs in zip(rates["zorbe"], rates[other])]
            best = max(r[i] for r in rates["zorbe"]) / max(r[i] for r in rates[other])
            line += " %s %.2f (%.2f-%.2f)" % (direction, best, min(same_round), max(same_round))
        print(line)

if __name__ == "__main__":
    main()
