# SPDX-License-Identifier: MIT
"""The session's first process, as the caller starts it, and the session's init, which the
first process starts in a PID namespace of their own and which moves into the system.

The first process makes the session's user namespace, which the caller gives its ids, then
its mount, UTS, IPC and network namespaces, takes ids 0 and a session keyring of its own,
and starts the init. The init makes the session's root and moves into it (roots.py), and
lets go of every descriptor of a host folder. Then it runs the session's function. The
commands that function runs go into a user namespace below the session's own
(commands.py): the kernel locks every mount the session made for them, and neither the
first process nor the init, which no longer can be traced, is within their reach."""

import importlib
import importlib.util
import json
import os
import socket
import sys
import traceback

from . import ids, kernel, network
from .commands import Session
from .roots import enter_root

# What a session's Python may need once it no longer reaches the host's files: the codecs a
# file opened with an encoding takes, and what reports an error of its own.
PRELOADED = ("encodings.ascii", "encodings.latin_1", "encodings.utf_8", "traceback")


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
    kernel.dumpable(False)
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
    kernel.die_with_parent()
    try:
        root = enter_root(folder, request["system"], hand, request["network"])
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
            kernel.dumpable(True)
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
