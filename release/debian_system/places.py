# SPDX-License-Identifier: MIT
"""Where the bare systems live on the host, and where a session shows what it was handed."""

import os

CACHE = os.environ.get("WINSAT_SYSTEM_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "winsat-rerun")
# Each session's folder, beside the lock its run holds while it lives.
SESSIONS = os.path.join(CACHE, "sessions")
# Where a session shows a host folder it was handed, read only: this, then the host's path.
HANDED = "/host"
# The commands' search path in a session.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def handed(path):
    """Where a session shows a host folder it was handed, read only."""
    return HANDED + os.path.abspath(path)
