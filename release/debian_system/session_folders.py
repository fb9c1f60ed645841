# SPDX-License-Identifier: MIT
"""The folders sessions live in, and their removal: what a run leaves when it is killed,
the next run removes, however deep it goes, whatever it has become."""

import contextlib
import fcntl
import glob
import os
import pwd
import re
import shlex
import subprocess
import sys
import tempfile
import time

from . import ids
from .places import CACHE, SESSIONS

# A run makes its lock, then takes it, then makes its folder: a lock this young with no
# folder yet may be one about to be taken.
YOUNG_LOCK = 60


def mount_points():
    """The mount points this process's mount table lists, in its order."""
    with open("/proc/self/mountinfo", "rb") as table:
        # The fifth field is the mount point, with blanks, tabs, new lines and backslashes
        # written as octal escapes.
        return [os.fsdecode(re.sub(rb"\\([0-7]{3})", lambda escape: bytes([int(escape.group(1), 8)]),
                                   line.split()[4])) for line in table]


def mounts_beneath(path):
    """The mount points at or below a folder."""
    path = os.path.realpath(path)
    return [point for point in mount_points() if point == path or point.startswith(path.rstrip("/") + "/")]


def refuse_if_mounted(path):
    """Stops the run, naming the mount, when anything is mounted at or beneath a folder."""
    mounted = mounts_beneath(path)
    if mounted:
        raise SystemExit(f"debian_system: not removing {path}: {', '.join(mounted)} is mounted there")


def remove_tree(path, mapped=False):
    """Removes a folder and all it holds, however deep, or a link as the link alone, unless
    something is mounted at or beneath it: removing that would reach into what the mount
    shows, so it is refused. mapped removes it, for an ordinary user, in a user namespace
    that maps the user's subordinate ids, which own most of what a session left."""
    if not os.path.lexists(path):
        return
    if os.path.islink(path) or not os.path.isdir(path):
        os.unlink(path)
        return
    refuse_if_mounted(path)
    command = ["rm", "-rf", "--one-file-system", "--", path]
    if mapped and os.geteuid() != 0:
        command = ["unshare", "--user", "--map-auto", "--map-root-user", *command]
    # In a process group of its own, so that a Ctrl+C that stopped the run does not stop
    # the removal of what the run made.
    removed = subprocess.run(command, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, process_group=0)
    if removed.returncode != 0:
        said = (removed.stderr.strip().splitlines() or ["no message"])[-1]
        raise SystemExit(f"debian_system: {path} cannot be removed ({said})")


@contextlib.contextmanager
def scratch_folder(prefix="winsat-"):
    """A new empty folder for the duration, removed as remove_tree removes one."""
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        yield folder
    finally:
        remove_tree(folder)


def owner_name(uid):
    with contextlib.suppress(KeyError):
        return pwd.getpwuid(uid).pw_name
    return f"user {uid}"


def leave(folder, lock_path, owner):
    """Says, in one sentence, that what another user's run left stays, and how to remove it."""
    print(f"debian_system: leaving {folder}, which a run of {owner}'s left in this cache and only {owner} can "
          f"remove; once no run of {owner}'s is going, as {owner}: rm -rf --one-file-system -- "
          f"{shlex.quote(folder)} {shlex.quote(lock_path)}", file=sys.stderr, flush=True)


def clear_left_sessions():
    """Removes the folders of sessions whose run has ended, however it ended: a live run
    holds the lock beside its folder. What another user's run left is named, and left."""
    for lock_path in sorted(glob.glob(os.path.join(glob.escape(SESSIONS), "*.lock"))):
        folder = lock_path.removesuffix(".lock")
        try:
            # Reading is enough to take a lock, and any user may read another's.
            lock = os.open(lock_path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
        except FileNotFoundError:
            continue
        except OSError:
            leave(folder, lock_path, owner_name(os.lstat(lock_path).st_uid))
            continue
        try:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                continue
            held = os.fstat(lock)
            if os.geteuid() != 0 and held.st_uid != os.geteuid():
                leave(folder, lock_path, owner_name(held.st_uid))
                continue
            if not os.path.lexists(folder) and time.time() - held.st_mtime < YOUNG_LOCK:
                continue
            try:
                remove_tree(folder, mapped=True)
            except SystemExit as failed:
                # Said, and left for a person: the run goes on without it.
                print(f"{failed.code}; it stays, and this run goes on", file=sys.stderr, flush=True)
                continue
            os.remove(lock_path)
        finally:
            os.close(lock)


@contextlib.contextmanager
def session_folder():
    """A new folder on disk for one session, beside a lock that says the run is live, both
    gone afterwards; what a run that is killed leaves, the next run removes. Only the
    session's root (for root, root's mapped first id) may enter it."""
    os.makedirs(SESSIONS, exist_ok=True)
    # The empty folder earlier versions mounted each session's file system on.
    with contextlib.suppress(OSError):
        os.rmdir(os.path.join(CACHE, "session"))
    clear_left_sessions()
    while True:
        path = os.path.join(SESSIONS, f"session-{os.getpid()}-{os.urandom(4).hex()}")
        with contextlib.suppress(FileExistsError):
            lock = open(path + ".lock", "x")
            break
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        os.mkdir(path, 0o700)
        try:
            if os.geteuid() == 0:
                first, _ = ids.root_range()
                os.chown(path, first, first)
            yield path
        finally:
            remove_tree(path, mapped=True)
            os.remove(path + ".lock")
