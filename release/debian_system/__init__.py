# SPDX-License-Identifier: MIT
"""Bare Debian systems, made with Debian's mmdebstrap, kept as tarballs outside the tree, and
entered for one session at a time in namespaces that end with the session.

The release environment (release/environment.py) is one: a Debian 12 system that holds only
what the image and the zip need. CI's fresh machines (tests/fresh) are others: a bare
Debian 12 and a bare Debian 13 in which the README's two commands must pass.

A session unpacks a tarball into a folder of its own on disk, in sessions/ in the cache
folder, and runs commands in it, in user, mount, PID, UTS, IPC and network namespaces of
its own. Of the host it reaches only what it was handed, read only, however root inside
tries; a session that fetches packages reaches the registry and nothing else. When the
session ends, however it ends, the kernel ends every process of it and drops every mount
it made; nothing is ever mounted in the caller's namespace, and what a run that is killed
leaves on disk the next run removes.

One file for each part, each using only those above it in this list:

    kernel.py            the kernel calls a session makes itself
    places.py            where the systems live, and where a session shows what it was handed
    shortages.py         the sentences for a step short of disk or memory
    ids.py               the ids a session's user namespaces hold, and their maps
    files.py             files between the host and a session, and what a session hands back
    session_folders.py   the sessions' folders on disk, and their removal
    network.py           a session's network, and the relay to the registry
    commands.py          commands in a session, below its own user namespace
    roots.py             the session's root: a system unpacked, or a view of the host
    first_process.py     the session's first process and its init, which enter the system
    entering.py          entering a session: the caller's side
    making.py            making a system with mmdebstrap
    cache.py             the kept tarballs, made again for a new point release
    precheck.py          what a user lacks, said before any suite runs
    stopping.py          how a run stopped by Ctrl+C or SIGTERM ends

What the callers use is named here; __main__.py has the commands.
"""

from .cache import SUITES, system
from .commands import Session
from .entering import enter
from .files import add_out, copy_files, copy_out, names_in, source_files
from .kernel import mount
from .making import MAKE_TIME_OUT
from .places import CACHE, handed
from .precheck import require
from .session_folders import remove_tree, scratch_folder
from .shortages import killed, shortage
from .stopping import stopped_quietly

__all__ = ["CACHE", "MAKE_TIME_OUT", "SUITES", "Session", "add_out", "copy_files", "copy_out", "enter", "handed",
           "killed", "mount", "names_in", "remove_tree", "require", "scratch_folder", "shortage", "source_files",
           "stopped_quietly", "system"]
