"""Transport throughput: the volume transport against curl and urllib3.

    tools/in-buildroot.sh python3 bench/transport/run.py [BUILD_DIR]

Starts nginx on loopback with WebDAV PUT enabled, then for each client
PUTs COUNT objects of SIZE bytes with CONCURRENCY in flight and GETs them
back: the transport (zorbe_transport_bench), the curl command line
(--parallel --parallel-max CONCURRENCY; "curl" writes GET bodies to
/dev/null, "curl-mem" to files on tmpfs, i.e. keeps them in memory as the
transport does) and urllib3 from CONCURRENCY threads. Every client runs
as a fresh process in every round; an untimed curl pass warms nginx up
first, and each round starts with the next client in turn. Prints MB/s
per client and direction (best and range over the rounds), the ratios of
the best figures and the range of the ratios within each round, and the
load average around the run. BENCH_COUNT, BENCH_SIZE,
BENCH_CONCURRENCY and BENCH_ROUNDS override the defaults. BENCH_BASELINE,
the path of another build's zorbe_transport_bench, adds it as client
"baseline" to the same rounds, for a before-and-after comparison.

Then the cost of one small request: SMALL_COUNT PUTs and GETs of
SMALL_SIZE bytes with SMALL_CONCURRENCY in flight, straight through
HttpClient ("client" mode of the bench) and through curl and urllib3, in
the same rounds; prints the mean latency per request (elapsed time times
requests in flight, divided by requests). BENCH_SMALL_COUNT (0 skips it),
BENCH_SMALL_SIZE and BENCH_SMALL_CONCURRENCY override the defaults.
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
SMALL_COUNT = int(os.environ.get("BENCH_SMALL_COUNT", "10000"))
SMALL_SIZE = int(os.environ.get("BENCH_SMALL_SIZE", "4096"))
SMALL_CONCURRENCY = int(os.environ.get("BENCH_SMALL_CONCURRENCY", "4"))


def timed_phases(argv, count, size):
    """Runs a client as a process of its own; returns the seconds of its
    PUT and GET phases as it printed them ("put|get SECONDS BYTES")."""
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    times = {}
    for line in out.splitlines():
        kind, seconds, total = line.split()
        assert int(total) == count * size, line
        times[kind] = float(seconds)
    return times["put"], times["get"]


def run_ours(bench, base, count=COUNT, size=SIZE, concurrency=CONCURRENCY, via="transport"):
    return timed_phases([bench, base, str(count), str(size), str(concurrency), via], count, size)


def run_curl(base, workdir, get_to_files=False, count=COUNT, size=SIZE, concurrency=CONCURRENCY):
    payload = os.path.join(workdir, "payload.bin")
    with open(payload, "wb") as f:
        f.write(bytes((i * 131 + 7) & 0xFF for i in range(size)))
    put_conf = os.path.join(workdir, "put.curl")
    get_conf = os.path.join(workdir, "get.curl")
    with open(put_conf, "w") as f:
        for i in range(count):
            f.write('url = "%s/bench/obj-%04d"\nupload-file = "%s"\n' % (base, i, payload))
    out_dir = os.path.join(workdir, "out")
    os.makedirs(out_dir, exist_ok=True)
    with open(get_conf, "w") as f:
        for i in range(count):
            # /dev/null keeps no bytes at all; files on tmpfs hold them in
            # memory, as the transport does.
            target = os.path.join(out_dir, "obj-%04d" % i) if get_to_files else "/dev/null"
            f.write('url = "%s/bench/obj-%04d"\noutput = "%s"\n' % (base, i, target))
    common = ["curl", "--silent", "--show-error", "--fail", "--http1.1", "--parallel",
              "--parallel-max", str(concurrency), "--parallel-immediate"]
    start = time.monotonic()
    subprocess.run(common + ["-H", "content-type: application/octet-stream", "-K", put_conf], check=True)
    put = time.monotonic() - start
    start = time.monotonic()
    subprocess.run(common + ["-K", get_conf], check=True)
    get = time.monotonic() - start
    shutil.rmtree(out_dir, ignore_errors=True)
    return put, get


def run_urllib3(base, count=COUNT, size=SIZE, concurrency=CONCURRENCY):
    # A fresh process each round, as for our bench: none of the memory
    # touched in earlier rounds is warm.
    argv = [sys.executable, os.path.abspath(__file__), "urllib3", base, str(count), str(size), str(concurrency)]
    return timed_phases(argv, count, size)


def urllib3_main(base, count, size, concurrency):
    import urllib3

    body = bytes((i * 131 + 7) & 0xFF for i in range(size))
    pool = urllib3.PoolManager(maxsize=concurrency, block=True)

    def put(i):
        r = pool.request("PUT", "%s/bench/obj-%04d" % (base, i), body=body,
                         headers={"content-type": "application/octet-stream"})
        assert r.status // 100 == 2, r.status

    def get(i):
        r = pool.request("GET", "%s/bench/obj-%04d" % (base, i))
        assert r.status == 200 and len(r.data) == size, r.status

    with concurrent.futures.ThreadPoolExecutor(concurrency) as ex:
        start = time.monotonic()
        list(ex.map(put, range(count)))
        put_time = time.monotonic() - start
        start = time.monotonic()
        list(ex.map(get, range(count)))
        get_time = time.monotonic() - start
    print("put %.6f %d" % (put_time, count * size))
    print("get %.6f %d" % (get_time, count * size))


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def print_per_client(figures, best, form):
    """One line per client: per direction the best of its (PUT, GET) figures
    over the rounds and their range."""
    for name, per_round in figures.items():
        line = "%-9s" % name
        for i, direction in ((0, "PUT"), (1, "GET")):
            values = [r[i] for r in per_round]
            line += " %s %8s (%s-%s)" % (direction, form % best(values), form % min(values), form % max(values))
        print(line)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    bench = os.path.join(build, "bench", "transport", "zorbe_transport_bench")
    workdir = benchkit.bench_workdir("zorbe-transport-bench-")
    nginx = benchkit.Nginx(workdir)
    base = nginx.base
    megabytes = COUNT * SIZE / 1e6
    # The machine may be shared: say how busy it was.
    load_before = os.getloadavg()[0]
    baseline = os.environ.get("BENCH_BASELINE")
    results = {"zorbe": [], "curl": [], "curl-mem": [], "urllib3": []}
    if baseline:
        results["baseline"] = []
    small = {"zorbe": [], "curl": [], "urllib3": []}
    shape = dict(count=SMALL_COUNT, size=SMALL_SIZE, concurrency=SMALL_CONCURRENCY)
    try:
        # The first transfers of a fresh nginx are slower, whoever makes
        # them: one pass that counts for nobody.
        run_curl(base, workdir)
        for round_index in range(ROUNDS):
            # Each round starts with the next client, so that none always
            # follows the same one.
            clients = (("zorbe", lambda: run_ours(bench, base)),
                       ("curl", lambda: run_curl(base, workdir)),
                       ("curl-mem", lambda: run_curl(base, workdir, get_to_files=True)),
                       ("urllib3", lambda: run_urllib3(base)))
            if baseline:
                clients += (("baseline", lambda: run_ours(baseline, base)),)
            clients = rotated(clients, round_index)
            for name, fn in clients:
                nginx.clear("bench")
                results[name].append(fn())
            if SMALL_COUNT == 0:
                continue
            clients = rotated((("zorbe", lambda: run_ours(bench, base, via="client", **shape)),
                               ("curl", lambda: run_curl(base, workdir, **shape)),
                               ("urllib3", lambda: run_urllib3(base, **shape))), round_index)
            for name, fn in clients:
                nginx.clear("bench")
                small[name].append(fn())
    finally:
        nginx.stop()
        shutil.rmtree(workdir, ignore_errors=True)

    print("%d objects of %d bytes, %d in flight, %d rounds; load average %.1f before, %.1f after"
          % (COUNT, SIZE, CONCURRENCY, ROUNDS, load_before, os.getloadavg()[0]))
    rates = {name: [(megabytes / put, megabytes / get) for put, get in rounds]
             for name, rounds in results.items()}
    print("best (range) in MB/s")
    print_per_client(rates, max, "%.1f")
    print("ratios: best to best (range of the same-round ratios)")
    for other in [name for name in results if name != "zorbe"]:
        line = "zorbe/%-8s" % other
        for i, direction in ((0, "PUT"), (1, "GET")):
            same_round = [ours[i] / theirs[i] for ours, theirs in zip(rates["zorbe"], rates[other])]
            best = max(r[i] for r in rates["zorbe"]) / max(r[i] for r in rates[other])
            line += " %s %.2f (%.2f-%.2f)" % (direction, best, min(same_round), max(same_round))
        print(line)

    if SMALL_COUNT == 0:
        return
    print("%d requests of %d bytes, %d in flight: mean latency per request in ms, best (range)"
          % (SMALL_COUNT, SMALL_SIZE, SMALL_CONCURRENCY))
    latency = {name: [(put * SMALL_CONCURRENCY / SMALL_COUNT * 1e3, get * SMALL_CONCURRENCY / SMALL_COUNT * 1e3)
                      for put, get in rounds] for name, rounds in small.items()}
    print_per_client(latency, min, "%.3f")
    print("latency ratios, theirs to ours (above 1: ours is faster): same-round range")
    for other in ("curl", "urllib3"):
        line = "%-8s/zorbe" % other
        for i, direction in ((0, "PUT"), (1, "GET")):
            same_round = [theirs[i] / ours[i] for ours, theirs in zip(latency["zorbe"], latency[other])]
            line += " %s %.2f-%.2f" % (direction, min(same_round), max(same_round))
        print(line)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "urllib3":
        urllib3_main(sys.argv[2], *(int(a) for a in sys.argv[3:]))
    else:
        main()
