# SPDX-License-Identifier: MIT
"""How a run that is stopped ends: Ctrl+C (SIGINT) or SIGTERM, at any moment, ends it
with one line that says so and the status a shell gives such a run, once what it made is
gone; never with status 0, never with a traceback."""

import contextlib
import os
import signal
import sys


class Stopped(BaseException):
    """Raised where a run is when SIGTERM comes, as KeyboardInterrupt is for SIGINT."""


@contextlib.contextmanager
def stopped_quietly(who):
    """Says in one line that a run was stopped, when SIGINT or SIGTERM stops it, and ends it
    with the status a shell gives such a run: 130 for SIGINT, SIGTERM's own for SIGTERM. A
    signal is never lost: one that came while the run had no way to stop at once stops it
    at the end all the same. A second signal while the first unwinds the run is ignored, so
    that what the run made goes."""
    came = []

    def stop(number, _):
        if came:
            return
        came.append(number)
        raise KeyboardInterrupt if number == signal.SIGINT else Stopped

    previous = {number: signal.signal(number, stop) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    except BaseException as ended:
        # Whatever a stop made the run raise on its way out, the stop is what is said.
        if not came and not isinstance(ended, KeyboardInterrupt):
            raise
        came[:] = came or [signal.SIGINT]
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    if came:
        print(f"{who}: stopped", file=sys.stderr, flush=True)
        if came[0] == signal.SIGTERM:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGTERM)
        raise SystemExit(130)
