# SPDX-License-Identifier: MIT
"""Commands in a session: each runs as root of a user namespace below the session's own,
which holds the same ids but no right over the session's mounts, namespaces or first
process, in a terminal session of its own, with no input from the caller's terminal."""

import os
import subprocess

from . import kernel
from .places import PATH


class Session:
    """A system a session has entered: its root, and commands run in it."""

    def __init__(self, root, below):
        self.root = root
        # The user namespace the commands run in.
        self.below = below

    def path(self, inside):
        """A path of the system, as the session's function sees it."""
        return os.path.join(self.root, inside.lstrip("/"))

    def enter_below(self):
        kernel.setns(self.below, kernel.CLONE_NEWUSER)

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
        options.setdefault("stdin", subprocess.DEVNULL)
        try:
            # A terminal session of its own: no terminal of the caller's is the command's,
            # so it can type nothing into one. Ctrl+C reaches the caller alone, which ends
            # the whole session.
            return subprocess.run([*change, "/usr/bin/env", "-C", cwd, *command], env=environment, timeout=timeout,
                                  start_new_session=True, preexec_fn=self.enter_below, **options)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"debian_system: {what} did not end within {timeout // 60} min; {hint}") from None
