# SPDX-License-Identifier: MIT
"""Making a system: mmdebstrap, in a session of its own that reaches the registry alone,
writes the system's tarball into a file that has no name until it is whole."""

import os
import re
import signal
import sys
import tarfile

from .entering import enter
from .files import link_in, unnamed_file
from .network import NO_ROUTE
from .places import CACHE
from .shortages import killed, shortage

# How long a making may take before it is taken for stuck: generous for a slow registry.
MAKE_TIME_OUT = 20 * 60


def make(suite, packages, pattern):
    """Makes a system with mmdebstrap's apt variant and the packages named, and nothing else,
    as the tarball pattern names with its point release put in; returns its path."""
    print(f"debian_system: making a bare Debian {suite} system with {', '.join(packages)}", file=sys.stderr,
          flush=True)
    descriptor = unnamed_file(CACHE)
    try:
        enter(None, make_inside, network=True, suite=suite, packages=packages, output=descriptor,
              pass_fds=(descriptor,))
        os.lseek(descriptor, 0, os.SEEK_SET)
        with open(descriptor, "rb", closefd=False) as made, tarfile.open(fileobj=made) as opened:
            # Python's tarfile names members with or without mmdebstrap's "./", by version.
            version = next((member for member in opened if os.path.normpath(member.name) == "etc/debian_version"),
                           None)
            if version is None:
                raise SystemExit(f"debian_system: the bare Debian {suite} system mmdebstrap made has no "
                                 f"/etc/debian_version")
            point = opened.extractfile(version).read().decode(errors="replace").strip()
        # What the system says of itself names a file of the host's: a point release, or nothing.
        if not re.fullmatch(r"[0-9]+(\.[0-9]+)*", point):
            raise SystemExit(f"debian_system: the bare Debian {suite} system mmdebstrap made names its point "
                             f"release {point[:40]!r}, which is none")
        path = pattern.format(point)
        # The registry may have moved on to a point release that was made already.
        if not os.path.exists(path):
            link_in(descriptor, path)
        return path
    finally:
        os.close(descriptor)


def make_inside(session, suite, packages, output):
    """mmdebstrap in the session, which shows of the host only its programs and settings:
    mmdebstrap's own temporary system lives in the session's folder on disk, and goes with
    it; its home is there too."""
    what = f"making the bare Debian {suite} system"
    made = session.run(["mmdebstrap", "--quiet", "--mode=unshare", "--variant=apt", "--include=" + ",".join(packages),
                        suite, "-"], what=what, timeout=MAKE_TIME_OUT, hint=f"the registry may be slow: {NO_ROUTE}",
                       cwd=session.root, env={"TMPDIR": session.root, "HOME": session.root}, stdout=output)
    if made.returncode in (130, -signal.SIGINT):
        raise SystemExit(130)
    if made.returncode != 0:
        why = killed(made.returncode, "mmdebstrap") or shortage(what, session.root)
        if why:
            raise SystemExit(f"debian_system: {what} failed: {why}")
        raise SystemExit(f"debian_system: mmdebstrap could not make the bare Debian {suite} system (status "
                         f"{made.returncode}); if it could not fetch packages, {NO_ROUTE}")
