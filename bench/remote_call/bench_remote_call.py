"""Compares RemoteCallClient with the Python grpcio client on one local server.

Starts zorbe_bench_remote_call_server (gRPC C++, built with the project),
then measures, in this run and against the same server with the same request
bytes:

  - enqueue calls per second from 1 thread and from 8 threads (one client
    object, resp. one grpcio channel, shared by the threads);
  - throughput of call_ipc receiving 64 MiB as 64 responses of 1 MiB, with
    the throughput of a plain gRPC C++ client of the same stream
    (zorbe_bench_remote_call_ceiling, one process warmed up like the
    clients) as the ceiling.

Each figure is the best of --repeat rounds; the clients alternate rounds.
The last column is this module's figure divided by grpcio's.

    tools/in-buildroot.sh python3 bench/remote_call/bench_remote_call.py --build build-x
"""

import argparse
import os
import subprocess
import sys
import threading
import time

ENQUEUE = "/zorbe.runtime.v1.AsyncRemoteCallService/EnqueueRemoteCall"
CALL = "/zorbe.runtime.v1.RemoteCallService/CallFunction"


def start_server(build, chunks, chunk_size):
    binary = os.path.join(build, "bench", "remote_call", "zorbe_bench_remote_call_server")
    process = subprocess.Popen([binary, "--chunks", str(chunks), "--chunk-size", str(chunk_size)],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    line = process.stdout.readline().split()
    if len(line) != 2 or line[0] != b"PORT":
        process.kill()
        raise SystemExit("benchmark server did not start")
    return process, int(line[1])


class Ceiling:
    """The plain C++ client, one process for every round, so that it is as
    warm as the clients it is compared with (a fresh process runs its first
    calls on fresh memory, whose page faults can cost more than the transfer)."""

    def __init__(self, build, port, payload):
        binary = os.path.join(build, "bench", "remote_call", "zorbe_bench_remote_call_ceiling")
        self.process = subprocess.Popen([binary, "--port", str(port), "--payload", str(payload), "--stdin"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def throughput(self):
        """One timed call, in MiB/s."""
        self.process.stdin.write("\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit("the ceiling client failed")
        return float(line)

    def close(self):
        self.process.stdin.close()
        if self.process.wait(timeout=30) != 0:
            raise SystemExit("the ceiling client failed")


def calls_per_second(call, threads, seconds):
    """Runs `call` in a loop on `threads` threads for about `seconds`."""
    counts = [0] * threads
    start_barrier = threading.Barrier(threads + 1)
    deadline = [0.0]

    def worker(i):
        start_barrier.wait()
        n = 0
        while time.perf_counter() < deadline[0]:
            call()
            n += 1
        counts[i] = n

    workers = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    begin = time.perf_counter()
    deadline[0] = begin + seconds
    start_barrier.wait()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - begin)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--seconds", type=float, default=2.0, help="length of one enqueue round")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--payload", type=int, default=256, help="input bytes of each enqueue")
    parser.add_argument("--chunks", type=int, default=64)
    parser.add_argument("--chunk-size", type=int, default=1 << 20)
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    sys.path[:0] = [os.path.join(build, "python"), os.path.join(build, "pyproto")]
    import grpc
    from zorbe.runtime.v1 import runtime_pb2
    from zorbecompute._native import RemoteCallClient

    server, port = start_server(build, args.chunks, args.chunk_size)
    try:
        target = "127.0.0.1:%d" % port
        payload = bytes(range(256)) * (args.payload // 256) + bytes(args.payload % 256)
        total_bytes = args.chunks * args.chunk_size

        native = RemoteCallClient("http://" + target)
        channel = grpc.insecure_channel(target, options=[("grpc.max_receive_message_length", -1)])
        grpc.channel_ready_future(channel).result(timeout=10)
        # The same request bytes the native client writes.
        enqueue_bytes = runtime_pb2.EnqueueRemoteCallRequest(
            function_name="bench", input=runtime_pb2.RemoteCallInput(input_ipc=payload)).SerializeToString()
        call_bytes = runtime_pb2.CallFunctionRequest(function_name="bench", input_ipc=payload).SerializeToString()
        grpc_enqueue = channel.unary_unary(ENQUEUE, request_serializer=None,
                                           response_deserializer=runtime_pb2.EnqueueRemoteCallResponse.FromString)
        grpc_call = channel.stream_stream(CALL, request_serializer=None,
                                          response_deserializer=runtime_pb2.CallFunctionResponse.FromString)

        def native_enqueue():
            native.enqueue("bench", payload)

        def python_enqueue():
            grpc_enqueue(enqueue_bytes).call_id

        def native_call():
            chunks = native.call_ipc("bench", payload)
            assert sum(map(len, chunks)) == total_bytes

        def python_call():
            chunks = [r.feather_stream for r in grpc_call(iter([call_bytes]))]
            assert sum(map(len, chunks)) == total_bytes

        def throughput(call):
            start = time.perf_counter()
            call()
            return total_bytes / (1 << 20) / (time.perf_counter() - start)

        # Warm both up (connections, allocators).
        for _ in range(50):
            native_enqueue()
            python_enqueue()
        native_call()
        python_call()
        ceiling_client = Ceiling(build, port, args.payload)

        rows = [
            ("enqueue calls/s, 1 thread", lambda f: calls_per_second(f, 1, args.seconds),
             native_enqueue, python_enqueue, None),
            ("enqueue calls/s, 8 threads", lambda f: calls_per_second(f, 8, args.seconds),
             native_enqueue, python_enqueue, None),
            ("call_ipc MiB/s, %d x %d KiB" % (args.chunks, args.chunk_size // 1024), throughput,
             native_call, python_call, ceiling_client.throughput),
        ]
        print("%-32s %14s %14s %14s %8s" % ("", "_native", "grpcio", "C++ ceiling", "ratio"))
        for label, measure, native_fn, python_fn, ceiling_fn in rows:
            best_native = best_python = best_ceiling = 0.0
            for _ in range(args.repeat):
                best_native = max(best_native, measure(native_fn))
                best_python = max(best_python, measure(python_fn))
                if ceiling_fn:
                    best_ceiling = max(best_ceiling, ceiling_fn())
            ceiling = "%14.1f" % best_ceiling if ceiling_fn else "%14s" % "-"
            print("%-32s %14.1f %14.1f %s %8.2f" % (label, best_native, best_python, ceiling,
                                                    best_native / best_python))
        ceiling_client.close()
        channel.close()
        del native
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()


if __name__ == "__main__":
    main()
