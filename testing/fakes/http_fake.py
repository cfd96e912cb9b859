"""A scripted HTTP/1.1 server for tests, run as its own process on loopback.

    python3 http_fake.py [--port N] [--store] [--volumes] [--tls-cert F --tls-key F]

Prints "PORT <n>" on its first stdout line once it listens ("TAKEN <n>"
when port N is in use). Behaviour per
route comes from a script posted to the control path; requests to other
paths go to the object store (with --store: PUT keeps the body, GET returns
it, honouring "range: bytes=a-b") or get 404. With --volumes (which implies
--store) the volume service's Connect paths go to the stateful volume service
of volume_service.py, whose signed URLs point at this same store; scripted
routes still answer first.

Control (never recorded):
  POST /__control/script  {"routes": [ROUTE...]}  replaces the routes and
                          clears the log
  GET  /__control/log     {"requests": [...], "peak_concurrency": n}
  GET  /__control/log.txt the same as lines: REQUEST method path concurrency
                          arrival_ms done_ms / TARGET t / CLIENT_PORT p /
                          HANGUP ms (when hung up) / OPEN (when open) /
                          HEADER name<TAB>value ... / BODY base64 / END,
                          then PEAK n
  POST /__control/reset   clears routes, log, store, peak and volumes

ROUTE: {"method": "PUT" | "*", "path": "/exact" or "/prefix*",
        "body_contains_b64": base64,  optional: only requests whose body
                                      holds these bytes (e.g. a path inside
                                      a protobuf request)
        "responses": [ACTION...]}   actions are used in turn, the last repeats;
                                    the first matching route answers
ACTION: {"status": 200, "headers": [[name, value]...],
         "body": text | "body_b64": base64,
         "delay_ms": n,              wait before answering; a client that
                                     closes the connection meanwhile gets
                                     no answer, and its request records
                                     when (hangup_ms)
         "await_paths": [path...],   wait before answering until each of
                                     these local paths exists (at most 10 s),
                                     e.g. until a client has written files
         "drop": true,               close the connection without an answer
         "truncate": n,              announce the whole body, send n bytes, close
         "redirect": {"port": p, "path": "/x", "status": 307,
                      "scheme": "http", "host": "127.0.0.1"},
         "store": true,              answer from the object store instead
                                     (after delay_ms, when given)
         "upload_urls": {"base": url, answer a RequestUploadURLs request: one
                         "exists": [key...],  item per requested object, its
                         "drop": n}           signed URL base + "/" + key +
                                              "?X-Signature=sig", already_exists
                                              for the listed keys, the last n
                                              items left out

Each recorded request: method, target (as sent: absolute-form through a
proxy), path, headers (ordered [name, value] pairs as received), body_b64,
arrival_ms and done_ms (monotonic; done_ms is when the answer started, or
when the connection was dropped), concurrency (requests in flight at arrival, this
one included), client_port (the client's end of the connection, so that tests
can count connections), status (None when the connection was dropped), hangup_ms
(when the client closed the connection while its answer was held back by
delay_ms, or before the answer went out; None otherwise), open (the fake is still working on it: holding,
answering). A request is in the log before its answer goes out.

Python tests drive it through HttpFake below (and connect_fake.py,
object_store_fake.py); C++ tests through http_fake_process.h.
"""

import argparse
import base64
import errno
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL = "/__control/"


class State:
    def __init__(self, store, volumes=False):
        self.lock = threading.Lock()
        self.routes = []
        self.log = []
        self.objects = {}
        self.store_enabled = store
        self.in_flight = 0
        self.peak = 0
        self.volumes = None
        if volumes:
            from volume_service import VolumeService

            self.volumes = VolumeService(self.stored_object)

    def stored_object(self, path):
        with self.lock:
            return self.objects.get(path)

    def reset(self):
        with self.lock:
            self.routes = []
            self.log = []
            self.objects = {}
            self.peak = 0
        # Outside our lock: the volume service reads the store under its own.
        if self.volumes is not None:
            self.volumes.reset()

    def match(self, method, path, body=b""):
        with self.lock:
            for route in self.routes:
                if route["method"] not in ("*", method):
                    continue
                needle = route.get("body_contains_b64")
                if needle is not None and base64.b64decode(needle) not in body:
                    continue
                want = route["path"]
                if want.endswith("*") and path.startswith(want[:-1]) or want == path:
                    responses = route["responses"]
                    index = min(route["next"], len(responses) - 1)
                    route["next"] += 1
                    return responses[index]
        return None


def now_ms():
    return time.monotonic() * 1000.0


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as two writes; with Nagle's algorithm the body
    # waits for the client's delayed ACK (about 40 ms per answer).
    disable_nagle_algorithm = True
    server_version = "fake"
    sys_version = ""

    def log_message(self, *args):
        pass

    def send_response(self, code, message=None):
        record = getattr(self, "record", None)
        if record is not None:
            # A client that gave up on the request before a slow fake came
            # to answer it has hung up on it, whenever the answer goes out.
            hung_up = self.hung_up()
            with self.server.state.lock:
                record["status"] = code
                record["done_ms"] = now_ms()
                if hung_up and record["hangup_ms"] is None:
                    record["hangup_ms"] = record["done_ms"]
        # A request stops counting towards the concurrency once its answer
        # starts: the client may send its next request as soon as the answer
        # arrives, before this handler has returned.
        self.leave_flight()
        super().send_response(code, message)

    def leave_flight(self):
        if getattr(self, "in_flight", False):
            self.in_flight = False
            with self.server.state.lock:
                self.server.state.in_flight -= 1

    def read_body(self):
        if self.headers.get("transfer-encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("content-length", "0") or "0")
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        state = self.server.state
        target = self.path
        path = urllib.parse.urlsplit(target).path if "://" in target else target.split("?")[0]
        if path.startswith(CONTROL):
            self.record = None
            return self.control(path)
        arrival = now_ms()
        with state.lock:
            state.in_flight += 1
            concurrency = state.in_flight
            state.peak = max(state.peak, concurrency)
        self.in_flight = True
        self.record = None
        try:
            body = self.read_body()
            record = {
                "method": self.command,
                "target": target,
                "path": path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode(),
                "arrival_ms": arrival,
                "concurrency": concurrency,
                "client_port": self.client_address[1],
                "done_ms": arrival,
                "status": None,
                "hangup_ms": None,
                "open": True,
            }
            # Logged before the answer goes out, so that a client that got
            # its answer always finds its request in the log.
            self.record = record
            with state.lock:
                state.log.append(record)
            action = state.match(self.command, path, body)
            if action is None and state.volumes is not None and state.volumes.handles(path):
                self.send_plain(*state.volumes.answer(path, body))
            elif action is None or action.get("store"):
                if not (action and action.get("delay_ms") and self.hold(action["delay_ms"])):
                    self.answer_store(path, body)
            elif "upload_urls" in action:
                self.answer_upload_urls(action["upload_urls"], body)
            else:
                self.act(action)
        except (BrokenPipeError, ConnectionResetError):
            # The client hung up while its answer went out.
            self.close_connection = True
            if self.record is not None:
                with state.lock:
                    if self.record["hangup_ms"] is None:
                        self.record["hangup_ms"] = now_ms()
        finally:
            if self.record is not None:
                with state.lock:
                    if self.record["status"] is None:  # dropped without an answer
                        self.record["done_ms"] = now_ms()
                    self.record["open"] = False
            self.leave_flight()

    def act(self, action):
        deadline = time.monotonic() + 10
        while not all(os.path.lexists(p) for p in action.get("await_paths", [])) and time.monotonic() < deadline:
            time.sleep(0.001)
        if action.get("delay_ms") and self.hold(action["delay_ms"]):
            return
        if action.get("drop"):
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if "redirect" in action:
            r = action["redirect"]
            location = "%s://%s:%d%s" % (r.get("scheme", "http"), r.get("host", "127.0.0.1"),
                                         r["port"], r.get("path", "/"))
            if "location" in r:
                location = r["location"]
            self.send_response(r.get("status", 307))
            self.send_header("location", location)
            self.send_header("content-length", "0")
            self.end_headers()
            return
        if "body_b64" in action:
            body = base64.b64decode(action["body_b64"])
        else:
            body = action.get("body", "").encode()
        self.send_response(action.get("status", 200))
        names = set()
        for name, value in action.get("headers", []):
            names.add(name.lower())
            self.send_header(name, value)
        if "content-length" not in names:
            self.send_header("content-length", str(len(body)))
        self.end_headers()
        if "truncate" in action:
            self.wfile.write(body[: action["truncate"]])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)

    def hung_up(self):
        """True when the client has closed the connection already, seen
        without waiting. The request has been read whole, so the connection
        is readable now only when the client has hung up (or sent more, which
        is not a hang-up); not looked at on TLS connections."""
        if isinstance(self.connection, ssl.SSLSocket):
            return False
        if not select.select([self.connection], [], [], 0)[0]:
            return False
        try:
            return not self.connection.recv(1, socket.MSG_PEEK)
        except OSError:
            return True

    def hold(self, delay_ms):
        """Waits delay_ms; True, with the time in the log, when the client
        closes the connection meanwhile. The request has been read whole,
        so the connection only turns readable when the client hangs up (on
        a TLS connection: its close_notify or its end of the stream)."""
        deadline = time.monotonic() + delay_ms / 1000.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if not select.select([self.connection], [], [], left)[0]:
                continue
            if not isinstance(self.connection, ssl.SSLSocket):
                try:
                    if self.connection.recv(1, socket.MSG_PEEK):
                        # Bytes beyond the request: not a hang-up.
                        time.sleep(max(deadline - time.monotonic(), 0))
                        return False
                except OSError:
                    pass
            with self.server.state.lock:
                self.record["hangup_ms"] = now_ms()
            self.close_connection = True
            return True

    def answer_upload_urls(self, spec, body):
        from zorbe.volume.v2 import volume_pb2

        request = volume_pb2.RequestUploadURLsRequest()
        request.ParseFromString(body)
        response = volume_pb2.RequestUploadURLsResponse()
        exists = set(spec.get("exists", []))
        objects = list(request.objects)
        if spec.get("drop"):
            objects = objects[: max(len(objects) - spec["drop"], 0)]
        for obj in objects:
            item = response.urls.add()
            item.object_key = obj.object_key
            item.already_exists = obj.object_key in exists
            item.signed_upload_uri = "%s/%s?X-Signature=sig" % (spec["base"], obj.object_key)
        out = response.SerializeToString()
        self.send_response(200)
        self.send_header("content-type", "application/proto")
        self.send_header("content-length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def answer_store(self, path, body):
        state = self.server.state
        if not state.store_enabled:
            return self.send_plain(404, b"no route")
        if self.command == "PUT":
            with state.lock:
                state.objects[path] = body
            return self.send_plain(201, b"")
        if self.command == "GET":
            with state.lock:
                data = state.objects.get(path)
            if data is None:
                return self.send_plain(404, b"no such object")
            rng = self.headers.get("range")
            if rng and rng.startswith("bytes="):
                first, last = rng[6:].split("-")
                first, last = int(first), min(int(last), len(data) - 1)
                return self.send_plain(206, data[first:last + 1])
            return self.send_plain(200, data)
        return self.send_plain(405, b"")

    def send_plain(self, status, body, content_type=None):
        self.send_response(status)
        if content_type:
            self.send_header("content-type", content_type)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def control(self, path):
        state = self.server.state
        body = self.read_body()
        if path == CONTROL + "script":
            script = json.loads(body or b"{}")
            with state.lock:
                state.routes = [dict(r, next=0) for r in script.get("routes", [])]
                state.log = []
                state.peak = 0
            return self.send_json({"ok": True})
        if path == CONTROL + "log":
            with state.lock:
                value = {"requests": [dict(r) for r in state.log], "peak_concurrency": state.peak}
            return self.send_json(value)
        if path == CONTROL + "log.txt":
            # The same log as plain lines, for readers without a JSON parser.
            with state.lock:
                lines = []
                for r in state.log:
                    lines.append("REQUEST %s %s %d %.3f %.3f" % (
                        r["method"], r["path"], r["concurrency"], r["arrival_ms"], r["done_ms"]))
                    lines.append("TARGET " + r["target"])
                    lines.append("CLIENT_PORT %d" % r["client_port"])
                    if r["hangup_ms"] is not None:
                        lines.append("HANGUP %.3f" % r["hangup_ms"])
                    if r["open"]:
                        lines.append("OPEN")
                    for k, v in r["headers"]:
                        lines.append("HEADER %s\t%s" % (k, v))
                    lines.append("BODY " + r["body_b64"])
                    lines.append("END")
                lines.append("PEAK %d" % state.peak)
            return self.send_plain(200, ("\n".join(lines) + "\n").encode())
        if path == CONTROL + "reset":
            state.reset()
            return self.send_json({"ok": True})
        return self.send_plain(404, b"unknown control path")

    def send_json(self, value):
        self.send_plain(200, json.dumps(value).encode())

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256

    def handle_error(self, request, client_address):
        # Peers that hang up (failed TLS handshakes, cancelled requests) are
        # part of the tests, not errors of the fake.
        pass


class HttpFake:
    """Runs this file as a child process; use as a context manager."""

    def __init__(self, store=False, tls_cert=None, tls_key=None, env=None, volumes=False, port=0):
        here = os.path.dirname(os.path.abspath(__file__))
        if here not in sys.path:
            sys.path.insert(0, here)
        from fake_process import FakeProcess

        args = ["--port", str(port)]
        if store:
            args.append("--store")
        if volumes:
            args.append("--volumes")
        if tls_cert:
            args += ["--tls-cert", tls_cert, "--tls-key", tls_key]
        self._process = FakeProcess(os.path.basename(__file__), args, env)
        self.port = self._process.port

    def url(self, path="/", scheme="http"):
        return "%s://127.0.0.1:%d%s" % (scheme, self.port, path)

    def _control(self, path, value=None):
        data = json.dumps(value).encode() if value is not None else None
        request = urllib.request.Request(self.url(CONTROL + path), data=data,
                                         method="POST" if data is not None else "GET")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(request, timeout=10) as response:
            return json.loads(response.read())

    def set_routes(self, routes):
        self._control("script", {"routes": routes})

    def reset(self):
        self._control("reset", {})

    def requests(self):
        return self._control("log")["requests"]

    def peak_concurrency(self):
        return self._control("log")["peak_concurrency"]

    def close(self):
        self._process.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--store", action="store_true")
    parser.add_argument("--volumes", action="store_true")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    try:
        server = Server((args.host, args.port), Handler)
    except OSError as error:
        if error.errno != errno.EADDRINUSE:
            raise
        from fake_process import taken

        sys.exit(taken(args.port))
    server.state = State(args.store or args.volumes, args.volumes)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    if server.state.volumes is not None:
        scheme = "https" if args.tls_cert else "http"
        server.state.volumes.base_url = "%s://%s:%d" % (scheme, args.host, server.server_address[1])
    print("PORT %d" % server.server_address[1], flush=True)
    # Stop when the parent closes our stdin, so no process outlives its test.
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    main()
