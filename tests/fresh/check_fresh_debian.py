# SPDX-License-Identifier: MIT
"""The README's two commands on fresh machines: a bare Debian 12 and a bare Debian 13 system
made with mmdebstrap (git and ca-certificates only), each with its own clone of the tree's
committed HEAD, which the system's git makes from a bundle of the tree's history that this
machine's git writes, so that a worktree can be the source too.

- Debian 13: root runs script/build and then script/test, exactly as the README says. No
  cache of this machine's is in it: every package comes from the registry, and its
  script/test makes its own release environment there.
- Debian 12: an ordinary user made with adduser, on a system with no sudo. Root installs
  the packages with script/bootstrap; the user then runs script/build and script/test,
  which make the user's own release environment without root. The packages this system
  downloads are kept here for the next run: copied in first, and afterwards the kept set
  becomes the set apt still keeps, each file added whole or not at all.

Each system is entered in a session of its own (release/debian_system/), which ends, with
every process and mount in it, when the check ends, however it ends, and which reaches of
the network the registry alone. Each run's output goes to build/fresh/debian-N.log.

    python3 tests/fresh/check_fresh_debian.py [12] [13]
"""

import collections
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "release"))
import debian_system  # noqa: E402

BARE = ("git", "ca-certificates")
LOGS = os.path.join(ROOT, "build", "fresh")
# The README's two commands.
COMMANDS = "script/build && script/test"
ARCHIVES = "/var/cache/apt/archives"
# Both commands from nothing installed take about six minutes here; a clone of this tree,
# a few seconds.
TIME_OUT = 45 * 60
CLONE_TIME_OUT = 5 * 60
HINT = "look at the end of its log in build/fresh for the step it was in, and run the check again"

Run = collections.namedtuple("Run", "user keep_packages")
RUNS = {"12": Run(user="developer", keep_packages=True), "13": Run(user=None, keep_packages=False)}


def kept_packages(release):
    return os.path.join(debian_system.CACHE, f"apt-archives-{release}")


def covered(start, count):
    """Whether this session's user namespace holds the ids start to start+count-1 (always
    true outside one)."""
    return any(inner <= start and start + count <= inner + length for inner, length in debian_system.ids.held_ids())


def run_inside(session, release, bundle, log, user, archives):
    """The two commands in the fresh system, on a clone of the bundle handed to it: True
    when both passed."""
    clone = f"/home/{user}/winsat-rerun" if user else "/root/winsat-rerun"
    if archives:
        kept = debian_system.handed(archives)
        debian_system.copy_files(kept, os.listdir(kept), session.path(ARCHIVES))
        with open(session.path("/etc/apt/apt.conf.d/90keep-archives"), "w", encoding="ascii") as keep:
            keep.write('Binary::apt::APT::Keep-Downloaded-Packages "true";\nAPT::Keep-Downloaded-Packages "true";\n')
    with open(log, "wb") as output:
        def step(command, what, cwd=clone, as_user=False, timeout=TIME_OUT):
            output.write(f"== {what}\n".encode())
            output.flush()
            done = session.run(command, what=f"fresh Debian {release}: {what}", timeout=timeout, hint=HINT, cwd=cwd,
                               user=user if as_user else None, env={"CI": os.environ.get("CI", "")},
                               stdout=output, stderr=subprocess.STDOUT)
            return done.returncode == 0

        if user:
            if not step(["adduser", "--disabled-password", "--gecos", "", user], f"adduser {user}", cwd="/"):
                return False
            given = debian_system.ids.first_range(session.path("/etc/subuid"), user)
            if given is None:
                raise SystemExit(f"fresh Debian {release}: adduser gave {user} no subordinate ids in /etc/subuid")
            start, count = given
            if not covered(start, count):
                raise SystemExit(f"fresh Debian {release}: its user {user} has the subordinate ids {start} to "
                                 f"{start + count - 1}, which this check's own namespace does not hold: run the "
                                 f"check as root, or give yourself a first range of at least {start + count} ids "
                                 f"in /etc/subuid and /etc/subgid")
        if not step(["git", "clone", "--quiet", debian_system.handed(bundle), clone], "the clone of this tree",
                    cwd="/", timeout=CLONE_TIME_OUT):
            return False
        if user:
            passed = (step(["chown", "-R", f"{user}:{user}", clone], f"the clone given to {user}")
                      and step(["script/bootstrap"], "script/bootstrap, as root")
                      and step(["/bin/bash", "-c", COMMANDS], f"{COMMANDS}, as {user}", as_user=True))
        else:
            passed = step(["/bin/bash", "-c", COMMANDS], f"{COMMANDS}, as root")
        if archives:
            # What apt still keeps is what the next run may use: the rest goes, afterwards.
            step(["apt-get", "autoclean", "-q"], "apt-get autoclean", cwd="/")
    return passed


def keep_packages(archives, root):
    """Makes the kept packages what the system's apt still keeps: each new one added whole,
    those it let go removed. Only regular files are taken, as the session left them."""
    folder = ARCHIVES.lstrip("/")
    now = set(debian_system.names_in(root, folder))
    for name in set(os.listdir(archives)) - now:
        os.remove(os.path.join(archives, name))
    for name in sorted(now - set(os.listdir(archives))):
        if name.endswith(".deb"):
            debian_system.add_out(root, f"{folder}/{name}", archives)


def run_fresh(release):
    """Runs the two commands in a fresh bare system; returns (passed, seconds)."""
    run = RUNS[release]
    base = debian_system.system("fresh", debian_system.SUITES[release], BARE)
    archives = kept_packages(release) if run.keep_packages else None
    if archives:
        os.makedirs(archives, exist_ok=True)
    started = time.monotonic()
    with debian_system.scratch_folder() as scratch:
        # The tree's committed history, in one file the system's git clones, whatever the
        # tree is (a worktree's history lies outside it).
        bundle = os.path.join(scratch, "tree.bundle")
        # Handed to the system, whose root is no user of this machine.
        os.chmod(scratch, 0o755)
        try:
            subprocess.run(["git", "bundle", "create", "--quiet", bundle, "--all"], cwd=ROOT, check=True,
                           timeout=CLONE_TIME_OUT)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"fresh Debian {release}: bundling this tree did not end within "
                             f"{CLONE_TIME_OUT // 60} min; the disk may be slow or full: try again") from None
        log = os.open(os.path.join(LOGS, f"debian-{release}.log"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            passed = debian_system.enter(
                base, run_inside, network=True, pass_fds=(log,), hand=[scratch, *([archives] if archives else [])],
                collect=(lambda root, _: keep_packages(archives, root)) if archives else None,
                release=release, bundle=bundle, log=log, user=run.user, archives=archives)
        finally:
            os.close(log)
    return passed, time.monotonic() - started


def main():
    releases = sys.argv[1:] or sorted(RUNS)
    os.makedirs(LOGS, exist_ok=True)
    failed = []
    with debian_system.stopped_quietly("the fresh-machine check"):
        debian_system.require("the fresh-machine check")
        for release in releases:
            failed += check(release)
    return 1 if failed else 0


def check(release):
    """Runs one fresh machine and shows the end of its log: [] when it passed, else [release]."""
    who = f"as {RUNS[release].user}, an ordinary user," if RUNS[release].user else "as root"
    print(f"== fresh Debian {release}: script/build, then script/test, {who} in a bare system", flush=True)
    passed, seconds = run_fresh(release)
    log = os.path.relpath(os.path.join(LOGS, f"debian-{release}.log"), ROOT)
    with open(os.path.join(ROOT, log), encoding="utf-8", errors="replace") as text:
        tail = text.read().splitlines()[-15:]
    print("\n".join("   " + line for line in tail))
    print(f"fresh Debian {release}: {'passed' if passed else 'FAILED'} in {seconds / 60:.1f} min (log: {log})",
          flush=True)
    return [] if passed else [release]


if __name__ == "__main__":
    sys.exit(main())
