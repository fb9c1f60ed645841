# SPDX-License-Identifier: MIT
"""A session's network. Every session has a network namespace of its own, whose loopback is
its own and leads nowhere else. A session that fetches packages reaches the registry alone:
each of the registry's hosts has an address on the session's loopback, named in its
/etc/hosts, and a relay on the host side forwards each connection made to that address to
the host's port 80, and to nothing else. The host's loopback, its abstract sockets and its
interfaces stay out of reach, and so does every other host."""

import fcntl
import json
import selectors
import socket
import struct
import sys
import threading
import urllib.parse

# mmdebstrap's default mirror, from which it makes every system: its Release file names the
# point release it serves now.
REGISTRY = "http://deb.debian.org/debian"
# The security mirror mmdebstrap adds to a stable suite's sources.
SECURITY = "http://security.debian.org/debian-security"
PORT = 80
# Each host of the registry at an address of the session's own loopback.
HOSTS = {urllib.parse.urlsplit(url).hostname: f"127.0.2.{number}" for number, url in enumerate((REGISTRY, SECURITY), 1)}
LOOPBACK_NAMES = "127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n"
# How long a connection to the registry may take to be made.
CONNECT_TIME_OUT = 30
NO_ROUTE = f"check the network and that {urllib.parse.urlsplit(REGISTRY).hostname} answers, then run it again"
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 1


def loopback_up():
    """Brings up the loopback of this process's network namespace, which starts down."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as control:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(control, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(control, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def listeners():
    """A listening socket at each registry host's address in this process's network
    namespace, where it stays, whoever accepts on it: [(socket, host)]."""
    made = []
    for host, address in HOSTS.items():
        listening = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listening.bind((address, PORT))
        listening.listen(64)
        made.append((listening, host))
    return made


def hosts_file(network):
    """The /etc/hosts of a session: its loopback, and the registry's hosts if it has them."""
    return LOOPBACK_NAMES + ("".join(f"{address}\t{host}\n" for host, address in HOSTS.items()) if network else "")


def copy(source, target):
    """Copies what one end of a connection sends to the other until it ends, then ends it."""
    try:
        while True:
            data = source.recv(1 << 16)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    for end, how in ((target, socket.SHUT_WR), (source, socket.SHUT_RD)):
        try:
            end.shutdown(how)
        except OSError:
            pass


def forward(client, host):
    """Forwards one connection a session made to the registry host it was made for."""
    with client:
        try:
            upstream = socket.create_connection((host, PORT), timeout=CONNECT_TIME_OUT)
        except OSError:
            return
        with upstream:
            upstream.settimeout(None)
            back = threading.Thread(target=copy, args=(upstream, client), daemon=True)
            back.start()
            copy(client, upstream)
            back.join()


def relay(pairs):
    """The relay, on the host side: accepts on each listener handed to it (descriptor,
    host) and forwards what comes, until its standard input ends with its caller."""
    selector = selectors.DefaultSelector()
    for descriptor, host in pairs:
        selector.register(socket.socket(fileno=descriptor), selectors.EVENT_READ, host)
    selector.register(sys.stdin, selectors.EVENT_READ, None)
    while True:
        for key, _ in selector.select():
            if key.data is None:
                if not sys.stdin.buffer.raw.read(1):
                    return 0
                continue
            client, _ = key.fileobj.accept()
            threading.Thread(target=forward, args=(client, key.data), daemon=True).start()


def relay_main(argument):
    return relay([(descriptor, host) for descriptor, host in json.loads(argument)])
