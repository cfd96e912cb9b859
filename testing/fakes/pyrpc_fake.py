"""Scripted gRPC server for the Python tests of RemoteCallClient.

Runs as its own process:

    python3 pyrpc_fake.py --script SCRIPT.json --record RECORD.jsonl

It listens on 127.0.0.1 on a free port, prints "PORT <n>" on stdout once it
serves, and runs until its stdin is closed. Every call, whatever its method,
is accepted as a raw byte stream. The fake appends one JSON line per call to
RECORD (flushed before it answers):

    {"method": "/pkg.Service/Method", "metadata": [[key, value], ...],
     "requests": ["<hex>", ...], "time": <monotonic seconds>}

(binary metadata values are given in hex), then answers from SCRIPT:

    {"methods": {"/pkg.Service/Method": [ANSWER, ...]}, "default": ANSWER}

Answers of a method are used in order; the last one repeats. An ANSWER is

    {"messages": ["<hex>", ...],   raw response messages (0, 1 or more)
     "code": 0, "message": "",     final status
     "delay_ms": 0}                wait before answering
"""

import argparse
import json
import os
import sys
import threading
import time
from concurrent import futures

import grpc


def _status_code(number):
    for code in grpc.StatusCode:
        if code.value[0] == number:
            return code
    return grpc.StatusCode.UNKNOWN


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
        line = json.dumps({
            "method": method,
            "metadata": [[k, v if isinstance(v, str) else v.hex()] for k, v in context.invocation_metadata()],
            "requests": [bytes(r).hex() for r in requests],
            "time": time.monotonic(),
        })
        with self._lock:
            self._record.write(line + "\n")
            self._record.flush()
        answer = self._next_answer(method)
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        for message in answer.get("messages", []):
            yield bytes.fromhex(message)
        code = answer.get("code", 0)
        if code != 0:
            context.set_code(_status_code(code))
            context.set_details(answer.get("message", ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    args = parser.parse_args()

    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32),
                         handlers=[Fake(script, args.record)],
                         options=[("grpc.max_receive_message_length", -1),
                                  ("grpc.max_send_message_length", -1)])
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("PORT", port, flush=True)
    try:
        sys.stdin.read()
    finally:
        server.stop(0)
        # Handlers still sleeping through a scripted delay are not waited for.
        sys.stdout.flush()
        os._exit(0)


if __name__ == "__main__":
    main()
