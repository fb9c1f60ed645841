# SPDX-License-Identifier: MIT
"""Where the bare systems live on the host, and where a session shows what it was handed."""

import os

CACHE = os.environ.get("WINSAT_SYSTEM_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "winsat-rerun")
# Each session's folder, beside the lock its run holds while it lives.
SESSIONS = os.path.join(CACHE, "sessions")
# Within a session's folder: where the system is unpacked, its root; and, for a session with
# no system, the folder on disk its /tmp shows, which is the session's root to its function.
SYSTEM_ROOT = "root"
VIEW_TMP = "tmp"
# Where a session shows a host folder it was handed, read only: this, then the host's path.
HANDED = "/host"
# The commands' search path in a session.
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def session_root(folder, system):
    """Where, in a session's folder, its root to its function is, with a system or none."""
    return os.path.join(folder, SYSTEM_ROOT if system else VIEW_TMP)


def handed(path):
    """Where a session shows a host folder it was handed, read only."""
    return HANDED + os.path.abspath(path)
