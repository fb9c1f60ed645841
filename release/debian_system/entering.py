# SPDX-License-Identifier: MIT
"""Entering a session: the caller's side. It starts the session's first process
(first_process.py), gives its user namespace its ids, relays the registry to it when it
fetches packages, waits for it, and, whatever ends the wait, leaves no process of it."""

import contextlib
import json
import os
import select
import signal
import socket
import subprocess
import sys

from . import ids, kernel
from .places import session_root
from .session_folders import session_folder

# The program the session's first process and the relay run.
MAIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "__main__.py")
# How long the processes of a session that was stopped may take to end.
END_TIME_OUT = 60


@contextlib.contextmanager
def relayed(listening, hosts):
    """Relays, for the duration, each connection made to a listener of a session's (a
    descriptor in its network namespace) to the registry host named beside it."""
    parent = os.getpid()
    alive, ending = os.pipe()
    try:
        relay = subprocess.Popen([sys.executable, MAIN, "relay", json.dumps(list(zip(listening, hosts)))],
                                 stdin=alive, pass_fds=listening, process_group=0,
                                 preexec_fn=lambda: kernel.end_with(parent))
    finally:
        os.close(alive)
        for descriptor in listening:
            os.close(descriptor)
    try:
        yield
    finally:
        os.close(ending)
        relay.kill()
        relay.wait()


def wait_for_end(init):
    """Waits until a session's init (a process descriptor, if it was started) has ended,
    with every process of the session, which the kernel ends with it."""
    for descriptor in init:
        try:
            if not select.select([descriptor], [], [], END_TIME_OUT)[0]:
                raise SystemExit(f"debian_system: a session's processes did not end within {END_TIME_OUT} s of its "
                                 f"first process")
        finally:
            os.close(descriptor)


def enter(tarball, function, pass_fds=(), hand=(), collect=None, network=False, **arguments):
    """Runs function(session, **arguments) in a session of its own, with the system of the
    tarball unpacked into a folder on disk (or, for None, no system: the function runs in
    a view of the host's programs and settings, read only, with a folder on disk as its
    /tmp), and the host folders named in hand shown read only where handed() says. Only
    with network does the session reach anything beyond itself: the registry. The
    function's arguments and result are JSON values; collect(root, result), when given,
    then runs here, with the folder the session's root was, to take what it made
    (files.py takes it safely). Returns the result."""
    module = sys.modules[function.__module__]
    parent = os.getpid()
    with contextlib.ExitStack() as held:
        folder = held.enter_context(session_folder())
        # The session unpacks the tarball it was given open, whatever becomes of its name.
        system = held.enter_context(open(tarball, "rb")).fileno() if tarball else None
        results, written = os.pipe()
        held.callback(os.close, results)
        control, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        held.callback(control.close)
        request = {"system": system, "module": [module.__name__, os.path.abspath(module.__file__)],
                   "function": function.__name__, "arguments": arguments, "results": written, "folder": folder,
                   "control": theirs.fileno(), "network": network, "hand": [os.path.abspath(path) for path in hand]}
        descriptors = (written, theirs.fileno(), *pass_fds, *([system] if system is not None else []))
        try:
            # A process group of its own, which Ctrl+C on the caller's terminal does not
            # reach: the caller alone is stopped, and ends the session.
            session = subprocess.Popen([sys.executable, MAIN, "inside", json.dumps(request)], pass_fds=descriptors,
                                       process_group=0, preexec_fn=lambda: kernel.end_with(parent))
        finally:
            os.close(written)
            theirs.close()
        # The session's init, as a descriptor that tells when it has ended: the kernel ends
        # every process of the session before it, and its folder goes only after them.
        init = []
        held.callback(wait_for_end, init)
        try:
            # The session's first process has made its user namespace; it goes on once its
            # ids are given, and hands over the listeners of its network namespace.
            if control.recv(1) == b"u":
                ids.id_maps(session.pid)
                control.sendall(b"m")
                hosts, listening, _, _ = socket.recv_fds(control, 4096, 16)
                if listening:
                    held.enter_context(relayed(listening, json.loads(hosts)))
                started = control.recv(32)
                if started:
                    with contextlib.suppress(ProcessLookupError):
                        init.append(os.pidfd_open(int(started)))
            with open(results, "rb", closefd=False) as answer:
                result = answer.read()
            status = session.wait()
        except BaseException:
            session.kill()
            session.wait()
            raise
        if status in (130, -signal.SIGINT):
            raise SystemExit(130)
        if status != 0 or not result:
            # The session has said why on its error output.
            raise SystemExit(status or 1)
        result = json.loads(result)
        if collect is not None:
            collect(session_root(folder, tarball), result)
    return result
