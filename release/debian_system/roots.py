# SPDX-License-Identifier: MIT
"""The session's root, which its init makes in the session's folder on disk and moves into:
a system unpacked there, or, for a session with no system, a root that shows of the host
only its programs and their settings, read only, with the session's folder as /tmp. Either
holds the session's own /proc and /dev, the folders handed to it, read only, and an
/etc/hosts that names the registry's hosts when the session reaches them."""

import os
import subprocess

from . import kernel, network
from .places import PATH, SYSTEM_ROOT, VIEW_TMP, handed
from .shortages import shortage

# What a command in a session sees of the host's devices: the few a build and Wine use,
# bound from the host's /dev onto a /dev of the session's own.
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
UNPACK_TIME_OUT = 10 * 60
# What a session with no system sees of the host, read only: the programs it runs and their
# settings, in /usr and /etc, and the host's top-level links (or folders) into them.
HOST_VIEW = ("usr", "etc")
HOST_LINKS = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")
HOSTS = os.path.join("etc", "hosts")


def enter_root(folder, system, hand, network_too):
    """Makes the session's root in its folder (a descriptor), from the open tarball system
    or, for None, as the view of the host, and moves into it; returns the folder that is
    the session's root to its function: / for a system, /tmp, a folder on disk, for none."""
    os.fchdir(folder)
    os.mkdir(SYSTEM_ROOT, 0o755)
    if system is None:
        host_view(hand, network_too)
    else:
        system_root(system, hand, network_too)
    # The session's root becomes the new one, and the host's root goes from its view.
    subprocess.run(["pivot_root", ".", "."], check=True, env={"PATH": PATH})
    kernel.kernel("umount2", b".", kernel.MNT_DETACH)
    os.chdir("/")
    return "/" if system is not None else "/" + VIEW_TMP


def system_root(system, hand, network_too):
    """The system of an open tarball, unpacked on disk in the session's folder, which is the
    current one."""
    # Bound onto itself, so that it is a mount that pivot_root can move into.
    kernel.mount(SYSTEM_ROOT, SYSTEM_ROOT, None, kernel.MS_BIND)
    os.chdir(SYSTEM_ROOT)
    unpack(system)
    system_mounts(hand)
    if os.path.lexists(HOSTS):
        os.remove(HOSTS)
    with open(HOSTS, "w", encoding="ascii") as names:
        names.write(network.hosts_file(network_too))


def host_view(hand, network_too):
    """A root in memory, made in the session's folder, which is the current one, that shows
    the host's programs and settings read only, and the folder's own VIEW_TMP as /tmp."""
    os.mkdir(VIEW_TMP, 0o700)
    kernel.mount("view", SYSTEM_ROOT, "tmpfs", kernel.MS_NOSUID | kernel.MS_NODEV, "mode=0755,size=1m")
    os.chdir(SYSTEM_ROOT)
    for name in HOST_VIEW:
        read_only_bind("/" + name, name)
    for name in HOST_LINKS:
        if os.path.islink("/" + name):
            os.symlink(os.readlink("/" + name), name)
        elif os.path.isdir("/" + name):
            read_only_bind("/" + name, name)
    os.mkdir(VIEW_TMP)
    kernel.mount(os.path.join("..", VIEW_TMP), VIEW_TMP, None, kernel.MS_BIND)
    system_mounts(hand)
    # The host's /etc is read only: the session's own names go over its /etc/hosts.
    with open("hosts", "w", encoding="ascii") as names:
        names.write(network.hosts_file(network_too))
    kernel.mount("hosts", HOSTS, None, kernel.MS_BIND)
    # Nothing is written into the view itself.
    kernel.mount(None, ".", None, kernel.MS_REMOUNT | kernel.MS_BIND | kernel.MS_RDONLY | kernel.MS_NOSUID |
                 kernel.MS_NODEV)


def read_only_bind(source, target):
    os.makedirs(target, exist_ok=True)
    kernel.mount(source, target, None, kernel.MS_BIND | kernel.MS_REC)
    kernel.read_only_tree(target)


def unpack(descriptor):
    """Unpacks the system of an open tarball into the current folder."""
    try:
        # Device files cannot be made in a user namespace: the host's are bound in instead.
        subprocess.run(["tar", "--numeric-owner", "--exclude=./dev/*", "-xf", f"/proc/self/fd/{descriptor}", "-C",
                        "."], pass_fds=(descriptor,), check=True, timeout=UNPACK_TIME_OUT)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"debian_system: unpacking a system did not end within {UNPACK_TIME_OUT // 60} min; "
                         f"{shortage('unpacking a system', '.') or 'the disk may be slow: run it again'}") from None
    except subprocess.CalledProcessError:
        raise SystemExit(f"debian_system: a system could not be unpacked; "
                         f"{shortage('unpacking a system', '.') or 'look at what tar said above'}") from None
    os.chmod("tmp", 0o1777)


def system_mounts(hand):
    """Mounts in the current folder what a system's commands need: the session's own
    processes, the host's few devices, terminals and shared memory of its own, and the
    folders handed to it, read only."""
    for name in ("proc", "dev"):
        os.makedirs(name, exist_ok=True)
    kernel.mount("proc", "proc", "proc", kernel.MS_NOSUID | kernel.MS_NODEV | kernel.MS_NOEXEC)
    kernel.mount("dev", "dev", "tmpfs", kernel.MS_NOSUID, "mode=0755")
    for name in DEVICES:
        open(os.path.join("dev", name), "w").close()
        kernel.mount("/dev/" + name, os.path.join("dev", name), None, kernel.MS_BIND)
    os.mkdir("dev/pts")
    kernel.mount("devpts", "dev/pts", "devpts", kernel.MS_NOSUID | kernel.MS_NOEXEC,
                 "newinstance,ptmxmode=0666,mode=0620,gid=5")
    os.symlink("pts/ptmx", "dev/ptmx")
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join("dev", name))
    os.mkdir("dev/shm")
    kernel.mount("shm", "dev/shm", "tmpfs", kernel.MS_NOSUID | kernel.MS_NODEV, "mode=1777")
    for descriptor, path in hand:
        read_only_bind(f"/proc/self/fd/{descriptor}", "." + handed(path))
