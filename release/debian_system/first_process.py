# SPDX-License-Identifier: MIT
"""The session's first process, as the caller starts it, and the session's init, which the
first process starts in a PID namespace of their own and which moves into the system.

The first process makes the session's user namespace, which the caller gives its ids, then
its mount, UTS, IPC and network namespaces, takes ids 0 and a session keyring of its own,
and starts the init. The init unpacks the system into the session's folder on disk (or,
for a session with no system, makes a root that shows of the host only the programs and
their settings, read only), mounts what the system's commands need and the folders handed
to it, read only, moves into it, and lets go of every descriptor of a host folder. Then it
runs the session's function. The commands that function runs go into a user namespace
below the session's own (commands.py): the kernel locks every mount the session made for
them, and neither the first process nor the init, which no longer can be traced, is
within their reach."""

import importlib
import importlib.util
import json
import os
import signal
import socket
import subprocess
import sys
import traceback

from . import ids, kernel, network
from .commands import Session
from .places import PATH, handed
from .shortages import shortage

# What a command in a session sees of the host's devices: the few a build and Wine use,
# bound from the host's /dev onto a /dev of the session's own.
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
# What a session's Python may need once it no longer reaches the host's files: the codecs a
# file opened with an encoding takes, and what reports an error of its own.
PRELOADED = ("encodings.ascii", "encodings.latin_1", "encodings.utf_8", "traceback")
UNPACK_TIME_OUT = 10 * 60
# What a session with no system sees of the host, read only: the programs it runs and their
# settings, in /usr and /etc, and the host's top-level links (or folders) into them.
HOST_VIEW = ("usr", "etc")
HOST_LINKS = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")


def inside(request):
    """The session's first process: it makes the session's user namespace, which the caller
    gives its ids, then the other namespaces, and starts the session's init in a PID
    namespace of its own; it ends with it."""
    parent = os.getppid()
    control = socket.socket(fileno=request["control"])
    kernel.unshare(kernel.CLONE_NEWUSER)
    control.sendall(b"u")
    if control.recv(1) != b"m":
        os._exit(1)
    kernel.unshare(kernel.CLONE_NEWNS | kernel.CLONE_NEWUTS | kernel.CLONE_NEWIPC | kernel.CLONE_NEWNET)
    # Nothing mounted in the session reaches the host's namespace, nor the other way.
    kernel.mount(None, "/", None, kernel.MS_REC | kernel.MS_PRIVATE)
    network.loopback_up()
    # The registry's listeners stay in this namespace; the caller's relay accepts on them.
    listening = network.listeners() if request["network"] else []
    socket.send_fds(control, [json.dumps([host for _, host in listening]).encode()],
                    [made.fileno() for made, _ in listening])
    for made, _ in listening:
        made.close()
    # What the session reaches of the host, opened while the folders above it can still be
    # passed: the session's root becomes an id no file of the host belongs to.
    folder = os.open(request["folder"], os.O_PATH | os.O_DIRECTORY)
    hand = [(os.open(path, os.O_PATH | os.O_DIRECTORY), path) for path in request["hand"]]
    module = function_module(*request["module"])
    for name in PRELOADED:
        importlib.import_module(name)
    os.setresgid(0, 0, 0)
    os.setgroups([])
    os.setresuid(0, 0, 0)
    kernel.new_session_keyring()
    # Whatever ids it now has, the first process and the init are out of the commands' reach.
    kernel.undumpable()
    # A change of ids clears the parent-death signal.
    kernel.end_with(parent)
    kernel.unshare(kernel.CLONE_NEWPID)
    init = os.fork()
    if init == 0:
        control.close()
        os._exit(init_process(request, folder, hand, getattr(module, request["function"])))
    for descriptor in (folder, *(descriptor for descriptor, _ in hand)):
        os.close(descriptor)
    # The caller waits for the init too, whose end is the end of every process of the session.
    control.sendall(str(init).encode())
    control.close()
    try:
        _, waited = os.waitpid(init, 0)
    except KeyboardInterrupt:
        return 130
    return os.waitstatus_to_exitcode(waited) if os.WIFEXITED(waited) else 128 + os.WTERMSIG(waited)


def function_module(name, path):
    """The module of the session's function: by its name when it is one of the package's,
    else from its file, as a program run as __main__ is."""
    if name.startswith(__package__ + "."):
        return importlib.import_module(name)
    loader = importlib.util.spec_from_file_location("session_" + os.path.basename(path).removesuffix(".py"), path)
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    return module


def init_process(request, folder, hand, function):
    """The session's init, the first process of its PID namespace: returns its status."""
    # Its parent is outside its PID namespace, where getppid() gives 0 whatever becomes of
    # it: the signal alone ends it with its parent.
    kernel.kernel("prctl", kernel.PR_SET_PDEATHSIG, signal.SIGKILL)
    try:
        root = enter_system(request, folder, hand)
        for descriptor in (folder, *(descriptor for descriptor, _ in hand),
                           *([request["system"]] if request["system"] is not None else [])):
            os.close(descriptor)
        result = function(Session(root, commands_namespace()), **request["arguments"])
        with open(request["results"], "w", encoding="utf-8") as results:
            json.dump(result, results)
        return 0
    except SystemExit as ended:
        if isinstance(ended.code, str):
            print(ended.code, file=sys.stderr, flush=True)
        return ended.code if isinstance(ended.code, int) else 1
    except KeyboardInterrupt:
        return 130
    except BaseException:
        traceback.print_exc()
        return 1


def enter_system(request, folder, hand):
    """Makes the session's root in its folder, with the system unpacked there or the view of
    the host, and moves into it; returns the folder that is the session's root to its
    function: / for a system, /tmp, a folder on disk, for none."""
    os.fchdir(folder)
    if request["system"] is None:
        os.mkdir("tmp", 0o700)
    os.mkdir("root", 0o755)
    if request["system"] is None:
        kernel.mount("view", "root", "tmpfs", kernel.MS_NOSUID | kernel.MS_NODEV, "mode=0755,size=1m")
    else:
        kernel.mount("root", "root", None, kernel.MS_BIND)
    # Into the mount just made.
    os.chdir("root")
    if request["system"] is None:
        host_view()
    else:
        unpack(request["system"])
    system_mounts(hand)
    hosts = os.path.join("etc", "hosts")
    if request["system"] is None:
        with open("hosts", "w", encoding="ascii") as names:
            names.write(network.hosts_file(request["network"]))
        kernel.mount("hosts", hosts, None, kernel.MS_BIND)
        # Nothing is written into the view itself.
        kernel.mount(None, ".", None, kernel.MS_REMOUNT | kernel.MS_BIND | kernel.MS_RDONLY | kernel.MS_NOSUID |
                     kernel.MS_NODEV)
    else:
        if os.path.lexists(hosts):
            os.remove(hosts)
        with open(hosts, "w", encoding="ascii") as names:
            names.write(network.hosts_file(request["network"]))
    # The session's root becomes the new one, and the host's root goes from its view.
    subprocess.run(["pivot_root", ".", "."], check=True, env={"PATH": PATH})
    kernel.kernel("umount2", b".", kernel.MNT_DETACH)
    os.chdir("/")
    return "/" if request["system"] is not None else "/tmp"


def host_view():
    """Makes, in the current folder, a root that shows the host's programs and settings read
    only, and the session's folder on disk as /tmp."""
    for name in HOST_VIEW:
        read_only_bind("/" + name, name)
    for name in HOST_LINKS:
        if os.path.islink("/" + name):
            os.symlink(os.readlink("/" + name), name)
        elif os.path.isdir("/" + name):
            read_only_bind("/" + name, name)
    os.mkdir("tmp")
    kernel.mount(os.path.join("..", "tmp"), "tmp", None, kernel.MS_BIND)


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


def commands_namespace():
    """A user namespace below the session's own that holds every id the session's does, as
    itself, for the commands: returns a descriptor of it."""
    made, tell = os.pipe()
    done, told = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            # Its maps are written through its /proc files, which the init may write only
            # while they are its own; nothing runs in the session yet.
            kernel.kernel("prctl", kernel.PR_SET_DUMPABLE, 1)
            kernel.unshare(kernel.CLONE_NEWUSER)
            os.write(tell, b"u")
            os.read(done, 1)
        finally:
            os._exit(0)
    try:
        if os.read(made, 1) != b"u":
            raise SystemExit("debian_system: the user namespace of a session's commands could not be made")
        ids.same_ids_below(child)
        return os.open(f"/proc/{child}/ns/user", os.O_RDONLY | os.O_CLOEXEC)
    finally:
        os.write(told, b"d")
        os.waitpid(child, 0)
        for descriptor in (made, tell, done, told):
            os.close(descriptor)
