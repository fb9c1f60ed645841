# SPDX-License-Identifier: MIT
"""The kept systems: one tarball each in the cache folder, named for its use, its suite,
the point release it was made from and a digest of the suite and its package list
(release-bookworm-12.15-0123456789ab.tar), made again when the registry serves a newer
point release, and made once for two runs that need it at once."""

import contextlib
import fcntl
import glob
import hashlib
import os
import sys
import time
import urllib.request

from .making import MAKE_TIME_OUT, make
from .network import NO_ROUTE, REGISTRY
from .places import CACHE

# Debian's two supported releases by the names mmdebstrap takes.
SUITES = {"12": "bookworm", "13": "trixie"}
# How long the registry may take to answer.
REGISTRY_TIME_OUT = 30


def open_lock(path):
    """A lock file of the cache, opened for writing, or only for reading when another user
    made it (as a run of root's does in a user's cache with sudo -E): a lock is taken either way."""
    try:
        return open(path, "a+", encoding="utf-8")
    except PermissionError:
        return open(path, encoding="utf-8")


@contextlib.contextmanager
def locked(name, what):
    """Holds the cache's lock of that name while a run does what it says, and says what it
    waits for while another run holds it."""
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, name + ".lock")
    with open_lock(path) as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            # The holder says what it does just after it takes the lock.
            for _ in range(50):
                lock.seek(0)
                holder = lock.read().strip()
                if holder:
                    break
                time.sleep(0.1)
            holder = holder or "another run"
            print(f"debian_system: waiting for {holder}", file=sys.stderr, flush=True)
            deadline = time.monotonic() + MAKE_TIME_OUT + 60
            while True:
                time.sleep(1)
                with contextlib.suppress(BlockingIOError):
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                if time.monotonic() > deadline:
                    raise SystemExit(f"debian_system: {path} is still held, by "
                                     f"{holder}; end that run, or wait for it, and try again") from None
        writable = lock.writable()
        if writable:
            lock.truncate(0)
            lock.write(f"pid {os.getpid()}, {what}, since {time.strftime('%H:%M:%S')}\n")
            lock.flush()
        try:
            yield
        finally:
            if writable:
                lock.truncate(0)


def served_point_release(suite):
    """The point release the registry serves for a suite ("12.15"), or the reason it gave none."""
    try:
        with urllib.request.urlopen(f"{REGISTRY}/dists/{suite}/Release", timeout=REGISTRY_TIME_OUT) as answer:
            for line in answer:
                if line.startswith(b"Version:"):
                    return line.split(b":", 1)[1].strip().decode(), None
                if not line.strip():
                    break
        return None, "its Release file names no version"
    except (OSError, ValueError) as error:
        return None, str(getattr(error, "reason", error))


def system(name, suite, packages):
    """The tarball of the system of that use, suite and package list, made first when none
    was made from the point release the registry serves. Offline, the newest kept one serves."""
    digest = hashlib.sha256("\n".join((suite, *packages)).encode()).hexdigest()[:12]
    stem = f"{name}-{suite}"
    kept = sorted(glob.glob(os.path.join(glob.escape(CACHE), f"{stem}-*-{digest}.tar")), key=os.path.getmtime)
    point, reason = served_point_release(suite)
    if point is None:
        if not kept:
            raise SystemExit(f"debian_system: the registry did not say which point release of {suite} it serves "
                             f"({reason}), so no {stem} system can be made; {NO_ROUTE}")
        print(f"debian_system: the registry did not say which point release of {suite} it serves ({reason}); "
              f"using {os.path.basename(kept[-1])}", file=sys.stderr, flush=True)
        return kept[-1]
    wanted = os.path.join(CACHE, f"{stem}-{point}-{digest}.tar")
    if os.path.exists(wanted):
        return wanted
    with locked(f"{stem}-{digest}", f"making a bare Debian {suite} system ({stem})"):
        if not os.path.exists(wanted):
            made = make(suite, packages, os.path.join(CACHE, f"{stem}-{{}}-{digest}.tar"))
            # A made system is named for the point release it holds, which is the one asked
            # for unless the registry moved on meanwhile; older ones serve no run again.
            for older in set(kept) - {made}:
                os.remove(older)
            return made
    return wanted
