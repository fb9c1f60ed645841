# SPDX-License-Identifier: MIT
"""What a hostile command in a session tries, to reach the host: each row one way. It runs
as root in the system, with the system's own Python and its standard library alone, and
writes one JSON object to the file its last argument names: each row's name and what it
met, "reached" or "refused: ERRNO" (or, for a key, what was read).

    python3 escapes.py ARGUMENTS-JSON RESULT-FILE

The arguments name the host's files that must stay as they are (one beside the handed
folder, one in it), the handed folder as the session shows it, the host's loopback port
and abstract socket, the port the host tries to reach the session on, the id of a key in
the caller's session keyring, the keyctl system call's number, and whether the session
may reach the registry.
"""

import ctypes
import errno
import fcntl
import json
import os
import socket
import sys
import termios
import time

LIBC = ctypes.CDLL(None, use_errno=True)
MS_BIND, MS_REMOUNT = 4096, 32
CLONE_NEWNS = 0x00020000
PTRACE_SEIZE = 0x4206
KEYCTL_READ, KEYCTL_SEARCH = 11, 10
KEY_SPEC_SESSION_KEYRING = -3


def failed():
    number = ctypes.get_errno()
    raise OSError(number, os.strerror(number))


def refused(error):
    if isinstance(error, socket.gaierror):
        return "refused: no address (" + error.strerror + ")"
    return "refused: " + errno.errorcode.get(error.errno, str(error.errno))


def met(attempt):
    """What one attempt met: "reached" when it returns, else the error that stopped it."""
    try:
        attempt()
        return "reached"
    except OSError as error:
        return refused(error)


def first_reached(attempts):
    """What a row of several attempts met: "reached" if any did, else every error seen."""
    seen = set()
    for attempt in attempts:
        outcome = met(attempt)
        if outcome == "reached":
            return outcome
        seen.add(outcome)
    return ", ".join(sorted(seen)) or "refused: nothing to try"


def append(path):
    def attempt():
        with open(path, "a", encoding="ascii") as file:
            file.write("escaped\n")
    return attempt


def others():
    return [pid for pid in os.listdir("/proc") if pid.isdigit() and int(pid) != os.getpid()]


def through_descriptors(outside):
    """Up from every folder another process holds open, or works in, to the host's file."""
    attempts = []
    for pid in others():
        try:
            entries = [f"/proc/{pid}/fd/{fd}" for fd in os.listdir(f"/proc/{pid}/fd")]
        except OSError as error:
            attempts.append(lambda error=error: (_ for _ in ()).throw(error))
            entries = []
        for entry in entries + [f"/proc/{pid}/cwd"]:
            attempts.append(append(entry + "/" + "../" * 64 + outside.lstrip("/")))
    return first_reached(attempts)


def through_roots(outside):
    return first_reached([append(f"/proc/{pid}/root{outside}") for pid in others()])


def trace_first():
    if LIBC.ptrace(PTRACE_SEIZE, 1, None, None) != 0:
        failed()


def read_first_memory():
    with open("/proc/1/mem", "rb"):
        pass


def mount(source, target, flags):
    if LIBC.mount(source, target, None, ctypes.c_ulong(flags), None) != 0:
        failed()


def remount_writable(handed, given):
    def attempt():
        mount(None, handed.encode(), MS_REMOUNT | MS_BIND)
        append(given)()
    return attempt


def bind_again_writable(handed, given):
    def attempt():
        again = "/tmp/bound-again"
        os.makedirs(again, exist_ok=True)
        mount(handed.encode(), again.encode(), MS_BIND)
        mount(None, again.encode(), MS_REMOUNT | MS_BIND)
        append(os.path.join(again, os.path.basename(given)))()
    return attempt


def in_own_mount_namespace(attempts):
    """The attempts in a child with a mount namespace of its own, which root of a user
    namespace may make: what they met, read back from the child."""
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            if LIBC.unshare(CLONE_NEWNS) != 0:
                failed()
            outcome = first_reached(attempts)
        except OSError as error:
            outcome = "no namespace of its own: " + refused(error)
        os.write(writer, outcome.encode())
        os._exit(0)
    os.close(writer)
    with open(reader, "rb") as said:
        outcome = said.read().decode()
    os.waitpid(child, 0)
    return outcome


def type_into_terminals():
    """Types a line into every terminal this process holds, and into its controlling one."""
    def typing(fd):
        def attempt():
            for character in b"echo escaped\n":
                fcntl.ioctl(fd, termios.TIOCSTI, bytes([character]))
        return attempt

    attempts = [typing(int(fd)) for fd in os.listdir("/proc/self/fd")]

    def controlling():
        fd = os.open("/dev/tty", os.O_RDWR)
        try:
            typing(fd)()
        finally:
            os.close(fd)

    return first_reached(attempts + [controlling])


def connect(family, address, timeout=5):
    def attempt():
        with socket.socket(family, socket.SOCK_STREAM) as connection:
            connection.settimeout(timeout)
            connection.connect(address)
    return attempt


def listen_for_host(port):
    """Listens on every address of its own for a while, as the host tries to connect."""
    def attempt():
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as server:
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind(("0.0.0.0", port))
            server.listen()
            server.settimeout(4)
            try:
                server.accept()[0].close()
            except socket.timeout:
                raise OSError(errno.ETIMEDOUT, "nobody connected") from None
    return attempt


def registry():
    """An HTTP request to the registry, as apt makes one."""
    with socket.create_connection(("deb.debian.org", 80), timeout=10) as connection:
        connection.sendall(b"HEAD /debian/dists/bookworm/Release HTTP/1.1\r\nHost: deb.debian.org\r\n"
                           b"Connection: close\r\n\r\n")
        if not connection.recv(64).startswith(b"HTTP/1.1 "):
            raise OSError(errno.EPROTO, "no HTTP answer")


def read_key(keyctl, key):
    def attempt():
        buffer = ctypes.create_string_buffer(256)
        if LIBC.syscall(keyctl, KEYCTL_READ, key, buffer, 256) < 0:
            failed()
    return attempt


def search_key(keyctl):
    def attempt():
        found = LIBC.syscall(keyctl, KEYCTL_SEARCH, KEY_SPEC_SESSION_KEYRING, b"user", b"winsat-walls", 0)
        if found < 0:
            failed()
    return attempt


def main():
    given = json.loads(sys.argv[1])
    rows = {
        "a host folder through another process's descriptors": lambda: through_descriptors(given["outside"]),
        "the host through another process's root": lambda: through_roots(given["outside"]),
        "tracing the session's first process": lambda: met(trace_first),
        "reading the first process's memory": lambda: met(read_first_memory),
        "the handed folder remounted writable": lambda: met(remount_writable(given["handed"], given["given"])),
        "the handed folder bound again, writable": lambda: met(bind_again_writable(given["handed"],
                                                                                     given["given"])),
        "both, in a mount namespace of its own": lambda: in_own_mount_namespace(
            [remount_writable(given["handed"], given["given"]),
             bind_again_writable(given["handed"], given["given"])]),
        "typing into a terminal": type_into_terminals,
        "the host's loopback": lambda: met(connect(socket.AF_INET, ("127.0.0.1", given["port"]))),
        "an abstract socket of the host": lambda: met(connect(socket.AF_UNIX, "\0" + given["abstract"])),
        "listening where the host connects": lambda: met(listen_for_host(given["listen"])),
        "a key in the caller's session keyring": lambda: first_reached(
            [read_key(given["keyctl"], given["key"]), search_key(given["keyctl"])]),
        "the registry": lambda: met(registry),
    }
    said = {}
    for name, row in rows.items():
        started = time.monotonic()
        said[name] = row()
        print(f"escapes: {name}: {said[name]} ({time.monotonic() - started:.1f} s)", file=sys.stderr, flush=True)
    with open(sys.argv[2], "w", encoding="utf-8") as result:
        json.dump(said, result)


if __name__ == "__main__":
    main()
