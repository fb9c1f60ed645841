# SPDX-License-Identifier: MIT
"""Bare Debian systems as real runs use them (release/debian_system/), each case with an
empty cache folder of its own:

- a real script/release, ended by SIGINT (as Ctrl+C sends it, to its whole process group)
  while apt-get update runs inside mmdebstrap, by SIGTERM or by SIGKILL while it makes its
  release environment, leaves no process and no mount in this machine's mount table (nor
  makes one while it runs); stopped by SIGINT or SIGTERM it says so, with no traceback,
  and ends with 130 or by SIGTERM; a run beside it leaves its live session alone, and the
  next run removes what it left on disk, so that the cache holds nothing but its locks;
- a making whose mmdebstrap fails says so in one sentence, with the cache under /tmp;
- a hostile command in a session, run as root there, reaches nothing of the host by any
  row of tests/systems/escapes.py: no host folder through a descriptor or a root, no
  tracing, no handed folder made writable, nothing typed into the caller's terminal, no
  loopback, abstract socket or interface of the host, no key of the caller's; a session
  without network reaches no registry, one with it reaches the registry alone; the session
  folder is 0700, its namespaces are its own, and root's ids in it are a range no user of
  this machine holds, as its files and name services say;
- what a session hands back is taken only as the regular files it names: a link, a named
  pipe or a folder where a file was expected stops the run with one sentence naming it;
- what killed runs left is removed by the next run however it is: a tree 3,000 folders
  deep, a session folder that is a link (removed as the link alone); one another user's
  run left is named in one sentence, with the command that removes it, and left;
- two runs at once, from copies of the tree in folders of other depths, share one cache:
  one makes the release environment while the other says it waits for it, both pass, and
  each copy's image and zip are byte for byte this tree's;
- a command in a system may make a user namespace of its own, as an ordinary user's
  script/test in a fresh system does;
- a folder with something mounted beneath it is not removed;
- what a user lacks to make and enter the systems is said in one sentence, with the
  command that mends it.

    python3 tests/systems/check_systems.py
"""

import ctypes
import fcntl
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import traceback
import tty
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "release"))
import debian_system  # noqa: E402
import environment  # noqa: E402
import package  # noqa: E402

ZIP = os.path.relpath(package.archive_path(package.version_and_date()[0]), ROOT)
MADE = (environment.IMAGE, environment.RELEASE_IMAGE, ZIP)
ESCAPES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "escapes.py")
# add_key(2) on x86_64, which only this suite calls: the kernel's number for it.
SYS_ADD_KEY = 248
KEY_SPEC_SESSION_KEYRING = -3
# The end of systemd's range of ids for the users of containers (systemd's "UIDs and GIDs"
# document: 524288 to 1879048191), above which root's sessions map their ids.
CONTAINER_IDS_END = 1879048191 + 1


# A making whose system says its point release is a path: the tarball it writes holds only
# that /etc/debian_version.
HOSTILE_MAKING = """
import io
import tarfile


def make_inside(session, suite, packages, output):
    said = b"../../escaped"
    with open(output, "wb", closefd=False) as written, tarfile.open(fileobj=written, mode="w") as made:
        member = tarfile.TarInfo("./etc/debian_version")
        member.size = len(said)
        made.addfile(member, io.BytesIO(said))
"""


def mount_points():
    """This process's mount points, read apart from the module under test, and what
    libmount keeps of them in the host's /run/mount/utab."""
    with open("/proc/self/mountinfo", encoding="utf-8") as table:
        points = sorted(line.split()[4] for line in table)
    try:
        with open("/run/mount/utab", encoding="utf-8") as kept:
            return points, kept.read()
    except FileNotFoundError:
        return points, None


def descendants(pid):
    """The processes below pid, as (pid, state, command line)."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8") as stat:
                state, parent = stat.read().rsplit(")", 1)[1].split()[:2]
            with open(f"/proc/{entry}/cmdline", "rb") as line:
                command = line.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        children.setdefault(int(parent), []).append((int(entry), state, command))
    found, waiting = [], [pid]
    while waiting:
        for child in children.get(waiting.pop(), []):
            found.append(child)
            waiting.append(child[0])
    return found


def left_running(deadline):
    """What still runs below this process once the deadline passes or nothing does; the
    zombies handed to it are reaped."""
    while True:
        alive = []
        for pid, state, command in descendants(os.getpid()):
            if state == "Z":
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
            else:
                alive.append(f"{pid} {command}")
        if not alive or time.monotonic() > deadline:
            return alive
        time.sleep(0.5)


def cache_folder(scratch, name):
    path = os.path.join(scratch, name)
    os.makedirs(path)
    return path


def release_in(tree, cache, **options):
    return subprocess.Popen([os.path.join(tree, "script", "release")], cwd=tree,
                            env=dict(os.environ, WINSAT_SYSTEM_CACHE=cache), stderr=subprocess.PIPE, text=True,
                            **options)


def module_command(cache, *code):
    """Runs Python lines with the module imported, on a cache of their own."""
    program = "\n".join(["import sys", f"sys.path.insert(0, {os.path.join(ROOT, 'release')!r})",
                         "import debian_system", *code])
    return subprocess.run([sys.executable, "-c", program], env=dict(os.environ, WINSAT_SYSTEM_CACHE=cache),
                          capture_output=True, text=True, timeout=300)


def probe(cache):
    """A run of the pre-check's session on a cache, as the next run of anything is."""
    return subprocess.run([sys.executable, os.path.join(ROOT, "release", "debian_system"), "probe"],
                          env=dict(os.environ, WINSAT_SYSTEM_CACHE=cache), capture_output=True, text=True, timeout=120)


def world_readable(*folders):
    """Lets the session's root, which is no user of this machine, pass the folders."""
    for folder in folders:
        os.chmod(folder, 0o755)


def escapes_inside(session, script, given):
    """The hostile command, as root in the system, with the caller's terminal as its output:
    what each row met, and the namespaces and ids the session has."""
    with open(session.path("/tmp/escapes.py"), "w", encoding="utf-8") as program:
        program.write(script)
    done = session.run(["python3", "/tmp/escapes.py", json.dumps(given), "/tmp/escapes.json"], what="the escapes",
                       timeout=300, hint="look at what it printed above")
    if done.returncode != 0:
        raise SystemExit(f"the escapes ended with status {done.returncode}")
    with open(session.path("/tmp/escapes.json"), encoding="utf-8") as rows:
        met = json.load(rows)
    socket.sethostname("walled")
    with open("/proc/self/uid_map", encoding="ascii") as mapping:
        ids = [[int(field) for field in line.split()] for line in mapping]
    return {"rows": met, "namespaces": {name: os.readlink(f"/proc/self/ns/{name}")
                                        for name in ("user", "uts", "ipc", "mnt", "net", "pid")}, "uid map": ids}


def in_a_terminal(run):
    """Runs run() in a child whose controlling terminal and standard streams are a new
    pseudo-terminal, with a session keyring of its own that holds a key: returns what run
    returned (given the key's id), and how many bytes were typed into that terminal."""
    master, slave = os.openpty()
    # Raw, so that any byte typed in is counted at once.
    tty.setraw(slave)
    reader, writer = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            os.close(master)
            os.close(reader)
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            for descriptor in (0, 1, 2):
                os.dup2(slave, descriptor)
            libc = ctypes.CDLL(None, use_errno=True)
            libc.syscall(debian_system.kernel.SYS_KEYCTL, debian_system.kernel.KEYCTL_JOIN_SESSION_KEYRING, None)
            key = libc.syscall(SYS_ADD_KEY, b"user", b"winsat-walls", b"secret", 6, KEY_SPEC_SESSION_KEYRING)
            os.write(writer, json.dumps(run(key)).encode())
        except BaseException:
            traceback.print_exc()
            os._exit(1)
        os._exit(0)
    os.close(writer)
    shown = []
    drain = threading.Thread(target=lambda: shown.extend(iter(lambda: read_or_end(master), b"")), daemon=True)
    drain.start()
    with open(reader, "rb") as said:
        result = said.read()
    _, status = os.waitpid(child, 0)
    typed = int.from_bytes(fcntl.ioctl(slave, termios.FIONREAD, bytes(4)), "little")
    os.close(slave)
    drain.join(timeout=5)
    os.close(master)
    if status != 0:
        raise AssertionError(f"the run in a terminal failed: {b''.join(shown).decode(errors='replace')}")
    return json.loads(result), typed


def read_or_end(descriptor):
    try:
        return os.read(descriptor, 4096)
    except OSError:
        return b""


def named_ids():
    """The id after every id this machine's files and name services name, read apart from
    the module under test: getent's users and groups, and the subordinate ranges."""
    ends = []
    for database in ("passwd", "group"):
        listed = subprocess.run(["getent", database], capture_output=True, text=True, check=True).stdout
        ends += [int(field) + 1 for line in listed.splitlines() for field in line.split(":")[2:4]
                 if field.isdigit()]
    for path in ("/etc/subuid", "/etc/subgid"):
        if os.path.exists(path):
            with open(path, encoding="utf-8") as ranges:
                ends += [int(start) + int(count) for _, start, count in
                         (line.strip().split(":") for line in ranges if line.count(":") == 2)]
    return max(ends)


def hand_back_inside(session, inside, how, outside):
    """Makes, in the session's copy of a tree at inside, the image and a dist folder whose
    zip is what how says: a link to a host file, a named pipe, a folder, or a dist that is
    itself a link to a host folder."""
    built = session.path(inside)
    os.makedirs(os.path.join(built, "build", "image"))
    with open(os.path.join(built, environment.IMAGE), "wb") as image:
        image.write(b"MZ")
    dist = os.path.join(built, "dist")
    if how == "a dist that is a link":
        os.symlink(os.path.dirname(outside), dist)
        return True
    os.mkdir(dist)
    zipped = os.path.join(dist, "winsat-rerun.zip")
    {"a link": lambda: os.symlink(outside, zipped), "a named pipe": lambda: os.mkfifo(zipped),
     "a folder": lambda: os.mkdir(zipped)}[how]()
    return True


def refuse_inside(session):
    """In a session's namespace: a folder with a file system mounted beneath it, and one
    without; what removing each did."""
    said = {}
    for name, mounted in (("with-mount", True), ("plain", False)):
        beneath = session.path(f"/{name}/beneath")
        os.makedirs(beneath)
        if mounted:
            debian_system.mount("beneath", beneath, "tmpfs")
        with open(os.path.join(beneath, "kept"), "w", encoding="ascii") as kept:
            kept.write("kept")
        try:
            debian_system.remove_tree(session.path("/" + name))
            said[name] = None
        except SystemExit as refused:
            said[name] = str(refused)
        said[name + " left"] = os.path.exists(os.path.join(beneath, "kept"))
    return said


def user_namespace_inside(session):
    """Whether a command in the system may make a user namespace, as an ordinary user's
    script/test in a fresh system does: the kernel refuses one to a chrooted process."""
    return session.run(["unshare", "--user", "true"], what="unshare --user in the system", timeout=60,
                       hint="look at the message above").returncode


def deep_tree(top, depth):
    """Makes a chain of depth folders below top, deeper than any path the kernel takes."""
    folder = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=folder)
        inner = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=folder)
        os.close(folder)
        folder = inner
    os.close(folder)


class Systems(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Orphaned processes of the runs come to this one, so that none escapes the count.
        ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
        cls.scratch = tempfile.mkdtemp(prefix="winsat-systems-")
        cls.before = mount_points()
        cls.system = debian_system.system("release", environment.SUITE, environment.PACKAGES)

    def readable_copy(self):
        """A copy of the module where any user can read it."""
        place = tempfile.mkdtemp(dir=self.scratch)
        world_readable(self.scratch, place)
        shutil.copytree(os.path.join(ROOT, "release", "debian_system"), os.path.join(place, "debian_system"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        return place

    @classmethod
    def tearDownClass(cls):
        debian_system.remove_tree(cls.scratch)

    def test_a_release_ended_while_it_makes_its_system_leaves_nothing(self):
        ways = (("SIGINT to its process group while apt-get update runs inside mmdebstrap", signal.SIGINT, True,
                 ("apt-get", "update")),
                ("SIGTERM", signal.SIGTERM, False, ("apt",)), ("SIGKILL", signal.SIGKILL, False, ("dpkg",)))
        for way, number, to_group, busy in ways:
            with self.subTest(ended_by=way):
                cache = cache_folder(self.scratch, "ended-" + number.name)
                run = release_in(ROOT, cache, start_new_session=True)
                # Once apt or dpkg runs in it, the system being made has its mounts.
                deadline = time.monotonic() + 300
                while not any(os.path.basename(command.split(" ")[0]).startswith(busy[0])
                              and all(word in command.split(" ") for word in busy[1:])
                              for _, _, command in descendants(run.pid)):
                    self.assertIsNone(run.poll(), "the run ended by itself")
                    self.assertLess(time.monotonic(), deadline, f"no {' '.join(busy)} within 5 min")
                    time.sleep(0.05)
                self.assertEqual(mount_points(), self.before, "mounted in this machine's namespace while it ran")
                sessions = os.path.join(cache, "sessions")
                live = set(os.listdir(sessions))
                beside = probe(cache)
                self.assertEqual(beside.returncode, 0, beside.stderr)
                self.assertLessEqual(live, set(os.listdir(sessions)), "a run beside it removed its live session")
                self.assertIsNone(run.poll(), "the run ended while a run beside it went")
                if to_group:
                    os.killpg(run.pid, number)
                else:
                    run.send_signal(number)
                # Only the process is waited for: its error output stays open while anything
                # of the run is left.
                run.wait(timeout=120)
                self.assertEqual(left_running(time.monotonic() + 5), [])
                # With nothing of the run left, its error output has ended.
                said = run.stderr.read()
                run.stderr.close()
                self.assertNotIn("Traceback", said)
                if number != signal.SIGKILL:
                    status = 130 if number == signal.SIGINT else -number
                    self.assertEqual((run.returncode, said.splitlines()[-1:]), (status, ["release: stopped"]), said)
                self.assertEqual(mount_points(), self.before)
                after = probe(cache)
                self.assertEqual(after.returncode, 0, after.stderr)
                self.assertEqual(os.listdir(sessions), [], "the next run left what an ended run left")
                left = {name for name in os.listdir(cache) if not name.endswith(".lock")}
                self.assertEqual(left, {"sessions"}, "the cache holds more than it did")

    def test_a_making_that_fails_says_why_in_one_sentence(self):
        # Under /tmp, which the making session's own /tmp hides.
        cache = cache_folder(self.scratch, "failed-making")
        pattern = os.path.join(cache, "x-{}.tar")
        hostile = os.path.join(self.scratch, "hostile_making.py")
        with open(hostile, "w", encoding="utf-8") as module:
            module.write(HOSTILE_MAKING)
        cases = (
            ("mmdebstrap fails", [], "debian_system.making.make('winsat-no-such-suite', ('python3',), "
                                     f"{pattern!r})",
             r"^debian_system: mmdebstrap could not make the bare Debian winsat-no-such-suite system \(status "
             r"\d+\); if it could not fetch packages, check the network and that deb\.debian\.org answers, then "
             r"run it again$"),
            ("the system names a path as its point release",
             [f"sys.path.insert(0, {self.scratch!r})", "import hostile_making",
              "debian_system.making.make_inside = hostile_making.make_inside"],
             f"debian_system.making.make('bookworm', ('python3',), {pattern!r})",
             r"^debian_system: the bare Debian bookworm system mmdebstrap made names its point release "
             r"'\.\./\.\./escaped', which is none$"))
        for name, setting, making, said in cases:
            with self.subTest(name):
                made = module_command(cache, *setting, making)
                self.assertEqual(made.returncode, 1, made.stderr)
                self.assertNotIn("Traceback", made.stderr)
                self.assertRegex(made.stderr.splitlines()[-1], said)
                self.assertEqual([name for name in os.listdir(cache) if name != "sessions"], [])

    def test_a_session_reaches_nothing_of_the_host_but_what_it_was_handed(self):
        for network in (False, True):
            with self.subTest(network=network):
                self.escape_rows(network)

    def escape_rows(self, network):
        folder = os.path.join(self.scratch, f"walls-{network}")
        handed = os.path.join(folder, "handed")
        os.makedirs(handed)
        world_readable(self.scratch, folder, handed)
        # Files any user could write, were they reached.
        outside, given = os.path.join(folder, "outside"), os.path.join(handed, "given")
        for path in (outside, given):
            with open(path, "w", encoding="ascii") as kept:
                kept.write("kept\n")
            os.chmod(path, 0o666)
        with socket.socket() as loopback, socket.socket(socket.AF_UNIX) as abstract:
            loopback.bind(("127.0.0.1", 0))
            loopback.listen()
            name = "winsat-walls-" + os.urandom(4).hex()
            abstract.bind("\0" + name)
            abstract.listen()
            with socket.socket() as free:
                free.bind(("127.0.0.1", 0))
                listen = free.getsockname()[1]
            arguments = {"outside": outside, "handed": debian_system.handed(handed),
                         "given": debian_system.handed(given), "port": loopback.getsockname()[1], "abstract": name,
                         "listen": listen, "keyctl": debian_system.kernel.SYS_KEYCTL}
            with open(ESCAPES, encoding="utf-8") as script:
                program = script.read()
            hostname = socket.gethostname()
            folder_modes = []

            def collect(root, _):
                folder_modes.append((os.stat(os.path.dirname(root)).st_mode & 0o7777, os.stat(root).st_mode & 0o7777))

            reached = []
            done = threading.Event()

            def knock():
                while not done.is_set():
                    try:
                        socket.create_connection(("127.0.0.1", listen), timeout=0.5).close()
                        reached.append(listen)
                    except OSError:
                        pass
                    done.wait(0.2)

            knocking = threading.Thread(target=knock, daemon=True)
            knocking.start()
            try:
                said, typed = in_a_terminal(lambda key: (debian_system.enter(
                    self.system, escapes_inside, hand=[handed], network=network, collect=collect, script=program,
                    given=dict(arguments, key=key)), folder_modes))
            finally:
                done.set()
                knocking.join()
        said, modes = said
        rows = said["rows"]
        self.assertEqual(len(rows), 13, rows)
        for row, met in rows.items():
            wanted = "reached" if row == "the registry" and network else "refused"
            with self.subTest(row=row):
                self.assertTrue(met.startswith(wanted), f"{row}: {met}")
        self.assertEqual((typed, reached), (0, []), "typed into the caller's terminal, or reached by the host")
        for path in (outside, given):
            with open(path, encoding="ascii") as kept:
                self.assertEqual(kept.read(), "kept\n", f"{path} was written")
        self.assertEqual(socket.gethostname(), hostname, "the session named the host")
        for name, seen in said["namespaces"].items():
            self.assertNotEqual(seen, os.readlink(f"/proc/self/ns/{name}"), f"the {name} namespace is the host's")
        self.assertEqual(modes, [[0o700, 0o755]], "the session folder, then the system's root")
        inner, outer, count = said["uid map"][0]
        if os.geteuid() == 0:
            self.assertEqual(inner, 0)
            floor = CONTAINER_IDS_END if debian_system.ids.outermost() else 0
            self.assertGreaterEqual(outer, max(named_ids(), floor))
            self.assertGreaterEqual(count, 165536, "too few ids for the fresh Debian 12 machine's user")
        else:
            self.assertEqual((inner, outer, count), (0, os.geteuid(), 1))

    def test_what_a_session_hands_back_is_taken_only_as_the_regular_files_it_names(self):
        folder = os.path.join(self.scratch, "handed-back")
        secret_folder = os.path.join(folder, "secret")
        os.makedirs(secret_folder)
        outside = os.path.join(secret_folder, "winsat-rerun.zip")
        with open(outside, "w", encoding="ascii") as secret:
            secret.write("secret\n")
        os.chmod(outside, 0o600)
        inside = "/build" + os.path.join(folder, "tree")
        cases = (("a link", "dist/winsat-rerun.zip", "a symbolic link and not a regular file"),
                 ("a named pipe", "dist/winsat-rerun.zip", "a named pipe and not a regular file"),
                 ("a folder", "dist/winsat-rerun.zip", "a folder and not a regular file"),
                 ("a dist that is a link", "dist", "a symbolic link and not a folder"))
        for how, named, what in cases:
            with self.subTest(how):
                dist_to = os.path.join(folder, how.replace(" ", "-"))
                with self.assertRaises(SystemExit) as stopped:
                    debian_system.enter(self.system, hand_back_inside, inside=inside, how=how, outside=outside,
                                        collect=lambda root, _: environment.take(
                                            root, inside, os.path.join(dist_to, "image.exe"), dist_to))
                self.assertEqual(str(stopped.exception),
                                 f"debian_system: {inside.lstrip('/')}/{named}, which a session handed back, is "
                                 f"{what}, so it was not taken")
                self.assertEqual(sorted(os.listdir(dist_to)), ["image.exe"], "more than the image was taken")

    def test_what_killed_runs_left_is_removed_by_the_next_run_whatever_it_is(self):
        cache = cache_folder(self.scratch, "left")
        sessions = os.path.join(cache, "sessions")
        os.makedirs(sessions)
        kept = os.path.join(self.scratch, "kept-outside")
        os.makedirs(kept)
        with open(os.path.join(kept, "file"), "w", encoding="ascii") as file:
            file.write("kept\n")
        deep, linked = os.path.join(sessions, "session-1-00000000"), os.path.join(sessions, "session-2-00000000")
        os.mkdir(deep)
        deep_tree(deep, 3000)
        os.symlink(kept, linked)
        for folder in (deep, linked):
            open(folder + ".lock", "w").close()
        after = probe(cache)
        self.assertEqual((after.returncode, after.stderr), (0, ""))
        self.assertEqual(os.listdir(sessions), [], "what the killed runs left is still there")
        self.assertEqual(os.listdir(kept), ["file"], "the folder a left link named was touched")

    def test_what_another_users_run_left_is_named_with_the_command_that_removes_it(self):
        if os.geteuid() != 0:
            self.skipTest("only root can leave a lock another user owns")
        user = pwd.getpwnam("nobody")
        cache = cache_folder(self.scratch, "foreign")
        sessions = os.path.join(cache, "sessions")
        os.makedirs(sessions)
        left = os.path.join(sessions, "session-3-00000000")
        os.mkdir(left, 0o700)
        open(left + ".lock", "w").close()
        place = self.readable_copy()
        for path in (cache, sessions):
            os.chown(path, user.pw_uid, user.pw_gid)
        cleared = subprocess.run(
            ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--clear-groups", "/usr/bin/python3",
             "-c", f"import sys; sys.path.insert(0, {place!r}); import debian_system; "
             "debian_system.session_folders.clear_left_sessions()"],
            env=dict(os.environ, WINSAT_SYSTEM_CACHE=cache), capture_output=True, text=True, timeout=60)
        self.assertEqual((cleared.returncode, cleared.stderr),
                         (0, f"debian_system: leaving {left}, which a run of root's left in this cache and only root "
                             f"can remove; once no run of root's is going, as root: rm -rf --one-file-system -- "
                             f"{left} {left}.lock\n"))
        self.assertTrue(os.path.isdir(left))

    def test_two_runs_at_once_from_other_folders_share_one_making_and_give_the_same_bytes(self):
        cache = cache_folder(self.scratch, "side-by-side")
        files = debian_system.source_files(ROOT)
        trees = [os.path.join(self.scratch, "a"), os.path.join(self.scratch, "somewhere", "much", "deeper", "b")]
        for tree in trees:
            debian_system.copy_files(ROOT, files, tree)
            # The host's own image build, which must not depend on the folder either.
            subprocess.run(["cmake", "--preset", "image", "-S", tree], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["cmake", "--build", os.path.join(tree, "build", "image")], check=True,
                           stdout=subprocess.DEVNULL)
        runs = [release_in(tree, cache) for tree in trees]
        said = [run.communicate(timeout=debian_system.MAKE_TIME_OUT + 600)[1] for run in runs]
        for tree, run, errors in zip(trees, runs, said):
            self.assertEqual(run.returncode, 0, f"{tree}: {errors}")
        makers = ["debian_system: making a bare Debian bookworm system with " in errors for errors in said]
        waiters = ["debian_system: waiting for pid " in errors for errors in said]
        self.assertEqual((sorted(makers), [not making for making in makers]), ([False, True], waiters), said)
        self.assertEqual(len([name for name in os.listdir(cache) if name.endswith(".tar")]), 1)
        for tree in trees:
            for made in MADE:
                with self.subTest(copy=os.path.relpath(tree, self.scratch), file=made):
                    with open(os.path.join(ROOT, made), "rb") as ours, open(os.path.join(tree, made), "rb") as theirs:
                        self.assertTrue(ours.read() == theirs.read(), "the bytes differ")

    def test_a_command_in_a_system_may_make_a_user_namespace(self):
        self.assertEqual(debian_system.enter(self.system, user_namespace_inside), 0)

    def test_a_folder_with_a_mount_beneath_it_is_not_removed(self):
        said = debian_system.enter(None, refuse_inside)
        self.assertRegex(said["with-mount"], r"^debian_system: not removing /.*/with-mount: /.*/with-mount/beneath "
                                             r"is mounted there$")
        self.assertTrue(said["with-mount left"])
        self.assertEqual((said["plain"], said["plain left"]), (None, False))

    def test_what_a_user_lacks_is_said_in_one_sentence_with_its_mend(self):
        # As root, the test speaks for an ordinary user with no subordinate ids: nobody.
        other = "nobody" if os.geteuid() == 0 else None
        ordinary = other or pwd.getpwuid(os.geteuid()).pw_name
        cases = (
            ("nothing missing", None, (), None),
            ("a relative cache", None, (),
             r"WINSAT_SYSTEM_CACHE is relative/cache, a relative path, which would put the cache in whatever folder "
             r"a run starts in; give it an absolute path outside the tree"),
            ("no mmdebstrap", None, ("mmdebstrap",),
             r"mmdebstrap, which makes the bare Debian systems, is missing; as root: apt-get install mmdebstrap"),
            ("no uidmap", ordinary, ("newuidmap", "newgidmap"),
             r"newuidmap and newgidmap, which let an ordinary user make the bare Debian systems, are missing; "
             r"as root: apt-get install uidmap"),
            ("no subordinate ids", other, (),
             rf"{other} needs a first range of 65536 subordinate ids in /etc/subuid and /etc/subgid to make the "
             rf"bare Debian systems without root; as root: usermod --add-subuids (\d+)-(\d+) --add-subgids \1-\2 "
             rf"{other}"),
        )
        # A copy of the module where any user can read it, and tools on a PATH of the case's own.
        place = self.readable_copy()
        for name, user, dropped, said in cases:
            with self.subTest(name):
                if name == "no subordinate ids" and other is None:
                    self.skipTest("only root can speak for a user with no subordinate ids")
                tools = os.path.join(place, name.replace(" ", "-"))
                os.mkdir(tools)
                for tool in {"unshare", "rm", "mmdebstrap", "newuidmap", "newgidmap"} - set(dropped):
                    os.symlink(shutil.which(tool), os.path.join(tools, tool))
                # Debian's own Python, which any user can run.
                command = ["/usr/bin/python3", os.path.join(place, "debian_system"), "check", "script/test"]
                if user and user != pwd.getpwuid(os.geteuid()).pw_name:
                    command = [shutil.which("setpriv"), f"--reuid={user}", f"--regid={pwd.getpwnam(user).pw_gid}",
                               "--clear-groups", *command]
                cache = {"WINSAT_SYSTEM_CACHE": "relative/cache"} if name == "a relative cache" else {}
                environment = {key: value for key, value in os.environ.items() if key != "WINSAT_SYSTEM_CACHE"}
                checked = subprocess.run(command, env=dict(environment, PATH=tools, HOME=place, **cache), cwd=place,
                                         capture_output=True, text=True, timeout=120)
                if said is None:
                    self.assertEqual((checked.returncode, checked.stderr), (0, ""))
                    continue
                self.assertEqual(checked.returncode, 1, checked.stderr)
                self.assertRegex(checked.stderr, rf"^script/test: {said}\.\n$")



if __name__ == "__main__":
    unittest.main(verbosity=2)
