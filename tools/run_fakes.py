#!/usr/bin/env python3
"""The test fakes as services to try the module against: `make fakes`,
`make demo`, the README's snippet and its test.

    tools/run_fakes.py [--grpc-port N] [--volume-port N] [-- COMMAND [ARG...]]

Starts two fakes, each as its own process on 127.0.0.1: the remote-call
service (gRPC, plaintext), scripted so that any call it is given runs for
one poll and then completes with the result chunks b"Hello, " and b"zorbe!"
(every call gets the id "call-1"), and the volume service, which keeps what
it is sent, with its object store. The ports default to 50051 and 8080; 0
takes a free one; a port in use ends it with one line saying how to choose
another. Once both serve it prints where, as the two variables that
the README's snippet and demo/demo.py read:

    ZORBE_FAKE_GRPC=http://127.0.0.1:50051
    ZORBE_FAKE_VOLUMES=http://127.0.0.1:8080

With a COMMAND it then runs the command with those variables set, stops the
fakes and exits with the command's status. Without one it serves until
Ctrl-C or SIGTERM.

It finds the fakes under testing/ and the generated protobuf modules under
$ZORBE_BUILD_DIR/pyproto (default build/pyproto) by itself, and needs an
interpreter with grpcio and protobuf (the build root's python3, or
ZORBE_FAKE_PYTHON for the fakes themselves). The process that runs COMMAND
imports nothing of the checkout, so COMMAND may use an installed package.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZORBE_BUILD_DIR") or os.path.join(ROOT, "build")
# The fakes are started with this process's import path (see fake_process.py).
sys.path[:0] = [os.path.join(BUILD, "pyproto"), os.path.join(ROOT, "testing")]

from fakes.connect_fake import VolumeServiceFake  # noqa: E402
from fakes.pyrpc_harness import ENQUEUE, POLL, RemoteCallFake, answer, enqueue_response, poll_response  # noqa: E402
from fake_process import PortTaken  # noqa: E402  (the module the fakes above start through)

# Where the README's snippet looks for the fakes when the variables are unset.
GRPC_PORT, VOLUME_PORT = 50051, 8080
# How to give each fake another port: `make fakes` variable, option here.
PORT_CHOICE = {"remote_call_fake.py": ("GRPC_PORT", "--grpc-port"), "http_fake.py": ("VOLUME_PORT", "--volume-port")}

SCRIPT = {"methods": {
    ENQUEUE: [answer(enqueue_response("call-1"))],
    POLL: [answer(poll_response(2)), answer(poll_response(3, [b"Hello, ", b"zorbe!"], cursor="end"))],
}}


def serve_until_stopped():
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        while True:
            signal.pause()
    except KeyboardInterrupt:
        pass


def main():
    parser = argparse.ArgumentParser(description="Runs the remote-call and volume fakes on 127.0.0.1.")
    parser.add_argument("--grpc-port", type=int, default=GRPC_PORT)
    parser.add_argument("--volume-port", type=int, default=VOLUME_PORT)
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND [ARG...] to run against the fakes")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command

    # Ctrl-C at a terminal reaches the whole process group: the fakes ignore
    # it (they inherit the ignoring) and stop when this process closes their
    # stdin, so that they go quietly and never outlive it.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with tempfile.TemporaryDirectory(prefix="zorbe-fakes-") as workdir, \
                RemoteCallFake(workdir, SCRIPT, port=args.grpc_port) as grpc_fake, \
                VolumeServiceFake(port=args.volume_port) as volume_fake:
            signal.signal(signal.SIGINT, signal.default_int_handler)
            endpoints = {"ZORBE_FAKE_GRPC": grpc_fake.endpoint, "ZORBE_FAKE_VOLUMES": volume_fake.base_url}
            for name, value in endpoints.items():
                print("%s=%s" % (name, value), flush=True)
            if not command:
                print("fakes: serving until Ctrl-C", flush=True)
                serve_until_stopped()
                return 0
            try:
                return subprocess.run(command, env=dict(os.environ, **endpoints)).returncode
            except KeyboardInterrupt:
                return 130
    except PortTaken as error:
        variable, option = PORT_CHOICE[error.program]
        print("fakes: port %d of 127.0.0.1 is in use (is another `make fakes` running?); choose another with "
              "`make fakes %s=N` or %s N, 0 for any free port" % (error.port, variable, option),
              file=sys.stderr, flush=True)
        return 1
    except RuntimeError as error:  # a fake did not start; its own output says why
        print("fakes: %s" % error, file=sys.stderr, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main())
