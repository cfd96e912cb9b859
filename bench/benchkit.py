"""Shared pieces of the hand-run benchmarks: nginx on loopback and timing
of child processes.

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
    import benchkit

    nginx = benchkit.Nginx(workdir)     # serves workdir/root, accepts PUT
    ... nginx.base ... nginx.root ...
    nginx.stop()

    seconds, peak_rss_kib, stdout = benchkit.timed(argv)
    server, base_url = benchkit.serve_posts(answer)   # a fake service
"""

import os
import shutil
import signal
import socket
import subprocess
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
