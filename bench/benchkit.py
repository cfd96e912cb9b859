"""Shared pieces of the hand-run benchmarks: nginx on loopback and timing
of child processes.

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
    import benchkit

    nginx = benchkit.Nginx(workdir)     # serves workdir/root, accepts PUT
    ... nginx.base ... nginx.root ...
    nginx.stop()

    seconds, peak_rss_kib, stdout = benchkit.timed(argv)
    value = benchkit.field(stdout, "seconds")    # a driver's "name value" line
    server, base_url = benchkit.serve_posts(answer)   # a fake service
    server, base_url = benchkit.serve_answers(workdir, answers)  # a fast one
"""

import asyncio
import os
import pickle
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NGINX_CONF = """
user root;
worker_processes 4;
daemon off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path {dir}/body;
  proxy_temp_path {dir}/proxy;
  fastcgi_temp_path {dir}/fastcgi;
  uwsgi_temp_path {dir}/uwsgi;
  scgi_temp_path {dir}/scgi;
  server {{
    listen 127.0.0.1:{port};
    root {dir}/root;
    client_max_body_size 0;
    client_body_buffer_size 8m;
    location / {{
      dav_methods PUT;
      create_full_put_path on;
    }}
  }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def bench_workdir(prefix):
    """A fresh directory on tmpfs when there is one, so that disk writeback
    does not drown the differences between clients."""
    shm = "/dev/shm" if os.path.isdir("/dev/shm") else None
    return tempfile.mkdtemp(prefix=prefix, dir=shm)


class Nginx:
    """nginx on a free loopback port serving `workdir`/root, with WebDAV PUT
    (missing directories created) and no body size limit."""

    def __init__(self, workdir):
        port = free_port()
        for sub in ("root", "body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(workdir, sub), exist_ok=True)
        conf = os.path.join(workdir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(dir=workdir, port=port))
        self.root = os.path.join(workdir, "root")
        self.base = "http://127.0.0.1:%d" % port
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", workdir], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.proc.kill()
        self.proc.wait()
        raise RuntimeError("nginx did not start")

    def clear(self, sub):
        """Removes what was stored under root/`sub`."""
        shutil.rmtree(os.path.join(self.root, sub), ignore_errors=True)

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def timed(argv, env=None):
    """Runs argv; returns (seconds, peak RSS in KiB, stdout) of that process.
    Raises with the end of its stderr when it fails."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        start = time.monotonic()
        proc = subprocess.Popen(argv, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - start
        code = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        if code != 0:
            raise RuntimeError("%s failed (%d): %s" % (argv[0], code, err.read().decode(errors="replace")[-2000:]))
        return seconds, usage.ru_maxrss, out.read().decode()


def field(text, name):
    """The value of the "name value" line of a driver's output."""
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if key == name:
            return value
    raise RuntimeError("no %s in %r" % (name, text))


def serve_posts(answer):
    """A service on a free loopback port, in threads of this process:
    answer(path, body) gives (status, body, content type) for every POST.
    Returns (server, base URL); server.shutdown() stops it."""

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out in two writes; with Nagle's algorithm
        # the second waits for the client's delayed ACK (40 ms a call).
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("content-length", "0")))
            status, out, content_type = answer(self.path, body)
            self.send_response(status)
            if content_type:
                self.send_header("content-type", content_type)
            self.send_header("content-length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, "http://127.0.0.1:%d" % server.server_address[1]


# ---- A fake service that keeps up with the client ------------------------
#
# serve_posts answers in a thread of the benchmark's own process, one thread
# per connection, all under one interpreter lock: a few thousand small calls
# a second at most, so a benchmark of many small calls measures the fake.
# serve_answers runs in processes of its own and only looks answers up:
# each process an asyncio loop with one protocol object per keep-alive
# connection (no thread, no parsing beyond the request line, the length and
# one field of the request), every answer encoded once in advance.

ANSWER_PROCESSES = int(os.environ.get("BENCH_FAKE_PROCESSES", "2"))


def serve_answers(workdir, answers, processes=ANSWER_PROCESSES):
    """A service on a free loopback port, in `processes` processes sharing
    the port (SO_REUSEPORT). answers maps the last part of the POST path (the
    method) to its answer body, or to (field, {value: body}): the body whose
    value equals that field of the request (a protocol-buffer field of
    length-delimited type, the empty value when absent), or to
    ("upload_urls", base): a RequestUploadURLs answer made for the request,
    one item per object with the signed URL base + "/" + its key. Anything
    else is answered 404. Returns (server, base URL); server.shutdown()
    stops it."""
    table = os.path.join(tempfile.mkdtemp(prefix="answers-", dir=workdir), "answers.pickle")
    with open(table, "wb") as f:
        pickle.dump(answers, f)
    # Holds the port (bound, not listening, so it takes no connection) until
    # every process listens on it.
    reserve = socket.socket()
    reserve.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    reserve.bind(("127.0.0.1", 0))
    port = reserve.getsockname()[1]
    server = AnswerServer()
    try:
        for _ in range(max(processes, 1)):
            # Each process ends when its standard input closes, so none
            # outlives a benchmark that died.
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve-answers", table, str(port)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            server.procs.append(proc)
            if proc.stdout.readline().strip() != b"ready":
                raise RuntimeError("the answer service did not start")
    except BaseException:
        server.shutdown()
        raise
    finally:
        reserve.close()
    return server, "http://127.0.0.1:%d" % port


class AnswerServer:
    def __init__(self):
        self.procs = []

    def shutdown(self):
        for proc in self.procs:
            proc.kill()
            proc.wait()
        self.procs = []


def _varint(data, i):
    value = shift = 0
    while True:
        byte = data[i]
        i += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, i
        shift += 7


def proto_field(data, number):
    """The value of length-delimited field `number` of a protocol-buffer
    message (the last one when repeated, as a parser takes it), b"" when
    absent, None when the message cannot be read."""
    found = b""
    try:
        for n, value in proto_fields(data):
            if n == number:
                found = value
    except (IndexError, ValueError):
        return None
    return found


def proto_fields(data):
    """(number, value) of every length-delimited field of a protocol-buffer
    message, in order; other wire types are skipped."""
    i = 0
    while i < len(data):
        key, i = _varint(data, i)
        wire = key & 7
        if wire == 0:
            _, i = _varint(data, i)
        elif wire == 1:
            i += 8
        elif wire == 5:
            i += 4
        elif wire == 2:
            length, i = _varint(data, i)
            if i + length > len(data):
                raise ValueError("truncated field")
            yield key >> 3, data[i:i + length]
            i += length
        else:
            raise ValueError("unsupported wire type %d" % wire)
    if i != len(data):
        raise ValueError("truncated field")


def _length_delimited(number, value):
    out = bytearray()
    for n in (number << 3 | 2, len(value)):
        while n >= 0x80:
            out.append(n & 0x7F | 0x80)
            n >>= 7
        out.append(n)
    return bytes(out) + value


def upload_urls_answer(request, base):
    """The RequestUploadURLsResponse for a request: per object (field 2) an
    item (field 1) with its object_key (1) and, as signed_upload_uri (3),
    base + "/" + the key; already_exists left false."""
    items = []
    for number, ref in proto_fields(request):
        if number != 2:
            continue
        key = next((value for n, value in proto_fields(ref) if n == 1), b"")
        url = b"%s/%s?X-Signature=sig" % (base, key)
        items.append(_length_delimited(1, _length_delimited(1, key) + _length_delimited(3, url)))
    return b"".join(items)


def _http_answer(status, body, content_type=b"application/proto"):
    reason = {200: b"OK", 404: b"Not Found"}[status]
    head = b"HTTP/1.1 %d %s\r\ncontent-type: %s\r\ncontent-length: %d\r\n\r\n" % (
        status, reason, content_type, len(body))
    return head + body


def _serve_answers_main(table, port):
    with open(table, "rb") as f:
        answers = pickle.load(f)
    # Every answer as the bytes that go out, headers included.
    encoded = {}
    for method, answer in answers.items():
        if isinstance(answer, tuple) and answer[0] == "upload_urls":
            encoded[method.encode()] = ("upload_urls", answer[1].encode())
        elif isinstance(answer, tuple):
            field, by_value = answer
            encoded[method.encode()] = (field, {k: _http_answer(200, v) for k, v in by_value.items()})
        else:
            encoded[method.encode()] = (None, _http_answer(200, answer))
    missing = _http_answer(404, b"", b"text/plain")

    def respond(target, body):
        entry = encoded.get(target.rsplit(b"/", 1)[-1])
        if entry is None:
            return missing
        field, out = entry
        if field is None:
            return out
        if field == "upload_urls":
            return _http_answer(200, upload_urls_answer(body, out))
        return out.get(proto_field(body, field), missing)

    class Connection(asyncio.Protocol):
        def connection_made(self, transport):
            self.transport = transport
            self.pending = b""
            self.continued = False
            sock = transport.get_extra_info("socket")
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def data_received(self, data):
            data = self.pending + data if self.pending else data
            out = []
            while True:
                end = data.find(b"\r\n\r\n")
                if end < 0:
                    break
                line, _, headers = data[:end].partition(b"\r\n")
                headers = b"\r\n" + headers.lower() + b"\r\n"
                at = headers.find(b"\r\ncontent-length:")
                length = int(headers[at + 17:headers.find(b"\r\n", at + 2)]) if at >= 0 else 0
                if len(data) < end + 4 + length:
                    if not self.continued and b"\r\nexpect: 100-continue\r\n" in headers:
                        out.append(b"HTTP/1.1 100 Continue\r\n\r\n")
                        self.continued = True
                    break
                out.append(respond(line.split(b" ")[1], data[end + 4:end + 4 + length]))
                data = data[end + 4 + length:]
                self.continued = False
            self.pending = data
            if out:
                self.transport.write(b"".join(out))

    async def main():
        loop = asyncio.get_running_loop()
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind(("127.0.0.1", port))
        sock.listen(1024)
        server = await loop.create_server(Connection, sock=sock)
        orphaned = loop.create_future()
        loop.add_reader(0, lambda: os.read(0, 4096) or orphaned.done() or orphaned.set_result(None))
        sys.stdout.write("ready\n")
        sys.stdout.flush()
        async with server:
            await orphaned

    asyncio.run(main())


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "serve-answers":
        _serve_answers_main(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("usage: benchkit.py serve-answers TABLE PORT")
