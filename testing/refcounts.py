"""Reference-count growth of a repeated call, for the leak tests that run on
the debug interpreter (sys.gettotalrefcount)."""

import gc
import sys

# A leak of one reference per call grows the total by at least this much.
ROUNDS = 300
# Calls before measuring: the debug interpreter's own caches (code
# specialisation, interned names) still settle over the first few dozen.
WARM_UP = 50


def growth(action):
    """How much the interpreter's total reference count grows over ROUNDS
    calls of `action`, after WARM_UP calls to warm caches. The smaller of two
    runs: the first may still include the interpreter's own warming up of
    the loop (specialised code keeps objects), a leak shows in both."""
    for _ in range(WARM_UP):
        action()

    def run():
        gc.collect()
        before = sys.gettotalrefcount()
        for _ in range(ROUNDS):
            action()
        gc.collect()
        return sys.gettotalrefcount() - before

    return min(run(), run())
