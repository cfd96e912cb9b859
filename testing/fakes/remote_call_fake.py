"""Scripted gRPC server standing in for the remote-call and auth services.

Runs as its own process:

    python3 remote_call_fake.py --script SCRIPT.json --record RECORD.jsonl
                                [--port N] [--tls-cert CERT.pem --tls-key KEY.pem]

It listens on 127.0.0.1, on port N or else a free one, and prints "PORT <n>"
on stdout once it serves, or "TAKEN <n>" when port N is in use (gRPC's
port sharing is off, so a second fake cannot quietly listen beside the
first). Every call, whatever its method, is accepted as a raw byte stream; the
fake records the call as one line in RECORD (flushed per call), then answers
from SCRIPT. A record line holds four tab-separated fields: the method; the
request metadata as "key:hexvalue" items joined by ","; the number of request
messages, "|", and the raw messages in hex joined by ","; the monotonic time of arrival in seconds; the time left before the client's
deadline in seconds, or "none" when the call carries no deadline.
SCRIPT is JSON:

    {"methods": {"/pkg.Service/Method": [ANSWER, ...]}, "default": ANSWER}

Answers of a method are used in order; the last one repeats. An ANSWER is

    {"messages": ["<hex>", ...],        raw response messages (0, 1 or more)
     "code": 0, "message": "",          final status
     "details_hex": "",                 binary status details
     "initial_metadata": [[k, v]], "trailing_metadata": [[k, v]],
     "delay_ms": 0,                     wait before answering
     "message_delay_ms": 0,             wait before each further message
     "hang": false,                     never answer; ends when the client cancels
     "auth": {"token": "t", "expires_in_s": 3600}}   a GetInternalWorkingTokenResponse

For "auth", "expires_in_s" is counted from the moment of the answer; instead
"expires_at": {"seconds": s, "nanos": n} gives a fixed value, and
"expires_at": null leaves the field out.
"""

import argparse
import errno
import json
import os
import socket
import sys
import threading
import time
from concurrent import futures

import grpc
from fake_process import taken


def _status_code(number):
    for code in grpc.StatusCode:
        if code.value[0] == number:
            return code
    return grpc.StatusCode.UNKNOWN


def _auth_message(auth):
    from zorbe.server.v1 import server_pb2  # generated into <build>/pyproto

    response = server_pb2.GetInternalWorkingTokenResponse(access_token=auth.get("token", ""))
    if "expires_at" in auth:
        fixed = auth["expires_at"]
        if fixed is not None:
            response.expires_at.seconds = fixed.get("seconds", 0)
            response.expires_at.nanos = fixed.get("nanos", 0)
    else:
        at = time.time() + float(auth.get("expires_in_s", 3600))
        response.expires_at.seconds = int(at)
        response.expires_at.nanos = int((at - int(at)) * 1e9)
    return response.SerializeToString()


class Fake(grpc.GenericRpcHandler):
    def __init__(self, script, record_path):
        self._script = script
        self._record = open(record_path, "a", encoding="utf-8")
        self._lock = threading.Lock()
        self._served = {}

    def _next_answer(self, method):
        answers = self._script.get("methods", {}).get(method)
        if not answers:
            return self._script.get("default", {"code": 12, "message": "no script for " + method})
        with self._lock:
            index = self._served.get(method, 0)
            self._served[method] = index + 1
        return answers[min(index, len(answers) - 1)]

    def service(self, handler_call_details):
        method = handler_call_details.method
        return grpc.stream_stream_rpc_method_handler(
            lambda requests, context: self._handle(method, requests, context))

    def _handle(self, method, requests, context):
        remaining = context.time_remaining()
        received = [bytes(r).hex() for r in requests]
        metadata = [k + ":" + (v.encode() if isinstance(v, str) else v).hex()
                    for k, v in context.invocation_metadata()]
        line = "\t".join([method, ",".join(metadata),
                          "%d|%s" % (len(received), ",".join(received)),
                          "%.6f" % time.monotonic(),
                          # No deadline reads as an effectively infinite time.
                          "none" if remaining is None or remaining > 1e8 else "%.3f" % remaining])
        with self._lock:
            self._record.write(line + "\n")
            self._record.flush()

        answer = self._next_answer(method)
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        if answer.get("hang"):
            limit = time.monotonic() + 60
            while context.is_active() and time.monotonic() < limit:
                time.sleep(0.01)
            return
        if answer.get("initial_metadata"):
            context.send_initial_metadata([tuple(p) for p in answer["initial_metadata"]])
        messages = [bytes.fromhex(m) for m in answer.get("messages", [])]
        if "auth" in answer:
            messages.append(_auth_message(answer["auth"]))
        for i, message in enumerate(messages):
            if i > 0 and answer.get("message_delay_ms"):
                time.sleep(answer["message_delay_ms"] / 1000.0)
            yield message
        trailing = [tuple(p) for p in answer.get("trailing_metadata", [])]
        if answer.get("details_hex"):
            trailing.append(("grpc-status-details-bin", bytes.fromhex(answer["details_hex"])))
        if trailing:
            context.set_trailing_metadata(trailing)
        code = answer.get("code", 0)
        if code != 0:
            context.set_code(_status_code(code))
            context.set_details(answer.get("message", ""))


def port_in_use(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError as error:
            if error.errno == errno.EADDRINUSE:
                return True
            raise
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    # A port in use is told apart before gRPC tries it, which would log a
    # failed bind of its own.
    if args.port and port_in_use(args.port):
        sys.exit(taken(args.port))
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32),
                         handlers=[Fake(script, args.record)],
                         options=[("grpc.max_receive_message_length", -1),
                                  ("grpc.max_send_message_length", -1),
                                  ("grpc.so_reuseport", 0)])
    try:
        if args.tls_cert:
            with open(args.tls_key, "rb") as k, open(args.tls_cert, "rb") as c:
                credentials = grpc.ssl_server_credentials([(k.read(), c.read())])
            port = server.add_secure_port("127.0.0.1:%d" % args.port, credentials)
        else:
            port = server.add_insecure_port("127.0.0.1:%d" % args.port)
    except RuntimeError:  # "Failed to bind": taken since the check above
        port = 0
    if port == 0:
        sys.exit(taken(args.port))
    server.start()
    print("PORT", port, flush=True)
    # Ends when the test closes our stdin or kills us.
    try:
        sys.stdin.read()
    finally:
        server.stop(0)
        # Handlers still sleeping through a scripted delay are not waited for.
        sys.stdout.flush()
        os._exit(0)


if __name__ == "__main__":
    main()
