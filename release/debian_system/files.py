# SPDX-License-Identifier: MIT
"""Files between the host and a session: a tree's files copied in, files kept whole or not
at all, and what a session hands back, taken only as the regular files it names."""

import os
import shutil
import stat
import subprocess

from .places import CACHE


def source_files(source):
    """The files of a tree: those git lists, tracked and untracked but not ignored, or, in
    a folder that is no git checkout, every file but what the build and the release made."""
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=source,
                            capture_output=True)
    if listed.returncode == 0:
        found = [path for path in listed.stdout.decode().split("\0") if path]
    else:
        found = []
        for folder, folders, files in os.walk(source):
            if folder == source:
                folders[:] = [name for name in folders if name not in ("build", "dist", ".git")]
            found += [os.path.relpath(os.path.join(folder, name), source) for name in files]
    # A cache folder inside the tree is never part of it.
    cache = os.path.relpath(os.path.realpath(CACHE), os.path.realpath(source))
    if cache == "." or not cache.startswith(".."):
        found = [path for path in found if path != cache and not path.startswith(cache.rstrip("/") + "/")]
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


def add_file(source, name, folder):
    """Copies an open file into a kept folder under that name, whole or not at all."""
    descriptor = unnamed_file(folder)
    try:
        with open(descriptor, "wb", closefd=False) as copy:
            shutil.copyfileobj(source, copy)
        link_in(descriptor, os.path.join(folder, name))
    finally:
        os.close(descriptor)


# ----- What a session hands back.

KINDS = ((stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a folder"), (stat.S_ISREG, "a regular file"),
         (stat.S_ISCHR, "a device"), (stat.S_ISBLK, "a device"), (stat.S_ISFIFO, "a named pipe"),
         (stat.S_ISSOCK, "a socket"))


def kind(mode):
    return next(name for test, name in KINDS if test(mode))


def refuse(path, what, expected):
    raise SystemExit(f"debian_system: {path}, which a session handed back, is {what} and not {expected}, so it "
                     f"was not taken")


def opened_in(root, path, expected):
    """Opens what a session made at path (relative to its root, the folder on the host the
    session's root was) without following a link anywhere on the way, as a descriptor of
    the kind expected, "a folder" or "a regular file"; anything else stops the run with a
    sentence naming it. A name that a session chose can name nothing outside its root."""
    names = path.split("/")
    if any(name in ("", ".", "..") for name in names):
        refuse(path, "no plain path of the session's", expected)
    folder = os.open(root, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        for depth, name in enumerate(names):
            last = depth == len(names) - 1
            within = "/".join(names[:depth + 1])
            try:
                found = os.open(name, os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
            except FileNotFoundError:
                refuse(within, "missing", expected if last else "a folder")
            mode = os.fstat(found).st_mode
            wanted = (expected if last else "a folder")
            if kind(mode) != wanted:
                os.close(found)
                refuse(within, kind(mode), wanted)
            os.close(folder)
            folder = found
        # Opened again through the descriptor, which names the same file whatever its path
        # has become meanwhile.
        flags = os.O_RDONLY | os.O_CLOEXEC | (os.O_DIRECTORY if expected == "a folder" else 0)
        return os.open(f"/proc/self/fd/{folder}", flags)
    finally:
        os.close(folder)


def names_in(root, path):
    """The names in a folder a session made, reached as opened_in reaches it."""
    folder = opened_in(root, path, "a folder")
    try:
        return sorted(os.listdir(folder))
    finally:
        os.close(folder)


def copy_out(root, path, target):
    """Copies a regular file a session made to the host's path target."""
    with open(opened_in(root, path, "a regular file"), "rb") as source, open(target, "wb") as copy:
        shutil.copyfileobj(source, copy)


def add_out(root, path, folder):
    """Copies a regular file a session made into a kept folder of the host, under its own
    name, whole or not at all."""
    with open(opened_in(root, path, "a regular file"), "rb") as source:
        add_file(source, os.path.basename(path), folder)
