# SPDX-License-Identifier: MIT
"""The sentences for a step that ran short of disk or memory."""

import os
import shutil
import signal

from .places import CACHE

# What a session needs on disk at the least, in GiB: the release environment unpacked, with
# room to build in it.
DISK_NEEDED = 3


def shortage(what, where=CACHE):
    """A sentence that says what ran short when a step fails for want of disk, or None:
    the disk that holds the cache folder nearly full. where is a folder on that disk as
    the process that saw the failure sees it (a session's own root, in a session), so
    that the sentence can be made wherever the step ran."""
    while not os.path.isdir(where):
        where = os.path.dirname(where)
    free = shutil.disk_usage(where).free
    if free < 512 << 20:
        return (f"the disk that holds {CACHE} has only {free >> 20} MiB free, and {what} needs at least "
                f"{DISK_NEEDED} GiB: make room there, or set WINSAT_SYSTEM_CACHE to a folder on a larger disk")
    return None


def killed(status, what):
    """A sentence for a step that the kernel ended with SIGKILL, as it ends the largest
    process when memory runs out, or None."""
    if status == -signal.SIGKILL:
        return (f"{what} was ended by SIGKILL, as the kernel ends a process when memory runs out: close what "
                f"you can, and give the machine at least 4 GiB of memory")
    return None
