# SPDX-License-Identifier: MIT
"""The pre-check: what this machine or user lacks to make and enter systems, said in one
sentence with the command that mends it, before any suite runs."""

import contextlib
import os
import pwd
import shutil
import signal
import subprocess
import sys

from .entering import MAIN
from .ids import SUBORDINATE_IDS, first_range, free_range, root_range
from .places import CACHE, SESSIONS
from .session_folders import owner_name
from .shortages import DISK_NEEDED

PROBE_TIME_OUT = 60


def unavailable():
    """Why this user cannot make or enter a system here, in one sentence with the command
    that mends it; None when nothing is missing."""
    if not os.path.isabs(CACHE):
        return (f"WINSAT_SYSTEM_CACHE is {CACHE}, a relative path, which would put the cache in whatever folder a "
                f"run starts in; give it an absolute path outside the tree")
    if not shutil.which("mmdebstrap"):
        return "mmdebstrap, which makes the bare Debian systems, is missing; as root: apt-get install mmdebstrap"
    if os.geteuid() != 0:
        user = pwd.getpwuid(os.geteuid())
        if not (shutil.which("newuidmap") and shutil.which("newgidmap")):
            return ("newuidmap and newgidmap, which let an ordinary user make the bare Debian systems, are missing; "
                    "as root: apt-get install uidmap")
        short = [(path, option) for path, option in (("/etc/subuid", "--add-subuids"), ("/etc/subgid", "--add-subgids"))
                 if (first_range(path, user.pw_name, str(user.pw_uid)) or (0, 0))[1] < SUBORDINATE_IDS]
        if short:
            ranges = free_range()
            return (f"{user.pw_name} needs a first range of {SUBORDINATE_IDS} subordinate ids in "
                    f"{' and '.join(path for path, _ in short)} to make the bare Debian systems without root; as "
                    f"root: usermod {' '.join(f'{option} {ranges}' for _, option in short)} {user.pw_name}")
        for setting, wanted in (("kernel/unprivileged_userns_clone", "1"), ("user/max_user_namespaces", "1000")):
            with contextlib.suppress(OSError), open("/proc/sys/" + setting) as value:
                if value.read().strip() == "0":
                    return (f"this kernel does not let ordinary users make user namespaces, which the bare Debian "
                            f"systems need without root; as root: sysctl -w {setting.replace('/', '.')}={wanted}")
        for folder in (CACHE, SESSIONS):
            if os.path.isdir(folder) and not os.access(folder, os.W_OK | os.X_OK):
                owner = owner_name(os.stat(folder).st_uid)
                return (f"the folder {folder} belongs to {owner}, whose run made it (as a run with sudo -E does), "
                        f"and {user.pw_name} cannot write there; as root: chown {user.pw_name}: {folder}")
    elif root_range() is None:
        return (f"this user namespace holds fewer than {SUBORDINATE_IDS} ids above those its system names, which a "
                f"session of root maps its own onto; run it where more ids are mapped")
    try:
        os.makedirs(CACHE, exist_ok=True)
        os.close(os.open(CACHE, os.O_TMPFILE | os.O_RDWR, 0o600))
    except OSError as error:
        return (f"the cache folder {CACHE} cannot hold a file before it is whole ({error.strerror}), as FUSE and NFS "
                f"cannot; set WINSAT_SYSTEM_CACHE to a folder on a local ext4, XFS, Btrfs or tmpfs file system")
    free = shutil.disk_usage(CACHE).free
    if free < DISK_NEEDED << 30:
        return (f"the disk that holds {CACHE} has {free / (1 << 30):.1f} GiB free, and a bare Debian system needs at "
                f"least {DISK_NEEDED} GiB there; make room, or set WINSAT_SYSTEM_CACHE to a folder on a larger disk")
    # A session of nothing, made as every session is, the relay to the registry included.
    with subprocess.Popen([sys.executable, MAIN, "probe"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, start_new_session=True) as tried:
        try:
            said = tried.communicate(timeout=PROBE_TIME_OUT)[1]
        except BaseException as ended:
            os.killpg(tried.pid, signal.SIGKILL)
            said = tried.communicate()[1]
            if not isinstance(ended, subprocess.TimeoutExpired):
                raise
            said = said or f"it did not end within {PROBE_TIME_OUT} s"
    if tried.returncode != 0:
        said = (said.strip().splitlines() or ["no message"])[-1]
        return f"the namespaces a bare Debian system runs in cannot be made ({said})"
    return None


def require(who):
    """Stops the run, in one sentence as who, when this user cannot make or enter a system."""
    missing = unavailable()
    if missing:
        raise SystemExit(f"{who}: {missing}.")


def probe_inside(session):
    """What the pre-check's session does: it is the first process of its own processes, and
    its commands run."""
    ran = session.run(["true"], what="a command in the pre-check's session", timeout=PROBE_TIME_OUT,
                      hint="run it again")
    return os.getpid() == 1 and ran.returncode == 0
