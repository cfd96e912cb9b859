"""Download throughput: VolumeClient downloads against curl.

    tools/in-buildroot.sh python3 bench/download/run.py [BUILD_DIR]

nginx on loopback serves a 1 GiB file as chunks of the default size
(4 MiB), one data pack holding 2,000 small files, and the objects of a
tree; a fake volume service (benchkit.serve_answers: processes of their
own answering from precomputed GetFile and ListFiles answers) names their
signed URLs. Then, in the same run and alternating:

  file  download_to_file of the 1 GiB file at the default chunk_concurrency
        (zorbe_download_bench) against curl --parallel --parallel-max 32
        fetching the same chunk URLs into separate files;
  dir   download_to_directory of the 2,000 small files against curl
        --parallel --parallel-max 4 fetching the same ranges into files
        (curl needs no GetFile per file, the client does);
  tree  download_to_directory of a tree of one 512 MiB file (128 chunks)
        and 4,000 files of 128 KiB (members of 4 MiB data packs), against
        curl fetching the same 4,128 objects: the chunks --parallel-max 32
        and, at the same time, the members --parallel-max 4, the client's
        own limits (32 chunks of a file, four entries of a tree);
  parts the tree's two parts apart, each against curl fetching the same
        objects: its 512 MiB file alone (treebig, the chunks --parallel-max
        32) and its 4,000 small files alone (members, --parallel-max 4). A
        directory download works on four consecutive entries of its listing
        at most, so the small files listed after the large one wait for it
        and the tree row takes about the sum of these two, where curl
        overlaps them;
  py    the same 1 GiB file from Python through VolumeNativeClient
        (py_download.py): download_to_file against the C++ download_to_file
        above.
  bytes the same 1 GiB file three ways, after one untimed run of each:
        download_to_file from C++ (cpp-file), VolumeClient::download_bytes
        from C++ (zorbe_download_bench ... bytes; cpp-bytes) against it,
        and download_bytes from Python (py-bytes) against cpp-bytes. The
        rounds go through every order of the three (six rounds cover
        each once). Fresh memory costs whoever touches it first, and far
        more when the host must provide it than when the guest has just
        freed it; the summary gives each row's times, page faults, huge
        pages and CPU time apart by the row that ran just before it
        ("nothing" for the rounds it went first).
  small download_bytes of one 300 KiB file (a pack member, fetched on the
        calling thread) from Python, BENCH_SMALL_CALLS (40) calls in a
        row holding every result (py_download.py small): the median call
        and how far the resident set grew, on the plain interpreter, with
        -X dev, with PYTHONMALLOC=malloc_debug and, when BENCH_PYDEBUG_BUILD
        names a build for it, on the debug interpreter (python3.14d). A
        debug allocator fills every block it hands out, so a result that
        took far more memory than its length cost that much more.
  getfile  bare GetFile calls, four at a time (zorbe_download_bench ...
        getfile), against this fake service and against the one-thread-per-
        connection fake in this script's own process (benchkit.serve_posts)
        that the benchmark used before: what the fake can answer. Leave
        it out (BENCH_ROWS) for a build whose driver has no getfile mode.

The file, dir, tree and parts rows run twice, writing to tmpfs and to a
disk file system (BENCH_DISK, default /var/tmp; rows suffixed "-disk"), where
writeback, extent allocation and the inode's locks come into play that
tmpfs does not have. The dir and tree rows also run from Python (py-dir,
py-tree). The py and bytes rows write to tmpfs only. Prints MB/s (calls/s
for getfile), seconds and peak RSS per client, and the ratios.
BENCH_ROUNDS, BENCH_CHUNKS, BENCH_SMALL and BENCH_GETFILE override the
defaults (5, 256, 2000, 10000), BENCH_SMALL_KIB the size of the dir row's
small files (4; the per-file cost shows best at small sizes); BENCH_FS
("tmpfs,disk") and BENCH_ROWS ("file,dir,tree,parts,py,bytes,small,getfile") pick a
subset; BENCH_FAKE_PROCESSES the fake service's processes (2).
"""

import itertools
import os
import shlex
import shutil
import sys
import tempfile

import blake3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchkit import Nginx, bench_workdir, field, serve_answers, serve_posts, timed  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
CHUNKS = int(os.environ.get("BENCH_CHUNKS", "256"))
CHUNK = 4 * 1024 * 1024
SMALL = int(os.environ.get("BENCH_SMALL", "2000"))
SMALL_SIZE = int(os.environ.get("BENCH_SMALL_KIB", "4")) * 1024
SIGNATURE = "?X-Signature=bench"
DISK = os.environ.get("BENCH_DISK", "/var/tmp")
FILE_SYSTEMS = os.environ.get("BENCH_FS", "tmpfs,disk").split(",")
ROWS = os.environ.get("BENCH_ROWS", "file,dir,tree,parts,py,bytes,small,getfile").split(",")
SMALL_CALLS = int(os.environ.get("BENCH_SMALL_CALLS", "40"))
SMALL_ONE = 300 * 1024
GETFILE_CALLS = int(os.environ.get("BENCH_GETFILE", "10000"))
# The tree: one file of TREE_CHUNKS chunks and TREE_FILES files of
# TREE_FILE_SIZE bytes, packed PACK_MEMBERS to a data pack.
TREE_CHUNKS = 128
TREE_FILES = 4000
TREE_FILE_SIZE = 128 * 1024
PACK_MEMBERS = 32
HERE = os.path.dirname(os.path.abspath(__file__))


class Service:
    """GetFile and ListFiles answers, precomputed: GetFile by path, ListFiles
    by volume (each volume's whole listing on one page)."""

    def __init__(self, pb):
        self.pb = pb
        self.get_file = {}
        self.listings = {}

    def add_chunked(self, volume, path, store, chunks):
        """A file of the given chunk objects (URL path, hash) of CHUNK bytes."""
        answer = self.pb.GetFileResponse()
        answer.file.path = path
        answer.file.size = len(chunks) * CHUNK
        answer.file.kind = 1
        answer.version.version_id = 1
        for i, (name, digest) in enumerate(chunks):
            c = answer.chunked.chunks.add()
            c.signed_download_uri = "%s/%s%s" % (store, name, SIGNATURE)
            c.offset = i * CHUNK
            c.size = CHUNK
            c.hash = digest
        self._add(volume, answer)

    def add_packed(self, volume, path, store, pack, offset, size, digest):
        answer = self.pb.GetFileResponse()
        answer.file.path = path
        answer.file.size = size
        answer.file.hash = digest
        answer.file.kind = 1
        answer.version.version_id = 1
        answer.packed.pack.signed_download_uri = "%s/%s%s" % (store, pack, SIGNATURE)
        answer.packed.pack.offset = offset
        answer.packed.pack.size = size
        self._add(volume, answer)

    def _add(self, volume, answer):
        self.get_file[answer.file.path] = answer.SerializeToString()
        self.listings.setdefault(volume, self.pb.ListFilesResponse()).files.append(answer.file)

    def answers(self):
        """The table of benchkit.serve_answers."""
        return {
            "GetFile": (2, {path.encode(): out for path, out in self.get_file.items()}),
            "ListFiles": (1, {self.pb.VolumeRef(name=volume).SerializeToString(): listing.SerializeToString()
                              for volume, listing in self.listings.items()}),
        }

    def answer(self, path, body):
        """The same answers for benchkit.serve_posts."""
        method = path.rsplit("/", 1)[-1]
        if method == "GetFile":
            request = self.pb.GetFileRequest()
            request.ParseFromString(body)
            out = self.get_file.get(request.path)
        elif method == "ListFiles":
            request = self.pb.ListFilesRequest()
            request.ParseFromString(body)
            listing = self.listings.get(request.volume.name)
            out = listing.SerializeToString() if listing is not None else None
        else:
            out = None
        if out is None:
            return 404, b"", None
        return 200, out, "application/proto"


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    sys.path.insert(0, os.path.join(build, "pyproto"))
    from zorbe.volume.v2 import volume_pb2 as pb

    bench = os.path.join(build, "bench", "download", "zorbe_download_bench")
    workdir = bench_workdir("zorbe-download-bench-")
    nginx = Nginx(workdir)
    store = nginx.base
    disk_dir = server = None
    try:
        root = os.path.join(workdir, "root")
        os.makedirs(os.path.join(root, "chunks"))
        service = Service(pb)
        seed = os.urandom(CHUNK)
        chunks = []
        trees = "tree" in ROWS or "parts" in ROWS
        for i in range(max(CHUNKS, TREE_CHUNKS if trees else 0)):
            data = i.to_bytes(8, "little") + seed[8:]
            chunks.append(("chunks/chunk-%04d" % i, blake3.blake3(data).hexdigest()))
            with open(os.path.join(root, chunks[-1][0]), "wb") as f:
                f.write(data)
        service.add_chunked("big", "big.bin", store, chunks[:CHUNKS])
        with open(os.path.join(root, "pack.bin"), "wb") as f:
            for i in range(SMALL):
                data = (b"%08d" % i) * (SMALL_SIZE // 8)
                service.add_packed("vol", "small/d%02d/f%04d.txt" % (i % 50, i), store, "pack.bin",
                                   i * SMALL_SIZE, SMALL_SIZE, blake3.blake3(data).hexdigest())
                f.write(data)
        with open(os.path.join(root, "one.bin"), "wb") as f:
            data = seed[:SMALL_ONE]
            f.write(data)
        service.add_packed("one", "one.bin", store, "one.bin", 0, SMALL_ONE, blake3.blake3(data).hexdigest())
        # The tree, listed as the service lists it: by path; its parts are
        # volumes of their own.
        tree_members = []
        if trees:
            service.add_chunked("tree", "tree/big.bin", store, chunks[:TREE_CHUNKS])
            service.add_chunked("treebig", "tree/big.bin", store, chunks[:TREE_CHUNKS])
            os.makedirs(os.path.join(root, "packs"))
            for i in range(TREE_FILES):
                pack = "packs/pack-%04d.bin" % (i // PACK_MEMBERS)
                offset = (i % PACK_MEMBERS) * TREE_FILE_SIZE
                data = (b"%08d" % i) * (TREE_FILE_SIZE // 8)
                with open(os.path.join(root, pack), "ab") as f:
                    f.write(data)
                for volume in ("tree", "members"):
                    service.add_packed(volume, "tree/d%02d/f%04d.bin" % (i // 100, i), store, pack, offset,
                                       TREE_FILE_SIZE, blake3.blake3(data).hexdigest())
                tree_members.append((pack, offset))
        server, base = serve_answers(workdir, service.answers())
        # The fake the benchmark used before, for the getfile row only.
        threaded, threaded_base = serve_posts(service.answer)

        # Where each file system's downloads land.
        outs = {"tmpfs": os.path.join(workdir, "out")}
        disk_dir = tempfile.mkdtemp(prefix="zorbe-download-bench-", dir=DISK) if "disk" in FILE_SYSTEMS else None
        if disk_dir:
            outs["disk"] = os.path.join(disk_dir, "out")
        curl = ["curl", "--silent", "--show-error", "--fail", "--http1.1", "--parallel", "--parallel-immediate"]

        def curl_conf(name, fs, objects):
            """A curl config fetching (URL path, byte range or None) into files
            of the download directory of `fs`."""
            conf = os.path.join(workdir, "%s-%s.curl" % (name, fs))
            with open(conf, "w") as f:
                for i, (path, span) in enumerate(objects):
                    f.write('url = "%s/%s%s"\noutput = "%s/%s-%04d"\n' % (store, path, SIGNATURE, outs[fs], name, i))
                    if span:
                        f.write('range = "%d-%d"\n' % (span[0], span[0] + span[1] - 1))
            return conf

        big_conf, small_conf, tree_conf = {}, {}, {}
        for fs in outs:
            big_conf[fs] = curl_conf("big", fs, [(path, None) for path, _ in chunks[:CHUNKS]])
            small_conf[fs] = curl_conf("small", fs, [("pack.bin", (i * SMALL_SIZE, SMALL_SIZE)) for i in range(SMALL)])
            if trees:
                tree_conf[fs] = (curl_conf("tree-big", fs, [(path, None) for path, _ in chunks[:TREE_CHUNKS]]),
                                 curl_conf("tree-small", fs, [(pack, (offset, TREE_FILE_SIZE))
                                                              for pack, offset in tree_members]))

        results = {}
        # The same downloads from Python, through VolumeNativeClient.
        py = [sys.executable, os.path.join(HERE, "py_download.py")]
        py_env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))

        def fresh(out):
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)

        def record(name, seconds, rss):
            results.setdefault(name, []).append((seconds, rss))

        # The fake's processes answer their first few thousand calls slowly
        # (up to several times slower); no round should pay for that.
        timed([bench, base, "dir", "vol", os.path.join(outs["tmpfs"], "warm-up")])
        # The 1 GiB downloads of the bytes rows: download_to_file from C++
        # and download_bytes from C++ and from Python, each once untimed
        # before the rounds so that none meets the memory first.
        big_out = os.path.join(outs["tmpfs"], "big.bin")
        in_memory = [("cpp-file", ([bench, base, "file", "vol", "big.bin", big_out], None)),
                     ("cpp-bytes", ([bench, base, "bytes", "vol", "big.bin"], None)),
                     ("py-bytes", (py + [base, "bytes", "vol", "big.bin"], py_env))]
        orders = list(itertools.permutations(in_memory))
        costs = {}
        # The small row's interpreters and allocators.
        small_args = [base, "small", "one", "one.bin", str(SMALL_CALLS)]
        small_ways = [(name, [sys.executable] + flags + py[1:] + small_args, dict(py_env, **extra))
                      for name, flags, extra in (("plain", [], {}), ("-X dev", ["-X", "dev"], {}),
                                                 ("malloc_debug", [], {"PYTHONMALLOC": "malloc_debug"}))]
        pydebug = os.environ.get("BENCH_PYDEBUG_BUILD")
        if pydebug:
            small_ways.append(("python3.14d", ["python3.14d"] + py[1:] + small_args,
                               dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(pydebug), "python"))))
        small_rows = {}
        if "bytes" in ROWS:
            for _, (argv, env) in in_memory:
                fresh(outs["tmpfs"])
                timed(argv, env=env)
        for round_no in range(ROUNDS):
            for fs, out in outs.items():
                if fs not in FILE_SYSTEMS:
                    continue
                suffix = "" if fs == "tmpfs" else "-" + fs
                if "file" in ROWS:
                    fresh(out)
                    s, rss, text = timed([bench, base, "file", "vol", "big.bin", os.path.join(out, "big.bin")])
                    assert os.path.getsize(os.path.join(out, "big.bin")) == CHUNKS * CHUNK
                    record("zorbe-file" + suffix, float(text.split()[1]), rss)
                    fresh(out)
                    s, rss, _ = timed(curl + ["--parallel-max", "32", "-K", big_conf[fs]])
                    record("curl-file" + suffix, s, rss)
                if "dir" in ROWS:
                    fresh(out)
                    s, rss, text = timed([bench, base, "dir", "vol", os.path.join(out, "tree")])
                    record("zorbe-dir" + suffix, float(text.split()[1]), rss)
                    fresh(out)
                    s, rss, _ = timed(curl + ["--parallel-max", "4", "-K", small_conf[fs]])
                    record("curl-dir" + suffix, s, rss)
                    fresh(out)
                    s, rss, text = timed(py + [base, "dir", "vol", os.path.join(out, "tree")], env=py_env)
                    record("py-dir" + suffix, float(text.split()[1]), rss)
                if "tree" in ROWS:
                    fresh(out)
                    s, rss, text = timed([bench, base, "dir", "tree", os.path.join(out, "tree")])
                    record("zorbe-tree" + suffix, float(text.split()[1]), rss)
                    fresh(out)
                    # Both curls at once; the exit status of each is checked.
                    big, members = tree_conf[fs]
                    both = ("set -e; %s & first=$!; %s; wait $first"
                            % (shlex.join(curl + ["--parallel-max", "32", "-K", big]),
                               shlex.join(curl + ["--parallel-max", "4", "-K", members])))
                    s, rss, _ = timed(["bash", "-c", both])
                    record("curl-tree" + suffix, s, rss)
                    fresh(out)
                    s, rss, text = timed(py + [base, "dir", "tree", os.path.join(out, "tree")], env=py_env)
                    record("py-tree" + suffix, float(text.split()[1]), rss)
                if "parts" in ROWS:
                    for (volume, parallel), conf in zip((("treebig", "32"), ("members", "4")), tree_conf[fs]):
                        fresh(out)
                        s, rss, text = timed([bench, base, "dir", volume, os.path.join(out, "tree")])
                        record("zorbe-%s%s" % (volume, suffix), float(text.split()[1]), rss)
                        fresh(out)
                        s, rss, _ = timed(curl + ["--parallel-max", parallel, "-K", conf])
                        record("curl-%s%s" % (volume, suffix), s, rss)
            out = outs["tmpfs"]
            if "py" in ROWS:
                fresh(out)
                s, rss, text = timed(py + [base, "file", "vol", "big.bin", os.path.join(out, "big.bin")], env=py_env)
                assert os.path.getsize(os.path.join(out, "big.bin")) == CHUNKS * CHUNK
                record("py-file", float(text.split()[1]), rss)
            if "bytes" in ROWS:
                # The rounds go through every order of the rows: a row that
                # finds the gigabyte the row before it has just freed faults
                # it back in for less than one that must get it from the
                # host, and how much less depends on that row (huge pages of
                # a download_bytes, or the page cache of a file).
                order = orders[round_no % len(orders)]
                for position, (name, argv) in enumerate(order):
                    fresh(out)
                    s, rss, text = timed(argv[0], env=argv[1])
                    record(name, float(field(text, "seconds")), rss)
                    after = order[position - 1][0] if position > 0 else "nothing"
                    costs.setdefault(name, []).append(
                        (after, float(field(text, "seconds")), int(field(text, "minor_faults")),
                         int(field(text, "anon_huge_kib")), float(field(text, "user_s")),
                         float(field(text, "sys_s"))))
                print("round %d: %s" % (round_no + 1, "  ".join(
                    "%s %.3f s" % (name, costs[name][-1][1]) for name, _ in order)), flush=True)
            if "small" in ROWS:
                for name, argv, env in small_ways:
                    _, _, text = timed(argv, env=env)
                    small_rows.setdefault(name, []).append(
                        (float(field(text, "seconds")), float(field(text, "min_seconds")),
                         int(field(text, "held_kib"))))
            if "getfile" in ROWS:
                calls = [bench, None, "getfile", "vol", "small/d00/f0000.txt", str(GETFILE_CALLS)]
                for name, url in (("getfile", base), ("getfile-threaded", threaded_base)):
                    calls[1] = url
                    s, rss, text = timed(calls)
                    record(name, float(text.split()[1]), rss)
        server.shutdown()
        threaded.shutdown()
    finally:
        nginx.stop()
        if server:
            server.shutdown()
        shutil.rmtree(workdir, ignore_errors=True)
        if disk_dir:
            shutil.rmtree(disk_dir, ignore_errors=True)

    amounts = {"file": (CHUNKS * CHUNK / 1e6, "MB"), "dir": (SMALL * SMALL_SIZE / 1e6, "MB"),
               "tree": ((TREE_CHUNKS * CHUNK + TREE_FILES * TREE_FILE_SIZE) / 1e6, "MB"),
               "treebig": (TREE_CHUNKS * CHUNK / 1e6, "MB"), "members": (TREE_FILES * TREE_FILE_SIZE / 1e6, "MB"),
               "getfile": (GETFILE_CALLS, "calls")}
    print("1 file of %d chunks x %d bytes; %d files of %d bytes; a tree of %d chunks and %d files of %d bytes; "
          "%d rounds" % (CHUNKS, CHUNK, SMALL, SMALL_SIZE, TREE_CHUNKS, TREE_FILES, TREE_FILE_SIZE, ROUNDS))
    for name, rounds in results.items():
        kind = name.split("-")[0] if name.startswith("getfile") else name.split("-")[1]
        amount, unit = amounts.get(kind, amounts["file"])
        secs = [r[0] for r in rounds]
        rss = max(r[1] for r in rounds)
        print("%-17s %9.1f .. %9.1f %s/s  best %.3f s  peak RSS %d MiB"
              % (name, amount / max(secs), amount / min(secs), unit, min(secs), rss // 1024))
    pairs = [("curl-" + kind + fs, client + "-" + kind + fs)
             for kind in ("file", "dir", "tree", "treebig", "members") for fs in ("", "-disk")
             for client in ("zorbe", "py")]
    pairs += [("zorbe-file", "py-file"), ("cpp-file", "cpp-bytes"), ("cpp-bytes", "py-bytes"),
              ("getfile-threaded", "getfile")]
    for anchor, name in pairs:
        if anchor not in results or name not in results:
            continue
        ratios = ["%.2f" % (a[0] / c[0]) for c, a in zip(results[name], results[anchor])]
        best = min(r[0] for r in results[anchor]) / min(r[0] for r in results[name])
        print("%-17s / %-17s best %.2f  per round %s" % (name, anchor, best, " ".join(ratios)))
    for name, rows in small_rows.items():
        print("py-small %-13s median call %.2f .. %.2f ms, fastest %.2f ms, %d results held %d .. %d MiB"
              % (name, min(r[0] for r in rows) * 1e3, max(r[0] for r in rows) * 1e3, min(r[1] for r in rows) * 1e3,
                 SMALL_CALLS, min(r[2] for r in rows) // 1024, max(r[2] for r in rows) // 1024))
    # The tree against its parts: a tree row near the sum of its parts' rows
    # is the order of the listing at work, not a slower step.
    for client in ("zorbe", "curl"):
        for fs in ("", "-disk"):
            names = ["%s-%s%s" % (client, kind, fs) for kind in ("tree", "treebig", "members")]
            if all(name in results for name in names):
                tree, big, members = (min(r[0] for r in results[name]) for name in names)
                print("%-17s best %.3f s; its parts best %.3f + %.3f = %.3f s"
                      % (names[0], tree, big, members, big + members))
    # What each 1 GiB row paid in memory, by the row that ran just before it
    # in the round; faults count the process's own, so the page cache that
    # download_to_file fills shows in its system time instead.
    for name, rows in costs.items():
        for after in sorted({r[0] for r in rows}):
            picked = [r for r in rows if r[0] == after]
            print("%-9s after %-9s %d rounds: %.3f .. %.3f s, minor faults %d .. %d, huge pages %d .. %d MiB, "
                  "user %.2f .. %.2f s, sys %.2f .. %.2f s"
                  % (name, after, len(picked), min(r[1] for r in picked),
                     max(r[1] for r in picked), min(r[2] for r in picked), max(r[2] for r in picked),
                     min(r[3] for r in picked) // 1024, max(r[3] for r in picked) // 1024,
                     min(r[4] for r in picked), max(r[4] for r in picked), min(r[5] for r in picked),
                     max(r[5] for r in picked)))


if __name__ == "__main__":
    main()
