# SPDX-License-Identifier: MIT
"""The kernel calls a session makes itself, through the C library, and their constants."""

import ctypes
import os
import platform
import signal

CLONE_NEWNS = 0x00020000
CLONE_NEWUTS = 0x04000000
CLONE_NEWIPC = 0x08000000
CLONE_NEWUSER = 0x10000000
CLONE_NEWPID = 0x20000000
CLONE_NEWNET = 0x40000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
MNT_DETACH = 2
PR_SET_PDEATHSIG, PR_SET_DUMPABLE = 1, 4
# mount_setattr(2), whose number is the same on every architecture.
SYS_MOUNT_SETATTR = 442
AT_RECURSIVE = 0x8000
MOUNT_ATTR_RDONLY = 1
# keyctl(2), which the C library does not wrap, on the one architecture the project builds
# on (its tests need Wine's 64-bit and 32-bit halves, which only amd64 machines have).
SYS_KEYCTL = {"x86_64": 250}.get(platform.machine())
KEYCTL_JOIN_SESSION_KEYRING = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def kernel(call, *arguments):
    """Calls a function of the C library that returns -1 and sets errno when it fails."""
    if getattr(LIBC, call)(*arguments) < 0:
        number = ctypes.get_errno()
        raise OSError(number, f"{call}: {os.strerror(number)}")


def unshare(flags):
    kernel("unshare", flags)


def setns(descriptor, kind):
    kernel("setns", descriptor, kind)


def mount(source, target, kind=None, flags=0, options=None):
    """Mounts in the session's own namespace. Relative paths count from the current folder,
    and nothing goes into the host's /run/mount/utab."""
    encoded = [None if value is None else os.fsencode(value) for value in (source, target, kind, options)]
    kernel("mount", encoded[0], encoded[1], encoded[2], ctypes.c_ulong(flags), encoded[3])


class MountAttributes(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64), ("propagation", ctypes.c_uint64),
                ("userns_fd", ctypes.c_uint64)]


def read_only_tree(path):
    """Makes the mount at path and every mount beneath it read only, keeping each one's
    other flags, which a namespace below cannot change again."""
    attributes = MountAttributes(attr_set=MOUNT_ATTR_RDONLY)
    kernel("syscall", ctypes.c_long(SYS_MOUNT_SETATTR), ctypes.c_int(-100), os.fsencode(path),
           ctypes.c_uint(AT_RECURSIVE), ctypes.byref(attributes), ctypes.c_size_t(ctypes.sizeof(attributes)))


def die_with_parent():
    """Makes the kernel end this process when its parent ends, however it ends."""
    kernel("prctl", PR_SET_PDEATHSIG, signal.SIGKILL)


def end_with(parent):
    """As die_with_parent, where a parent that ended already leaves it nobody to answer."""
    die_with_parent()
    if os.getppid() != parent:
        os._exit(1)


def dumpable(flag):
    """Makes this process, unless flag, one that no process without the capability in its
    own user namespace may trace, nor read through /proc, as a process that changed its
    ids is; with flag, one whose /proc files are its own again."""
    kernel("prctl", PR_SET_DUMPABLE, int(flag))


def new_session_keyring():
    """Gives this process and what it starts a session keyring of their own, so that the
    keys of the caller's login session are no longer theirs."""
    if SYS_KEYCTL is None:
        raise OSError(0, f"the key calls of this machine's processor ({platform.machine()}) are not known")
    kernel("syscall", ctypes.c_long(SYS_KEYCTL), KEYCTL_JOIN_SESSION_KEYRING, None)
