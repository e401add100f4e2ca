"""A child process forked while other threads use the module can use it too: nothing the
module keeps across calls (the large-block cache among it) is inherited locked."""

import os
import threading

import numpy as np
import pytest

import _quillon as q

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")


def test_children_forked_under_load_can_compute():
    x = np.random.default_rng(3).random(1 << 18)  # outputs large enough for the block cache
    expected = q.bollinger_bands(x, 20, 2.0)[0].tobytes()
    stop = threading.Event()

    def load():
        while not stop.is_set():
            q.bollinger_bands(x, 20, 2.0)

    threads = [threading.Thread(target=load) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        for _ in range(10):
            pid = os.fork()
            if pid == 0:  # the child: exit code 0 only if the result is right
                ok = q.bollinger_bands(x, 20, 2.0)[0].tobytes() == expected
                os._exit(0 if ok else 1)
            _, status = os.waitpid(pid, 0)
            assert os.waitstatus_to_exitcode(status) == 0
    finally:
        stop.set()
        for t in threads:
            t.join()
