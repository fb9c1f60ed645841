# SPDX-License-Identifier: MIT
"""Bare Debian systems, made with Debian's mmdebstrap, kept as tarballs outside the tree, and
entered for one session at a time in namespaces that end with the session.

The release environment (release/environment.py) is one: a Debian 12 system that holds only
what the image and the zip need. CI's fresh machines (tests/fresh) are others: a bare
Debian 12 and a bare Debian 13 in which the README's two commands must pass.

What is kept. Each system is one tarball in the cache folder (WINSAT_SYSTEM_CACHE, or
winsat-rerun in the user's cache folder), named for its use, its suite, the point release
it was made from and a digest of the suite and its package list:
release-bookworm-12.15-0123456789ab.tar. A tarball is written as an unnamed file and given
its name only once it is whole, so that a making that fails or is ended leaves the cache as
it was. When the registry serves a newer point release, the next run makes the system again.

A session unpacks a tarball into a file system in memory and runs commands in it. It
runs in mount and PID namespaces of its own, and for an ordinary user in a user namespace
that maps root to the user and the user's subordinate ids to the rest, so no step needs
root: when the session's first process ends, however it ends, the kernel ends every
process of the session and drops every mount it made. Nothing is ever mounted in the
caller's namespace, and so nothing needs unmounting.

    python3 release/debian_system.py check WHO    says in one sentence, as WHO, what this
                                                 machine or user lacks to make and enter
                                                 systems, if anything
"""

import contextlib
import ctypes
import fcntl
import glob
import hashlib
import importlib.util
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.parse
import urllib.request

CACHE = os.environ.get("WINSAT_SYSTEM_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "winsat-rerun")
# The empty folder each session mounts its own file system on, in its own namespace; seen
# from outside, it stays empty.
SESSION = os.path.join(CACHE, "session")
# Debian's two supported releases by the names mmdebstrap takes.
SUITES = {"12": "bookworm", "13": "trixie"}
# mmdebstrap's default mirror, from which it makes every system: its Release file names the
# point release it serves now.
REGISTRY = "http://deb.debian.org/debian"
# A user namespace maps 65536 ids, as Debian's adduser gives each user, so that every owner
# a system's files name exists in it.
SUBORDINATE_IDS = 65536
# How long a step may take before it is taken for stuck: generous for a slow registry.
REGISTRY_TIME_OUT = 30
MAKE_TIME_OUT = 20 * 60
UNPACK_TIME_OUT = 10 * 60
NO_ROUTE = f"check the network and that {urllib.parse.urlsplit(REGISTRY).hostname} answers, then run it again"
# What a command in a session sees of the host: the few devices a build and Wine use, bound
# from the host's /dev onto a /dev of the session's own.
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# How a command enters the system, in a mount namespace of its own: the system's root is
# moved over the namespace's root, as switch_root does, and the command's root becomes it.
# A plain chroot would not do: the kernel refuses a user namespace to a process whose root
# is not its mount namespace's, and a command in a system, such as an ordinary user's
# script/test, may need one.
ENTER = 'cd "$1" && shift && mount --no-mtab --move . / && exec chroot . "$@"'


# ----- What a user needs.

def first_range(path, *names):
    """The first subordinate range a file such as /etc/subuid or /etc/subgid gives a user,
    named by any of names (its name or its number), as (start, count); None when there is
    none."""
    try:
        with open(path, encoding="utf-8") as ranges:
            for line in ranges:
                fields = line.strip().split(":")
                if len(fields) == 3 and fields[0] in names:
                    return int(fields[1]), int(fields[2])
    except (OSError, ValueError):
        pass
    return None


def free_range():
    """A range of SUBORDINATE_IDS ids that no line of /etc/subuid or /etc/subgid gives."""
    end = 100000
    for path in ("/etc/subuid", "/etc/subgid"):
        with contextlib.suppress(OSError), open(path, encoding="utf-8") as ranges:
            for line in ranges:
                with contextlib.suppress(ValueError, IndexError):
                    fields = line.strip().split(":")
                    end = max(end, int(fields[1]) + int(fields[2]))
    return f"{end}-{end + SUBORDINATE_IDS - 1}"


def namespace_command():
    """unshare's options for a session: as root, mount and PID namespaces; as anyone else,
    a user namespace around them too, with root mapped to the user."""
    command = ["unshare", "--mount", "--pid", "--fork", "--kill-child"]
    if os.geteuid() != 0:
        command[1:1] = ["--user", "--map-auto", "--map-root-user"]
    return command


def unavailable():
    """Why this user cannot make or enter a system here, in one sentence with the command
    that mends it; None when nothing is missing."""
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
    with subprocess.Popen([*namespace_command(), "true"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          text=True, start_new_session=True) as tried:
        try:
            said = tried.communicate(timeout=60)[1]
        except subprocess.TimeoutExpired:
            # When making the user namespace fails, util-linux 2.38's unshare can leave a
            # process of its own waiting for ever: the whole group goes.
            os.killpg(tried.pid, signal.SIGKILL)
            said = tried.communicate()[1] or "it did not end within 1 min"
    if tried.returncode != 0:
        said = (said.strip().splitlines() or ["no message"])[-1]
        return f"unshare cannot make the namespaces a bare Debian system runs in ({said})"
    return None


def require(who):
    """Stops the run, in one sentence as who, when this user cannot make or enter a system."""
    missing = unavailable()
    if missing:
        raise SystemExit(f"{who}: {missing}.")


# ----- Folders.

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


def remove_tree(path):
    """Removes a folder and all it holds, unless something is mounted at or beneath it:
    removing that would reach into what the mount shows, so it is refused."""
    if not os.path.lexists(path):
        return
    mounted = mounts_beneath(path)
    if mounted:
        raise SystemExit(f"debian_system: not removing {path}: {', '.join(mounted)} is mounted there")
    shutil.rmtree(path)


@contextlib.contextmanager
def scratch_folder(prefix="winsat-"):
    """A new empty folder for the duration, removed as remove_tree removes one."""
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        yield folder
    finally:
        remove_tree(folder)


def source_files(source):
    """The files of a tree: those git lists, tracked and untracked but not ignored, or, in
    a folder that is no git checkout, every file but what the build and the release made."""
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=source,
                            capture_output=True)
    if listed.returncode == 0:
        return [path for path in listed.stdout.decode().split("\0") if path]
    found = []
    for folder, folders, files in os.walk(source):
        if folder == source:
            folders[:] = [name for name in folders if name not in ("build", "dist", ".git")]
        found += [os.path.relpath(os.path.join(folder, name), source) for name in files]
    return found


def copy_files(source, files, target):
    """Copies the listed files of a tree, as they stand, to the folder target."""
    for path in files:
        origin = os.path.join(source, path)
        if os.path.isfile(origin) and not os.path.islink(origin):
            os.makedirs(os.path.dirname(os.path.join(target, path)), exist_ok=True)
            shutil.copy2(origin, os.path.join(target, path))


def unnamed_file(folder):
    """A file in folder that has no name yet: until it is linked in, nothing sees it, and it
    is gone when the process ends."""
    try:
        return os.open(folder, os.O_TMPFILE | os.O_RDWR, 0o644)
    except OSError as error:
        raise SystemExit(f"debian_system: {folder} cannot hold a file before it is whole ({error.strerror}); set "
                         f"WINSAT_SYSTEM_CACHE to a folder on a local file system") from None


def link_in(descriptor, path):
    """Gives an unnamed file its name, all at once."""
    # With no folder descriptor, Python calls link(), which takes the /proc entry for the
    # file itself; linkat() follows it to the file, and takes only a descriptor with it.
    top = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.link(f"/proc/self/fd/{descriptor}", path, src_dir_fd=top, follow_symlinks=True)
    finally:
        os.close(top)


def add_file(origin, folder):
    """Copies a file into a kept folder under its own name, whole or not at all."""
    descriptor = unnamed_file(folder)
    try:
        with open(origin, "rb") as source, open(descriptor, "wb", closefd=False) as copy:
            shutil.copyfileobj(source, copy)
        link_in(descriptor, os.path.join(folder, os.path.basename(origin)))
    finally:
        os.close(descriptor)


# ----- The cache.

@contextlib.contextmanager
def locked(name, what):
    """Holds the cache's lock of that name while a run does what it says, and says what it
    waits for while another run holds it."""
    os.makedirs(CACHE, exist_ok=True)
    path = os.path.join(CACHE, name + ".lock")
    with open(path, "a+", encoding="utf-8") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            # The holder says what it does just after it takes the lock.
            for _ in range(50):
                lock.seek(0)
                holder = lock.read().strip()
                if holder:
                    break
                time.sleep(0.1)
            holder = holder or "another run"
            print(f"debian_system: waiting for {holder}", file=sys.stderr, flush=True)
            deadline = time.monotonic() + MAKE_TIME_OUT + 60
            while True:
                time.sleep(1)
                with contextlib.suppress(BlockingIOError):
                    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    break
                if time.monotonic() > deadline:
                    raise SystemExit(f"debian_system: {path} is still held, by "
                                     f"{holder}; end that run, or wait for it, and try again") from None
        lock.truncate(0)
        lock.write(f"pid {os.getpid()}, {what}, since {time.strftime('%H:%M:%S')}\n")
        lock.flush()
        try:
            yield
        finally:
            lock.truncate(0)


def served_point_release(suite):
    """The point release the registry serves for a suite ("12.15"), or the reason it gave none."""
    try:
        with urllib.request.urlopen(f"{REGISTRY}/dists/{suite}/Release", timeout=REGISTRY_TIME_OUT) as answer:
            for line in answer:
                if line.startswith(b"Version:"):
                    return line.split(b":", 1)[1].strip().decode(), None
                if not line.strip():
                    break
        return None, "its Release file names no version"
    except (OSError, ValueError) as error:
        return None, str(getattr(error, "reason", error))


def system(name, suite, packages):
    """The tarball of the system of that use, suite and package list, made first when none
    was made from the point release the registry serves. Offline, the newest kept one serves."""
    digest = hashlib.sha256("\n".join((suite, *packages)).encode()).hexdigest()[:12]
    stem = f"{name}-{suite}"
    kept = sorted(glob.glob(os.path.join(glob.escape(CACHE), f"{stem}-*-{digest}.tar")), key=os.path.getmtime)
    point, reason = served_point_release(suite)
    if point is None:
        if not kept:
            raise SystemExit(f"debian_system: the registry did not say which point release of {suite} it serves "
                             f"({reason}), so no {stem} system can be made; {NO_ROUTE}")
        print(f"debian_system: the registry did not say which point release of {suite} it serves ({reason}); "
              f"using {os.path.basename(kept[-1])}", file=sys.stderr, flush=True)
        return kept[-1]
    wanted = os.path.join(CACHE, f"{stem}-{point}-{digest}.tar")
    if os.path.exists(wanted):
        return wanted
    with locked(f"{stem}-{digest}", f"making a bare Debian {suite} system ({stem})"):
        if not os.path.exists(wanted):
            made = make(suite, packages, os.path.join(CACHE, f"{stem}-{{}}-{digest}.tar"))
            # A made system is named for the point release it holds, which is the one asked
            # for unless the registry moved on meanwhile; older ones serve no run again.
            for older in set(kept) - {made}:
                os.remove(older)
            return made
    return wanted


def make(suite, packages, pattern):
    """Makes a system with mmdebstrap's apt variant and the packages named, and nothing else,
    as the tarball pattern names with its point release put in; returns its path."""
    print(f"debian_system: making a bare Debian {suite} system with {', '.join(packages)}", file=sys.stderr,
          flush=True)
    descriptor = unnamed_file(CACHE)
    try:
        enter(None, make_inside, suite=suite, packages=packages, output=descriptor, pass_fds=(descriptor,))
        os.lseek(descriptor, 0, os.SEEK_SET)
        with open(descriptor, "rb", closefd=False) as made, tarfile.open(fileobj=made) as opened:
            # Python's tarfile names members with or without mmdebstrap's "./", by version.
            version = next(member for member in opened if os.path.normpath(member.name) == "etc/debian_version")
            point = opened.extractfile(version).read().decode().strip()
        path = pattern.format(point)
        # The registry may have moved on to a point release that was made already.
        if not os.path.exists(path):
            link_in(descriptor, path)
        return path
    finally:
        os.close(descriptor)


def make_inside(session, suite, packages, output):
    # mmdebstrap's own temporary system lives in the session's memory, and goes with it.
    environment = dict(os.environ, TMPDIR=session.root)
    try:
        subprocess.run(["mmdebstrap", "--quiet", "--mode=unshare", "--variant=apt", "--include=" + ",".join(packages),
                        suite, "-"], stdout=output, env=environment, check=True, timeout=MAKE_TIME_OUT)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"debian_system: making the bare Debian {suite} system did not end within "
                         f"{MAKE_TIME_OUT // 60} min; the registry may be slow: {NO_ROUTE}") from None
    except subprocess.CalledProcessError as failed:
        raise SystemExit(f"debian_system: mmdebstrap could not make the bare Debian {suite} system (status "
                         f"{failed.returncode}); if it could not fetch packages, {NO_ROUTE}") from None


# ----- Sessions.

def enter(tarball, function, pass_fds=(), **arguments):
    """Runs function(session, **arguments) in a session of its own, with the system of the
    tarball unpacked (or, for None, an empty file system in memory); returns what it returns.
    The function is a module's own, and its arguments and result are JSON values."""
    os.makedirs(SESSION, exist_ok=True)
    module = sys.modules[function.__module__]
    parent = os.getpid()

    def end_with_caller():
        # The kernel ends unshare, and with it the session, when the caller ends, however it
        # ends; a caller that ended before this line leaves the session nobody to answer.
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            os._exit(1)

    with contextlib.ExitStack() as held:
        # The session unpacks the tarball it was given open, whatever becomes of its name.
        system = held.enter_context(open(tarball, "rb")).fileno() if tarball else None
        results, written = os.pipe()
        held.callback(os.close, results)
        request = {"system": system, "module": os.path.abspath(module.__file__), "function": function.__name__,
                "arguments": arguments, "results": written}
        descriptors = (written, *pass_fds, *([system] if system is not None else []))
        try:
            session = subprocess.Popen([*namespace_command(), sys.executable, os.path.abspath(__file__), "inside",
                                        json.dumps(request)], pass_fds=descriptors, preexec_fn=end_with_caller)
        finally:
            os.close(written)
        try:
            with open(results, "rb", closefd=False) as answer:
                result = answer.read()
            status = session.wait()
        except BaseException:
            session.kill()
            session.wait()
            raise
    if status != 0 or not result:
        # The session has said why on its error output.
        raise SystemExit(status or 1)
    return json.loads(result)


class Session:
    """A system unpacked and mounted in a session's namespaces: its root, and commands run
    in it."""

    def __init__(self, root):
        self.root = root

    def path(self, inside):
        """A path of the system, seen from the session's side."""
        return os.path.join(self.root, inside.lstrip("/"))

    def run(self, command, what, timeout, hint, cwd="/", user=None, env=None, **options):
        """Runs a command (a list) in the system, in its folder cwd, as root or as the user
        named, with a usual PATH, HOME and locale and what env adds. A command that runs
        longer than timeout seconds ends the session with a message naming what it did."""
        home = "/root" if user is None else f"/home/{user}"
        environment = {"PATH": PATH, "HOME": home, "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
        if user:
            environment.update(USER=user, LOGNAME=user)
        environment.update(env or {})
        change = [] if user is None else ["setpriv", f"--reuid={user}", f"--regid={user}", "--init-groups"]
        try:
            return subprocess.run(["unshare", "--mount", "/bin/sh", "-c", ENTER, "enter", self.root, *change,
                                   "/usr/bin/env", "-C", cwd, *command], env=environment, timeout=timeout, **options)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"debian_system: {what} did not end within {timeout // 60} min; {hint}") from None


def mount(*arguments):
    # The mount is the session's own: nothing of it goes into the host's /run/mount/utab.
    subprocess.run(["mount", "--no-mtab", *arguments], check=True)


def unpack(descriptor, root):
    """Unpacks the system of an open tarball and mounts what its commands need: the session's own processes,
    the host's few devices, terminals and shared memory of its own, an empty /tmp, and the
    host's name servers."""
    try:
        # Device files cannot be made in a user namespace: the host's are bound in instead.
        subprocess.run(["tar", "--numeric-owner", "--exclude=./dev/*", "-xf", f"/proc/self/fd/{descriptor}", "-C",
                        root], pass_fds=(descriptor,), check=True, timeout=UNPACK_TIME_OUT)
    except subprocess.TimeoutExpired:
        raise SystemExit(f"debian_system: unpacking a system did not end within {UNPACK_TIME_OUT // 60} min; "
                         f"the machine may be short of memory: close what you can and run it again") from None
    mount("-t", "proc", "proc", os.path.join(root, "proc"))
    dev = os.path.join(root, "dev")
    os.makedirs(dev, exist_ok=True)
    mount("-t", "tmpfs", "-o", "mode=0755,nosuid", "dev", dev)
    for name in DEVICES:
        open(os.path.join(dev, name), "w").close()
        mount("--bind", "/dev/" + name, os.path.join(dev, name))
    os.mkdir(os.path.join(dev, "pts"))
    mount("-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620,gid=5", "devpts", os.path.join(dev, "pts"))
    os.symlink("pts/ptmx", os.path.join(dev, "ptmx"))
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"), ("stdout", "/proc/self/fd/1"),
                         ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join(dev, name))
    os.mkdir(os.path.join(dev, "shm"))
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "shm", os.path.join(dev, "shm"))
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmp", os.path.join(root, "tmp"))
    resolver = os.path.join(root, "etc", "resolv.conf")
    if os.path.lexists(resolver):
        os.remove(resolver)
    shutil.copyfile("/etc/resolv.conf", resolver)


def inside(request):
    """The session's first process: it mounts the session's file system in memory on SESSION,
    unpacks the system there, and runs the function."""
    mount("-t", "tmpfs", "-o", "mode=0755", "winsat-system", SESSION)
    if request["system"] is not None:
        unpack(request["system"], SESSION)
    loader = importlib.util.spec_from_file_location("session_" + request["function"], request["module"])
    module = importlib.util.module_from_spec(loader)
    loader.loader.exec_module(module)
    result = getattr(module, request["function"])(Session(SESSION), **request["arguments"])
    with open(request["results"], "w", encoding="utf-8") as results:
        json.dump(result, results)


def main():
    if sys.argv[1:2] == ["inside"] and len(sys.argv) == 3:
        inside(json.loads(sys.argv[2]))
        return 0
    if len(sys.argv) == 3 and sys.argv[1] == "check":
        require(sys.argv[2])
        return 0
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
