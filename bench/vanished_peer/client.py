"""One volume call whose peer vanishes; the client side of run.sh, run
inside the build root in the client's network namespace.

    python3 client.py CASE URL SIGNALS

CASE "answer": list_files waits for an answer the fake volume service holds
back. CASE "idle": one list_files is answered, then the next one goes out on
the connection it left behind. Either way, once the call is where the case
wants it, the script creates SIGNALS/ready and waits for SIGNALS/cut, in
which run.sh has written the wall-clock time at which the peer vanished.
Prints the client's warnings and the outcome, each with the seconds since
then, and last "seconds N".
"""

import json
import logging
import os
import sys
import threading
import time
import urllib.request

from methods import VOLUME_SERVICE
from zorbecompute._native import VolumeNativeClient, VolumeRpcError, configure_volume_client_logging

case, url, signals = sys.argv[1:4]
cut_at = None


class SinceCut(logging.Handler):
    def emit(self, record):
        since = "%7.1f s" % (time.time() - cut_at) if cut_at is not None else "   before"
        print("%s  %s" % (since, record.getMessage()), flush=True)


configure_volume_client_logging(level="warn", logger_name="vanish")
logging.getLogger("vanish").addHandler(SinceCut())
logging.getLogger("vanish").setLevel(logging.WARNING)


def control(path, value=None):
    data = None if value is None else json.dumps(value).encode()
    with urllib.request.urlopen(urllib.request.Request(url + "/__control/" + path, data=data)) as answer:
        return json.loads(answer.read() or b"null")


def ready_then_wait_for_cut():
    global cut_at
    open(os.path.join(signals, "ready"), "w").close()
    path = os.path.join(signals, "cut")
    while not os.path.exists(path):
        time.sleep(0.02)
    cut_at = float(open(path).read())


client = VolumeNativeClient(url, "token")
client.create_volume("vanish")
client.upload("vanish", [("a.txt", b"a")])
outcome = []


def call():
    try:
        outcome.append("answered: %r" % client.list_files("vanish"))
    except VolumeRpcError as error:
        outcome.append("VolumeRpcError%r" % (error.args,))


if case == "answer":
    held = "/%s/ListFiles" % VOLUME_SERVICE
    control("script", {"routes": [{"method": "*", "path": held, "responses": [{"status": 200, "delay_ms": 3600000}]}]})
    caller = threading.Thread(target=call)
    caller.start()
    while not any(r["path"] == held for r in control("log")["requests"]):
        time.sleep(0.02)
    ready_then_wait_for_cut()
    caller.join()
elif case == "idle":
    client.list_files("vanish")
    ready_then_wait_for_cut()
    call()
else:
    sys.exit("unknown case %s" % case)
seconds = time.time() - cut_at
print("%7.1f s  %s" % (seconds, outcome[0]))
print("seconds %.1f" % seconds)
