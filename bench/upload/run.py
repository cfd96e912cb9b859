"""Upload throughput: VolumeClient uploads against curl, and prepare_files
against b3sum.

    tools/in-buildroot.sh python3 bench/upload/run.py [BUILD_DIR]

Builds a 1 GiB tree on tmpfs: one 512 MiB file and 4,000 small files
holding the other 512 MiB, in 40 directories. nginx on loopback stores
PUTs; a fake volume service (benchkit.serve_answers, processes of its own)
answers RequestUploadURLs with signed URLs pointing at nginx and
CommitVersion with a landed commit. Then, per round and in the same run:

  zorbe    upload_directory of the tree with the default settings
           (zorbe_upload_bench upload)
  curl     curl --parallel --parallel-max 64 PUTting the very objects the
           client stored in an untimed upload before the rounds (the chunks
           of the large file and the data packs), same count, same bytes
  py       the same upload from Python through VolumeNativeClient.upload
           (py_upload.py), when the module has it
  prepare  the directory walk and prepare_files of the tree
           (zorbe_upload_bench prepare), on all cores
  prep-1   the same confined to one CPU (taskset), against
  b3sum    b3sum --no-mmap over the tree's files, on the same one CPU:
           plain reads on one thread (without mmap b3sum does not use
           more), so the single-thread anchor; mapping each file instead
           costs more than reading it for thousands of small files
  py-prep  prepare_files from Python, when the module has it

The upload rows run in a different order each round, through every order
of the three, and each starts and ends with nginx holding nothing: which
memory nginx writes into (just freed, or afresh from the host) decides
much of a round's time on a virtual machine.

Prints seconds (wall clock of the whole process), MB/s and peak RSS per
client and round, and the ratios within each round.

Two times are kept for the upload and prepare rows. "call": the upload,
or the walk and prepare_files, as the caller sees them, timed inside the
process by the driver (zorbe_upload_bench, which also reports the walk
alone) or around the client and its call in Python (py_upload.py, after
the module is imported); this is what a program that uploads or prepares
files waits for. "process": the wall clock of the whole process, which
adds loading about 36 shared libraries and starting the runtime (tens of
milliseconds, see the prepare of an empty directory), and for Python the
interpreter and the import too, to work that curl and b3sum, small
programs, do not have. The prepare ratios (call/b3sum) are taken on the
call, the upload ratios are printed both ways. curl and b3sum have no
call to time apart: their process is their call. Our drivers report
their own high-water mark (VmHWM); for curl and b3sum the figure is the
child's ru_maxrss, which also counts this script's memory from before the
exec, so it is an upper bound. BENCH_ROUNDS (default 5) overrides the round count;
BENCH_SMALL and BENCH_BIG_MIB shrink the tree for a quick look. BENCH_TREE_DIR
puts the tree in a directory of that path instead (e.g. /var/tmp for a disk
file system; read from the page cache all the same).

BENCH_MODE=memory measures what a long-lived process keeps instead, against
the stateful fake volume service (in this process) and nginx:

  rounds   one client, BENCH_ROUNDS (20) times an upload of the tree and a
           download of it, one call at a time, on tmpfs and on disk
           (BENCH_TREE picks one): the resident set before each call and
           the peak during it (py_upload.py rounds);
  shared   BENCH_SHARED_ROUNDS (20) rounds of BENCH_SHARED_SECONDS (10) s,
           each on a new client shared by 16 threads that pick at random
           a directory download of 20 small files, download_bytes of a
           3 MiB file in chunks, or an upload of five files; the resident
           set after each round, once the client is gone
           (py_upload.py shared). It runs four times: with the default
           malloc; "raised", where the process first frees a bytes of
           just under 32 MiB, as a caller's own large temporary does,
           which raises glibc's mapping and trim thresholds to their
           highest for the rest of the process (the resident set after
           every round should stay within 64 MiB of round 1's); "raised,
           kept threads", the same with the caller's 16 threads started
           once and kept for every round; and with MALLOC_ARENA_MAX=1,
           where freed memory of every thread goes back to one heap: the
           level of what the process really keeps, against which the
           other runs show what per-thread arenas hold on to. New threads
           each round land on arenas glibc picks among those that other
           threads (the client's, the last round's) left, so the caller's
           own 3 MiB results come to sit at the top of ever more of them;
           kept threads keep theirs.

BENCH_MEMORY ("rounds,shared") picks a part, BENCH_SHARED_MALLOC
("default,raised,kept,malloc_arena_max") the runs of the shared part.
"""

import itertools
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
from benchkit import Nginx, bench_workdir, field, serve_answers, serve_posts, timed  # noqa: E402

MODE = os.environ.get("BENCH_MODE", "throughput")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "20" if MODE == "memory" else "5"))
MEMORY_PARTS = os.environ.get("BENCH_MEMORY", "rounds,shared").split(",")
SHARED_ROUNDS = int(os.environ.get("BENCH_SHARED_ROUNDS", "20"))
SHARED_SECONDS = float(os.environ.get("BENCH_SHARED_SECONDS", "10"))
SHARED_MALLOC = os.environ.get("BENCH_SHARED_MALLOC", "default,raised,kept,malloc_arena_max").split(",")
SMALL = int(os.environ.get("BENCH_SMALL", "4000"))
BIG = int(os.environ.get("BENCH_BIG_MIB", "512")) * 1024 * 1024
SMALL_TOTAL = int(os.environ.get("BENCH_SMALL_MIB", "512")) * 1024 * 1024
BUCKET = "bucket"
MIB = 1024 * 1024


def make_tree(root):
    """The big file and the small files, every 4 MiB piece and every file
    distinct so that nothing is stored twice."""
    seed = os.urandom(4 * MIB)
    os.makedirs(root)
    with open(os.path.join(root, "big.bin"), "wb") as f:
        for i in range(BIG // (4 * MIB)):
            f.write(b"big %08d " % i + seed[13:])
    per_file, extra = divmod(SMALL_TOTAL, SMALL)
    offset = 0
    for i in range(SMALL):
        size = per_file + (1 if i < extra else 0)
        directory = os.path.join(root, "small", "d%02d" % (i % 40))
        os.makedirs(directory, exist_ok=True)
        start = offset % (len(seed) - size)
        offset += 7919
        with open(os.path.join(directory, "f%05d.bin" % i), "wb") as f:
            f.write((b"small %08d " % i + seed[start:start + size])[:size])


def tree_files(root):
    out = []
    for directory, _, names in os.walk(root):
        out.extend(os.path.join(directory, n) for n in names)
    return sorted(out)


def stored_objects(directory):
    """(relative path, size) of every object under `directory`."""
    out = []
    for path in tree_files(directory):
        out.append((os.path.relpath(path, directory), os.path.getsize(path)))
    return out


class Service:
    """The volume service, as fast as it can answer (benchkit.serve_answers,
    processes of its own): RequestUploadURLs with signed URLs under
    `store_base`, CommitVersion with a landed commit, anything else (the
    who-am-i lookup) 404. The test fakes answer these in Python, with every
    request logged: 0.5 ms an upload-URL request and 70 ms for the commit of
    this tree, none of which curl has to wait for."""

    def __init__(self, build, workdir, store_base):
        sys.path.insert(0, os.path.join(build, "pyproto"))
        from zorbe.volume.v2 import volume_pb2 as pb

        committed = pb.CommitVersionResponse()
        committed.status.commit_id = "bench"
        committed.status.result = pb.COMMIT_RESULT_COMMITTED
        committed.status.version.version_id = 2
        self.server, self.base_url = serve_answers(workdir, {
            "RequestUploadURLs": ("upload_urls", store_base),
            "CommitVersion": committed.SerializeToString(),
        })

    def close(self):
        self.server.shutdown()


def python_has(build, *methods):
    probe = "import _volume_native as m; print(all(hasattr(m.VolumeNativeClient, n) for n in %r))" % (methods,)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=os.path.join(build, "python")))
    return out.stdout.strip() == "True"


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    bench = os.path.join(build, "bench", "upload", "zorbe_upload_bench")
    py = [sys.executable, os.path.join(HERE, "py_upload.py")]
    py_env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    py_upload = python_has(build, "upload")
    py_prepare = python_has(build, "prepare_files")
    workdir = bench_workdir("zorbe-upload-bench-")
    nginx = Nginx(workdir)
    fake = None
    load_before = os.getloadavg()[0]
    rows = []
    tree_dir = os.environ.get("BENCH_TREE_DIR")
    tree = os.path.join(tempfile.mkdtemp(prefix="zorbe-upload-tree-", dir=tree_dir) if tree_dir else workdir, "tree")
    try:
        make_tree(tree)
        files = tree_files(tree)
        total = sum(os.path.getsize(f) for f in files)
        fake = Service(build, workdir, nginx.base + "/" + BUCKET)
        objects_dir = os.path.join(workdir, "objects")
        curl_conf = os.path.join(workdir, "put.curl")
        curl = ["curl", "--silent", "--show-error", "--fail", "--http1.1", "--parallel", "--parallel-max", "64",
                "--parallel-immediate", "-H", "content-type: application/octet-stream", "-K", curl_conf]
        b3sum = ["b3sum", "--no-mmap"] + files
        one_cpu = ["taskset", "-c", str(max(os.sched_getaffinity(0)))]
        timed(b3sum)  # the same warm start for everyone

        # Every upload row starts and ends with nothing stored: a row that
        # found the last row's gigabyte still held would have nginx write
        # into memory the host must provide afresh, while one that runs
        # right after a clear reuses what was just freed.
        def upload_with(argv, env=None, keep=False):
            nginx.clear(BUCKET)
            seconds, _, text = timed(argv, env)
            rss = int(field(text, "peak_rss_kib"))
            stored = stored_objects(os.path.join(nginx.root, BUCKET))
            assert sum(s for _, s in stored) >= total, "stored %d of %d bytes" % (sum(s for _, s in stored), total)
            assert field(text, "commits") == "1", text
            if not keep:
                nginx.clear(BUCKET)
            return seconds, rss, float(field(text, "seconds"))

        # One untimed upload names the objects curl PUTs: the chunks of the
        # large file and the data packs, split the way the client split
        # them. It also warms nginx and the service for every row alike.
        upload_with([bench, "upload", fake.base_url, "vol", tree], keep=True)
        os.rename(os.path.join(nginx.root, BUCKET), objects_dir)
        objects = stored_objects(objects_dir)
        with open(curl_conf, "w") as f:
            for key, _ in objects:
                f.write('url = "%s/curl/%s"\nupload-file = "%s"\n'
                        % (nginx.base, key, os.path.join(objects_dir, key)))

        def run_curl():
            nginx.clear("curl")
            seconds, rss, _ = timed(curl)
            nginx.clear("curl")
            return seconds, rss, seconds

        uploads = [("zorbe", lambda: upload_with([bench, "upload", fake.base_url, "vol", tree])),
                   ("curl", run_curl)]
        if py_upload:
            uploads.append(("py", lambda: upload_with(py + ["upload", fake.base_url, "vol", tree], py_env)))
        # The rounds go through every order of the upload rows: whichever
        # runs first after the prepare rows meets memory the host may have
        # taken back since the last upload freed it.
        orders = list(itertools.permutations(uploads))
        call_rows = []  # per round: the prepare rows' call times
        walks = []  # per round: prep-1's walk alone
        for r in range(1, ROUNDS + 1):
            row = {}
            calls = {}
            order = orders[(r - 1) % len(orders)]
            for name, run_upload in order:
                seconds, rss, calls[name] = run_upload()
                row[name] = (seconds, rss)
            row = {name: row[name] for name, _ in uploads}
            calls = {name: calls[name] for name, _ in uploads}
            seconds, _, text = timed([bench, "prepare", tree])
            row["prepare"] = (seconds, int(field(text, "peak_rss_kib")))
            calls["prepare"] = float(field(text, "seconds"))
            commit_id = field(text, "commit_id")
            seconds, _, text = timed(one_cpu + [bench, "prepare", tree])
            assert field(text, "commit_id") == commit_id, "commit ids on one and on all cores differ"
            row["prep-1"] = (seconds, int(field(text, "peak_rss_kib")))
            calls["prep-1"] = float(field(text, "seconds"))
            walks.append(float(field(text, "walk_seconds")))
            seconds, rss, _ = timed(one_cpu + b3sum)
            row["b3sum"] = (seconds, rss)
            calls["b3sum"] = seconds
            if py_prepare:
                seconds, _, text = timed(py + ["prepare", tree], py_env)
                assert field(text, "commit_id") == commit_id, "Python and C++ commit ids differ"
                row["py-prep"] = (seconds, int(field(text, "peak_rss_kib")))
                calls["py-prep"] = float(field(text, "call_seconds"))
            rows.append(row)
            call_rows.append(calls)
            line = "round %d:" % r
            for name, (seconds, rss) in row.items():
                line += "  %s %.2f s %.0f MB/s %d MiB" % (name, seconds, total / seconds / 1e6, rss // 1024)
            print(line, flush=True)
            print("  call: " + "  ".join("%s %.3f s" % item for item in calls.items())
                  + "  order: " + " ".join(name for name, _ in order), flush=True)
    finally:
        if fake is not None:
            fake.close()
        nginx.stop()
        shutil.rmtree(workdir, ignore_errors=True)
        if tree_dir:
            shutil.rmtree(os.path.dirname(tree), ignore_errors=True)

    big_objects = sum(1 for _, s in objects if s == 4 * MIB)
    print("tree: %d files, %d bytes; client stored %d objects (%d bytes), %d of them of 4 MiB; %d rounds"
          % (len(files), total, len(objects), sum(s for _, s in objects), big_objects, ROUNDS))
    print("load average %.1f before, %.1f after" % (load_before, os.getloadavg()[0]))
    names = list(rows[0])
    for name in names:
        secs = [row[name][0] for row in rows]
        print("%-8s %7.0f .. %7.0f MB/s   peak RSS %d .. %d MiB"
              % (name, total / max(secs) / 1e6, total / min(secs) / 1e6,
                 min(row[name][1] for row in rows) // 1024, max(row[name][1] for row in rows) // 1024))
    for name in call_rows[0]:
        secs = [calls[name] for calls in call_rows]
        print("%-8s call %.3f .. %.3f s" % (name, min(secs), max(secs)))
    print("prep-1   walk %.3f .. %.3f s" % (min(walks), max(walks)))
    for ours, theirs in (("zorbe", "curl"), ("py", "curl"), ("py", "zorbe")):
        if ours not in names:
            continue
        ratios = [row[theirs][0] / row[ours][0] for row in rows]
        print("%s/%s throughput, per round: %s (%.2f .. %.2f)"
              % (ours, theirs, " ".join("%.2f" % x for x in ratios), min(ratios), max(ratios)))
    for ours, theirs in (("zorbe", "curl"), ("py", "curl"), ("prepare", "b3sum"), ("prep-1", "b3sum"),
                         ("py-prep", "b3sum"), ("py-prep", "prepare")):
        if ours not in names:
            continue
        ratios = [calls[theirs] / calls[ours] for calls in call_rows]
        process = [row[theirs][0] / row[ours][0] for row in rows]
        print("%s/%s throughput, call, per round: %s (%.2f .. %.2f); process: %.2f .. %.2f"
              % (ours, theirs, " ".join("%.2f" % x for x in ratios), min(ratios), max(ratios),
                 min(process), max(process)))


def serve_volumes(build, store_base, store_root):
    """The stateful fake volume service in a thread, its objects in
    nginx's directory; returns (server, base URL)."""
    sys.path.insert(0, os.path.join(build, "pyproto"))
    sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "fakes"))
    from volume_service import VolumeService

    def stored(path):
        try:
            with open(store_root + path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    class Fresh(VolumeService):
        def _stored(self, key):
            return os.path.exists(store_root + "/objects/" + key)

        def _RequestUploadURLs(self, request):
            response = super()._RequestUploadURLs(request)
            for item in response.urls:
                item.already_exists = False
            return response

    service = Fresh(stored)
    service.base_url = store_base

    return serve_posts(service.answer)


def report_rounds(place, build, rows):
    """The memory rounds of one build, in MiB; the level after the first
    round is the RSS before the second upload."""
    print("%s %s" % (place, build))
    for key in ("rss_up", "peak_up", "rss_down", "peak_down"):
        print("  %-9s %s" % (key, " ".join("%d" % (r[key] // 1024) for r in rows)))
    if len(rows) > 1:
        after_first = rows[1]["rss_up"]
        print("  RSS before upload vs after round 1: %+d .. %+d MiB"
              % ((min(r["rss_up"] for r in rows[1:]) - after_first) // 1024,
                 (max(r["rss_up"] for r in rows[1:]) - after_first) // 1024))
    print("  peak during upload %d .. %d MiB" % (min(r["peak_up"] for r in rows) // 1024,
                                                 max(r["peak_up"] for r in rows) // 1024))
    ups = sorted(r["up_s"] for r in rows)
    downs = sorted(r["down_s"] for r in rows)
    print("  upload %.2f .. %.2f s (median %.2f), download %.2f .. %.2f s (median %.2f)"
          % (ups[0], ups[-1], ups[len(ups) // 2], downs[0], downs[-1], downs[len(downs) // 2]), flush=True)


def report_shared(build, malloc, rows):
    """The shared rounds of one build and malloc setting, in MiB."""
    print("shared %s %s" % (build, malloc))
    print("  rss      %s" % " ".join("%d" % (r["rss"] // 1024) for r in rows))
    print("  peak     %s" % " ".join("%d" % (r["peak"] // 1024) for r in rows))
    print("  in use   %s" % " ".join("%d" % (r["in_use"] // 1024) for r in rows))
    print("  arenas   %s" % " ".join("%d" % r["arenas"] for r in rows))
    print("  calls    %s" % " ".join("%d" % r["calls"] for r in rows))
    if len(rows) > 1:
        print("  RSS after rounds 2-%d vs after round 1: %+d .. %+d MiB"
              % (len(rows), (min(r["rss"] for r in rows[1:]) - rows[0]["rss"]) // 1024,
                 (max(r["rss"] for r in rows[1:]) - rows[0]["rss"]) // 1024), flush=True)


def shared_rounds(builds, base, py, workdir):
    """Each run for every build in turn, so that old and new builds meet the
    same machine."""
    runs = [(name, extra, args) for key, name, extra, args in
            (("default", "default", {}, []), ("raised", "raised", {}, ["raised"]),
             ("kept", "raised, kept threads", {}, ["raised", "kept"]),
             ("malloc_arena_max", "MALLOC_ARENA_MAX=1", {"MALLOC_ARENA_MAX": "1"}, []))
            if key in SHARED_MALLOC]
    places = []
    for n, build in enumerate(builds):
        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
        files = os.path.join(workdir, "shared-%d" % n)
        prefix = "shared-%d" % n
        timed(py + ["shared-setup", base, prefix, files], env)
        places.append((build, env, files, prefix))
    for malloc, extra, args in runs:
        for build, env, files, prefix in places:
            _, _, text = timed(py + ["shared", base, prefix, files, str(SHARED_ROUNDS), str(SHARED_SECONDS)] + args,
                               dict(env, **extra))
            rows = [dict(zip(line.split()[2::2], map(float, line.split()[3::2])))
                    for line in text.splitlines() if line.startswith("round ")]
            report_shared(build, malloc, rows)
    for _, _, files, _ in places:
        shutil.rmtree(files, ignore_errors=True)


def memory_main():
    builds = [os.path.abspath(b) for b in sys.argv[1:]] or [os.path.abspath("build")]
    places = {"tmpfs": "/dev/shm", "disk": "/var/tmp"}
    wanted = os.environ.get("BENCH_TREE")
    places = {k: v for k, v in places.items() if wanted in (None, k) and "rounds" in MEMORY_PARTS}
    workdir = bench_workdir("zorbe-upload-memory-")
    nginx = Nginx(workdir)
    server = None
    print("load average %.1f before" % os.getloadavg()[0], flush=True)
    try:
        server, base = serve_volumes(builds[0], nginx.base, nginx.root)
        py = [sys.executable, os.path.join(HERE, "py_upload.py")]
        if "shared" in MEMORY_PARTS:
            shared_rounds(builds, base, py, workdir)
        for place, parent in places.items():
            scratch = tempfile.mkdtemp(prefix="zorbe-upload-memory-", dir=parent)
            try:
                tree = os.path.join(scratch, "tree")
                make_tree(tree)
                for build in builds:
                    volume = "vol-%s-%s" % (place, os.path.basename(build))
                    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
                    timed(py + ["create", base, volume], env)
                    _, _, text = timed(py + ["rounds", base, volume, tree, os.path.join(scratch, "out"), str(ROUNDS)],
                                       env)
                    rows = [dict(zip(line.split()[2::2], map(float, line.split()[3::2])))
                            for line in text.splitlines() if line.startswith("round ")]
                    report_rounds(place, build, rows)
                    nginx.clear("objects")
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
    finally:
        if server is not None:
            server.shutdown()
        nginx.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    print("load average %.1f after" % os.getloadavg()[0])


if __name__ == "__main__":
    if MODE == "memory":
        memory_main()
    else:
        main()
