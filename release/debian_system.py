# SPDX-License-Identifier: MIT
"""Bare Debian systems, made with Debian's mmdebstrap and kept outside the tree, and how a
command runs in one.

The release environment (release/environment.py) is one: a Debian 12 system that holds
only what the image and the zip need. CI's fresh machines (tests/fresh) are others: a bare
Debian 12 and a bare Debian 13 in which the README's two commands must pass.

A system is made once for its suite and package list and kept in the cache folder,
WINSAT_SYSTEM_CACHE or ~/.cache/winsat-rerun; a new package list makes a new one. Making
and entering one needs root, as chroot does: through sudo when the caller is not root.
"""

import contextlib
import fcntl
import hashlib
import os
import shutil
import subprocess
import sys

CACHE = os.environ.get("WINSAT_SYSTEM_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "winsat-rerun")
# Debian's two supported releases by the names mmdebstrap takes.
SUITES = {"12": "bookworm", "13": "trixie"}
# What a command in a system sees of the host: the kernel's process table, the devices, and
# for Wine a terminal, shared memory and a fresh /tmp of the system's own.
MOUNTS = (("proc", "proc", "/proc"), ("bind", "/dev", "/dev"), ("devpts", "devpts", "/dev/pts"),
          ("tmpfs", "tmpfs", "/dev/shm"), ("tmpfs", "tmpfs", "/tmp"))


def require_root(purpose):
    if os.geteuid() != 0:
        sudo = shutil.which("sudo")
        if not sudo:
            raise SystemExit(f"{purpose} needs root, to make and enter a bare Debian system; run it as root")
        os.execv(sudo, [sudo, "--preserve-env=WINSAT_SYSTEM_CACHE,XDG_CACHE_HOME", sys.executable, *sys.argv])


def path_of(name, suite, packages):
    """Where the system of that suite and package list is kept."""
    digest = hashlib.sha256("\n".join((suite, *packages)).encode()).hexdigest()[:12]
    return os.path.join(CACHE, f"{name}-{suite}-{digest}")


@contextlib.contextmanager
def locked(root):
    """Holds the system for one user at a time: its mounts are shared."""
    os.makedirs(CACHE, exist_ok=True)
    with open(root + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def make(name, suite, packages):
    """The system's root folder, made first when it is not kept yet: mmdebstrap's apt
    variant, the packages named, and nothing else."""
    root = path_of(name, suite, packages)
    made = os.path.join(root, ".made")
    if os.path.exists(made):
        return root
    if not shutil.which("mmdebstrap"):
        raise SystemExit("mmdebstrap is missing; run script/bootstrap (or apt-get install mmdebstrap)")
    with locked(root):
        if os.path.exists(made):
            return root
        shutil.rmtree(root, ignore_errors=True)
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        print(f"debian_system: making a bare Debian {suite} system with {', '.join(packages)}", file=sys.stderr,
              flush=True)
        subprocess.run(["mmdebstrap", "--quiet", "--variant=apt", "--include=" + ",".join(packages), suite, partial],
                       check=True, stdout=subprocess.DEVNULL)
        os.rename(partial, root)
        open(made, "w").close()
    return root


@contextlib.contextmanager
def mounted(root):
    """The host's process table and devices, and fresh shared memory and /tmp, mounted in
    the system for the duration, and unmounted again whatever happens."""
    done = []
    try:
        for kind, source, target in MOUNTS:
            where = root + target
            os.makedirs(where, exist_ok=True)
            options = ["--bind"] if kind == "bind" else ["-t", kind]
            subprocess.run(["mount", *options, source, where], check=True)
            done.append(where)
        yield
    finally:
        for where in reversed(done):
            subprocess.run(["umount", "--lazy", where], check=False)


def run(root, command, cwd="/", env=None, check=True, **options):
    """Runs a command (a list) in the system, in the folder cwd of the system, with only the
    environment given (a usual PATH, HOME and locale when none is)."""
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root",
                   "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
    environment.update(env or {})
    return subprocess.run(["chroot", root, "/usr/bin/env", "-C", cwd, *command], env=environment, check=check,
                          **options)


def source_files(source):
    """The files of a tree: those git lists, tracked and untracked but not ignored, or, in
    a folder that is no git checkout, every file but what the build and the release made."""
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=source,
                            capture_output=True)
    if listed.returncode == 0:
        return listed.stdout.decode().split("\0")
    found = []
    for folder, folders, files in os.walk(source):
        if folder == source:
            folders[:] = [name for name in folders if name not in ("build", "dist", ".git")]
        found += [os.path.relpath(os.path.join(folder, name), source) for name in files]
    return found


def copy_tree(source, target):
    """The files of a tree, as they stand in its working folder, copied to target."""
    listed = source_files(source)
    shutil.rmtree(target, ignore_errors=True)
    for path in filter(None, listed):
        origin = os.path.join(source, path)
        if os.path.isfile(origin) and not os.path.islink(origin):
            os.makedirs(os.path.dirname(os.path.join(target, path)), exist_ok=True)
            shutil.copy2(origin, os.path.join(target, path))
