# SPDX-License-Identifier: MIT
"""The README's two commands, exactly as written, on fresh machines: a bare Debian 12 and a
bare Debian 13 system made with mmdebstrap (git and ca-certificates only), each with its
own clone of the tree's committed HEAD, where script/build and then script/test must pass.

The bare systems are kept outside the tree (release/debian_system.py) and copied afresh
for every run, so that each run starts from nothing installed. Downloaded packages and the
release environment are kept outside the tree too, and shared with the runs, so that a
run after the first fetches little. Each run's output goes to build/fresh/SUITE.log.

    python3 tests/fresh/check_fresh_debian.py [12] [13]
"""

import os
import signal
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
# Where the clone of the tree is made inside a system.
CLONE = "/root/winsat-rerun"


def shared(release):
    """What a run shares with the host: the downloaded packages of its Debian release, and
    the cache that holds the release environment."""
    archives = os.path.join(debian_system.CACHE, f"apt-archives-{release}")
    os.makedirs(os.path.join(archives, "partial"), exist_ok=True)
    return ((archives, "/var/cache/apt/archives"), (debian_system.CACHE, "/root/.cache/winsat-rerun"))


def run_fresh(release):
    """Runs the two commands in a fresh copy of the bare system; returns (passed, seconds)."""
    suite = debian_system.SUITES[release]
    base = debian_system.make("fresh", suite, BARE)
    root = base + ".run"
    subprocess.run(["rm", "-rf", "--one-file-system", root], check=True)
    subprocess.run(["cp", "-a", base, root], check=True)
    log = os.path.join(LOGS, f"debian-{release}.log")
    started = time.monotonic()
    binds = []
    try:
        for source, target in shared(release):
            os.makedirs(root + target, exist_ok=True)
            subprocess.run(["mount", "--bind", source, root + target], check=True)
            binds.append(root + target)
        # The host's git clones, so that any checkout can be the source, a worktree too.
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", ROOT, root + CLONE], check=True)
        # The packages downloaded here stay for the next run.
        with open(os.path.join(root, "etc", "apt", "apt.conf.d", "90keep-archives"), "w") as keep:
            keep.write('Binary::apt::APT::Keep-Downloaded-Packages "true";\nAPT::Keep-Downloaded-Packages "true";\n')
        with debian_system.mounted(root), open(log, "wb") as output:
            finished = debian_system.run(root, ["/bin/bash", "-c", COMMANDS], cwd=CLONE, check=False,
                                         env={"CI": os.environ.get("CI", "")}, stdout=output,
                                         stderr=subprocess.STDOUT)
        return finished.returncode == 0, time.monotonic() - started
    finally:
        for target in reversed(binds):
            subprocess.run(["umount", "--lazy", target], check=False)
        # The host's tree and caches were mounted in it: nothing is removed while any
        # mount is left there.
        with open("/proc/self/mountinfo") as mounts:
            left = [line.split()[4] for line in mounts if line.split()[4].startswith(root + "/")]
        if left:
            raise RuntimeError(f"still mounted in {root}, which is kept: {', '.join(left)}")
        subprocess.run(["rm", "-rf", "--one-file-system", root], check=False)


def main():
    releases = sys.argv[1:] or sorted(debian_system.SUITES)
    debian_system.require_root("the fresh-machine check")
    # Ended from outside, it still unmounts what it mounted and removes the copy.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    os.makedirs(LOGS, exist_ok=True)
    failed = []
    for release in releases:
        print(f"== fresh Debian {release}: script/build, then script/test, in a bare system", flush=True)
        passed, seconds = run_fresh(release)
        log = os.path.relpath(os.path.join(LOGS, f"debian-{release}.log"), ROOT)
        with open(os.path.join(ROOT, log), encoding="utf-8", errors="replace") as text:
            tail = text.read().splitlines()[-15:]
        print("\n".join("   " + line for line in tail))
        print(f"fresh Debian {release}: {'passed' if passed else 'FAILED'} in {seconds / 60:.1f} min (log: {log})",
              flush=True)
        if not passed:
            failed.append(release)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
