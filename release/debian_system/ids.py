# SPDX-License-Identifier: MIT
"""The ids a session's user namespaces hold: for an ordinary user, the user's own and its
subordinate ranges; for root, a range no user of the machine holds; for the commands, a
namespace below the session's own that holds the same ids."""

import contextlib
import grp
import os
import pwd
import subprocess

# A user namespace maps 65536 ids, as Debian's adduser gives each user, so that every owner
# a system's files name exists in it.
SUBORDINATE_IDS = 65536
# How many ids a session of root maps from 0: the system's own, the subordinate ranges of the
# users made in it (adduser gives the first 100000 to 165535) and room for a session inside.
ROOT_IDS = 1 << 20
# Where they go on the host at the least: above systemd's range for the users of containers.
ROOT_RANGE_FLOOR = 0x70000000
SUBORDINATE_FILES = ("/etc/subuid", "/etc/subgid")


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


def subordinate_end():
    """The id after every range that /etc/subuid and /etc/subgid give, or 0."""
    end = 0
    for path in SUBORDINATE_FILES:
        with contextlib.suppress(OSError), open(path, encoding="utf-8") as ranges:
            for line in ranges:
                with contextlib.suppress(ValueError, IndexError):
                    fields = line.strip().split(":")
                    end = max(end, int(fields[1]) + int(fields[2]))
    return end


def free_range():
    """A range of SUBORDINATE_IDS ids that no line of /etc/subuid or /etc/subgid gives."""
    end = max(100000, subordinate_end())
    return f"{end}-{end + SUBORDINATE_IDS - 1}"


def listed_ids():
    """The id after every one this machine names: the users and groups its name services
    list (its files and any directory they name), and the subordinate ranges it gives."""
    ends = [SUBORDINATE_IDS, subordinate_end()]
    ends += [max(user.pw_uid, user.pw_gid) + 1 for user in pwd.getpwall()]
    ends += [group.gr_gid + 1 for group in grp.getgrall()]
    return max(ends)


def held_ids(kind="uid"):
    """The ids of a kind ("uid" or "gid") this process's user namespace holds, as (first,
    count) ranges of its own."""
    with open(f"/proc/self/{kind}_map", encoding="ascii") as mapping:
        return sorted((int(inner), int(count)) for inner, _, count in (line.split() for line in mapping))


def outermost():
    """Whether this process is in the first user namespace, which holds every id but the
    one that means none."""
    return held_ids() == [(0, (1 << 32) - 1)]


def root_range():
    """Where a session of root maps its ids: (first, count), from the first id above
    every one this machine names (and, in the first user namespace, above systemd's range
    for containers), as many as ROOT_IDS or as fit; None when fewer than a system needs fit."""
    first = max(listed_ids(), ROOT_RANGE_FLOOR if outermost() else 0)
    first = -(-first // SUBORDINATE_IDS) * SUBORDINATE_IDS
    for start, count in held_ids():
        fits = min(ROOT_IDS, start + count - max(first, start))
        if fits >= SUBORDINATE_IDS:
            return max(first, start), fits
    return None


def id_maps(pid):
    """Gives the user namespace of process pid its ids: for root, its own from 0 onto a
    range no user of this machine holds; for anyone else, root onto the user and the rest
    onto the user's first range of subordinate ids, through newuidmap and newgidmap."""
    if os.geteuid() == 0:
        first, count = root_range()
        for name in ("uid_map", "gid_map"):
            with open(f"/proc/{pid}/{name}", "w", encoding="ascii") as mapping:
                mapping.write(f"0 {first} {count}\n")
        return
    user = pwd.getpwuid(os.geteuid())
    for tool, path, own in (("newuidmap", "/etc/subuid", os.geteuid()), ("newgidmap", "/etc/subgid", os.getegid())):
        start, count = first_range(path, user.pw_name, str(user.pw_uid))
        subprocess.run([tool, str(pid), "0", str(own), "1", "1", str(start), str(count)], check=True,
                       stdout=subprocess.DEVNULL)


def same_ids_below(pid):
    """Gives the user namespace of process pid, made below this process's own, every id
    this one holds, each as itself."""
    for kind in ("uid", "gid"):
        with open(f"/proc/{pid}/{kind}_map", "w", encoding="ascii") as mapping:
            mapping.write("".join(f"{first} {first} {count}\n" for first, count in held_ids(kind)))
