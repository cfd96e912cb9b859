"""Download throughput: VolumeClient downloads against curl.

    tools/in-buildroot.sh python3 bench/download/run.py [BUILD_DIR]

nginx on loopback serves a 1 GiB file as chunks of the default size
(4 MiB) and one data pack holding 2,000 small files; a fake volume service
(a thread of this script) answers GetFile with their signed URLs and
ListFiles with the small files. Then, in the same run and alternating:

  file  download_to_file of the 1 GiB file at the default chunk_concurrency
        (zorbe_download_bench) against curl --parallel --parallel-max 32
        fetching the same chunk URLs into separate files;
  dir   download_to_directory of the 2,000 small files against curl
        --parallel --parallel-max 4 fetching the same ranges into files
        (curl needs no GetFile per file, the client does);
  py    the same 1 GiB file from Python through VolumeNativeClient
        (py_download.py): download_to_file against the C++ download_to_file
        above, and download_bytes against VolumeClient::download_bytes
        driven from C++ (zorbe_download_bench ... bytes), which in turn is
        set against download_to_file; the two in-memory downloads take
        turns at going first.

The file and dir rows run twice, writing to tmpfs and to a disk file
system (BENCH_DISK, default /var/tmp; rows suffixed "-disk"), where
writeback, extent allocation and the inode's locks come into play that
tmpfs does not have. The dir rows also run from Python (py-dir). The py and
bytes rows write to tmpfs only. Prints MB/s, seconds and peak RSS per
client, and the ratios. BENCH_ROUNDS, BENCH_CHUNKS and BENCH_SMALL
override the defaults (5, 256, 2000), BENCH_SMALL_KIB the size of the
small files (4; the per-file cost shows best at small sizes); BENCH_FS
("tmpfs,disk") and BENCH_ROWS ("file,dir,py,bytes") pick a subset.
"""

import os
import shutil
import sys
import tempfile

import blake3

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from benchkit import Nginx, bench_workdir, serve_posts, timed  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
CHUNKS = int(os.environ.get("BENCH_CHUNKS", "256"))
CHUNK = 4 * 1024 * 1024
SMALL = int(os.environ.get("BENCH_SMALL", "2000"))
SMALL_SIZE = int(os.environ.get("BENCH_SMALL_KIB", "4")) * 1024
SIGNATURE = "?X-Signature=bench"
DISK = os.environ.get("BENCH_DISK", "/var/tmp")
FILE_SYSTEMS = os.environ.get("BENCH_FS", "tmpfs,disk").split(",")
ROWS = os.environ.get("BENCH_ROWS", "file,dir,py,bytes").split(",")
HERE = os.path.dirname(os.path.abspath(__file__))


class Service:
    """GetFile and ListFiles answers, precomputed."""

    def __init__(self, pb, store, big_chunks, small):
        self.pb = pb
        self.get_file = {}
        big = pb.GetFileResponse()
        big.file.path = "big.bin"
        big.file.size = CHUNKS * CHUNK
        big.version.version_id = 1
        for i, digest in enumerate(big_chunks):
            c = big.chunked.chunks.add()
            c.signed_download_uri = "%s/chunks/chunk-%04d%s" % (store, i, SIGNATURE)
            c.offset = i * CHUNK
            c.size = CHUNK
            c.hash = digest
        self.get_file["big.bin"] = big.SerializeToString()
        listing = pb.ListFilesResponse()
        for i, digest in enumerate(small):
            path = "small/d%02d/f%04d.txt" % (i % 50, i)
            answer = pb.GetFileResponse()
            answer.file.path = path
            answer.file.size = SMALL_SIZE
            answer.file.hash = digest
            answer.file.kind = 1
            answer.version.version_id = 1
            answer.packed.pack.signed_download_uri = "%s/pack.bin%s" % (store, SIGNATURE)
            answer.packed.pack.offset = i * SMALL_SIZE
            answer.packed.pack.size = SMALL_SIZE
            self.get_file[path] = answer.SerializeToString()
            listing.files.append(answer.file)
        self.listing = listing.SerializeToString()

    def answer(self, path, body):
        method = path.rsplit("/", 1)[-1]
        if method == "GetFile":
            request = self.pb.GetFileRequest()
            request.ParseFromString(body)
            out = self.get_file.get(request.path)
        elif method == "ListFiles":
            out = self.listing
        else:
            out = None
        if out is None:
            return 404, b"", None
        return 200, out, "application/proto"

    def serve(self):
        return serve_posts(self.answer)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    sys.path.insert(0, os.path.join(build, "pyproto"))
    from zorbe.volume.v2 import volume_pb2 as pb

    bench = os.path.join(build, "bench", "download", "zorbe_download_bench")
    workdir = bench_workdir("zorbe-download-bench-")
    nginx = Nginx(workdir)
    store = nginx.base
    disk_dir = None
    try:
        root = os.path.join(workdir, "root")
        os.makedirs(os.path.join(root, "chunks"))
        seed = os.urandom(CHUNK)
        big_chunks = []
        for i in range(CHUNKS):
            data = i.to_bytes(8, "little") + seed[8:]
            big_chunks.append(blake3.blake3(data).hexdigest())
            with open(os.path.join(root, "chunks", "chunk-%04d" % i), "wb") as f:
                f.write(data)
        small = []
        with open(os.path.join(root, "pack.bin"), "wb") as f:
            for i in range(SMALL):
                data = (b"%08d" % i) * (SMALL_SIZE // 8)
                small.append(blake3.blake3(data).hexdigest())
                f.write(data)
        server, base = Service(pb, store, big_chunks, small).serve()

        # Where each file system's downloads land.
        outs = {"tmpfs": os.path.join(workdir, "out")}
        disk_dir = tempfile.mkdtemp(prefix="zorbe-download-bench-", dir=DISK) if "disk" in FILE_SYSTEMS else None
        if disk_dir:
            outs["disk"] = os.path.join(disk_dir, "out")
        curl = ["curl", "--silent", "--show-error", "--fail", "--http1.1", "--parallel", "--parallel-immediate"]
        big_conf, small_conf = {}, {}
        for fs, out in outs.items():
            big_conf[fs] = os.path.join(workdir, "big-%s.curl" % fs)
            with open(big_conf[fs], "w") as f:
                for i in range(CHUNKS):
                    f.write('url = "%s/chunks/chunk-%04d%s"\noutput = "%s/chunk-%04d"\n'
                            % (store, i, SIGNATURE, out, i))
            small_conf[fs] = os.path.join(workdir, "small-%s.curl" % fs)
            with open(small_conf[fs], "w") as f:
                for i in range(SMALL):
                    first = i * SMALL_SIZE
                    f.write('url = "%s/pack.bin%s"\nrange = "%d-%d"\noutput = "%s/f%04d"\n'
                            % (store, SIGNATURE, first, first + SMALL_SIZE - 1, out, i))

        results = {}
        # The same downloads from Python, through VolumeNativeClient.
        py = [sys.executable, os.path.join(HERE, "py_download.py")]
        py_env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))

        def fresh(out):
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)

        def record(name, seconds, rss):
            results.setdefault(name, []).append((seconds, rss))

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
            out = outs["tmpfs"]
            if "py" in ROWS:
                fresh(out)
                s, rss, text = timed(py + [base, "file", "vol", "big.bin", os.path.join(out, "big.bin")], env=py_env)
                assert os.path.getsize(os.path.join(out, "big.bin")) == CHUNKS * CHUNK
                record("py-file", float(text.split()[1]), rss)
            if "bytes" in ROWS:
                fresh(out)
                # The second of the two finds the first one's gigabyte just
                # freed and faults it back in for less: alternate.
                in_memory = [("cpp-bytes", [bench], None), ("py-bytes", py, py_env)]
                for name, argv, env in in_memory[::1 if round_no % 2 == 0 else -1]:
                    s, rss, text = timed(argv + [base, "bytes", "vol", "big.bin"], env=env)
                    record(name, float(text.split()[1]), rss)
        server.shutdown()
    finally:
        nginx.stop()
        shutil.rmtree(workdir, ignore_errors=True)
        if disk_dir:
            shutil.rmtree(disk_dir, ignore_errors=True)

    big_mb = CHUNKS * CHUNK / 1e6
    small_mb = SMALL * SMALL_SIZE / 1e6
    print("1 file of %d chunks x %d bytes; %d files of %d bytes; %d rounds" % (CHUNKS, CHUNK, SMALL, SMALL_SIZE, ROUNDS))
    for name, rounds in results.items():
        mb = small_mb if "-dir" in name else big_mb
        secs = [r[0] for r in rounds]
        rss = max(r[1] for r in rounds)
        print("%-15s %8.1f .. %8.1f MB/s  best %.3f s  peak RSS %d MiB"
              % (name, mb / max(secs), mb / min(secs), min(secs), rss // 1024))
    pairs = [("curl-" + kind + fs, client + "-" + kind + fs)
             for kind in ("file", "dir") for fs in ("", "-disk") for client in ("zorbe", "py")]
    pairs += [("zorbe-file", "py-file"), ("zorbe-file", "cpp-bytes"), ("cpp-bytes", "py-bytes")]
    for anchor, name in pairs:
        if anchor not in results or name not in results:
            continue
        ratios = ["%.2f" % (a[0] / c[0]) for c, a in zip(results[name], results[anchor])]
        best = min(r[0] for r in results[anchor]) / min(r[0] for r in results[name])
        print("%-15s / %-15s best %.2f  per round %s" % (name, anchor, best, " ".join(ratios)))


if __name__ == "__main__":
    main()
