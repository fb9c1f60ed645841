# SPDX-License-Identifier: MIT
"""The release environment: where script/release makes the image and the zip, and where
the release suite rebuilds every recorded release, whatever Debian the host runs.

It is a bare Debian 12 system made with mmdebstrap (release/debian_system/), holding only
the packages below, so that the tools that decide a release's bytes are the same on every
machine: BUILD-ENVIRONMENT.txt in the zip names them. A tree is built there at the same
path as on the host, below /build, so that a build's folder still varies as the host's does.

    python3 release/environment.py TREE    the image and the zip of TREE's working folder,
                                          copied back to TREE/build/release and TREE/dist
"""

import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debian_system  # noqa: E402

SUITE = debian_system.SUITES["12"]
# What the image and the zip need, and nothing else: the compiler, linker and LLVM's
# resource compiler and import library tool, the mingw-w64 headers, GCC's C++ headers for
# mingw-w64, CMake and Ninja, and the Python that writes the zip.
PACKAGES = ("clang", "lld", "llvm", "mingw-w64-i686-dev", "g++-mingw-w64-i686-win32", "cmake", "ninja-build",
            "python3")
# How every release so far is made from its source: the image with its preset, then the zip.
RECIPE = "cmake --preset image >/dev/null && cmake --build --preset image >/dev/null && python3 release/package.py"
# A build of a few seconds; ten minutes means it is stuck.
BUILD_TIME_OUT = 10 * 60
IMAGE = os.path.join("build", "image", "winsat-rerun.exe")
# Where a tree gets the image the release environment made.
RELEASE_IMAGE = os.path.join("build", "release", "winsat-rerun.exe")


def build(tree, image_to=None, dist_to=None):
    """Builds the image and the zip of a tree's working folder in the release environment,
    and copies the image to image_to and the zip and its sum into the folder dist_to
    (TREE/build/release/winsat-rerun.exe and TREE/dist unless told otherwise). Returns the
    names of the files it put into dist_to."""
    tree = os.path.abspath(tree)
    image_to = os.path.abspath(image_to or os.path.join(tree, RELEASE_IMAGE))
    dist_to = os.path.abspath(dist_to or os.path.join(tree, "dist"))
    inside = "/build" + tree

    taken = []
    system = debian_system.system("release", SUITE, PACKAGES)
    debian_system.enter(system, build_inside, hand=[tree], tree=tree, inside=inside,
                        files=debian_system.source_files(tree),
                        collect=lambda root, _: taken.extend(take(root, inside, image_to, dist_to)))
    return taken


def take(root, inside, image_to, dist_to):
    """Copies what the build made in the session whose root was the folder root, the tree
    being at inside there: the image to image_to, and each file of its dist into the folder
    dist_to. Only regular files are taken: what is there is the session's doing. Returns
    the names of the files it put into dist_to."""
    built = inside.lstrip("/")
    os.makedirs(os.path.dirname(image_to), exist_ok=True)
    debian_system.copy_out(root, f"{built}/{IMAGE}", image_to)
    os.makedirs(dist_to, exist_ok=True)
    made = debian_system.names_in(root, f"{built}/dist")
    for name in made:
        debian_system.copy_out(root, f"{built}/dist/{name}", os.path.join(dist_to, name))
    return made


def build_inside(session, tree, inside, files):
    """The build, in the system: the tree's files copied from where the session shows it."""
    debian_system.copy_files(debian_system.handed(tree), files, session.path(inside))
    built = session.run(["/bin/sh", "-c", RECIPE], cwd=inside, what="the release build", timeout=BUILD_TIME_OUT,
                        hint="run script/release again, and if it stops there again, look at what it printed last")
    if built.returncode in (130, -signal.SIGINT):
        # Stopped by Ctrl+C, which the caller says.
        raise SystemExit(130)
    if built.returncode != 0:
        why = (debian_system.killed(built.returncode, "the release build")
               or debian_system.shortage("the release build", session.root))
        raise SystemExit(f"release: {why}" if why else
                         f"release: the build in the release environment failed with status {built.returncode}")
    return True


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    with debian_system.stopped_quietly("release"):
        debian_system.require("script/release")
        build(sys.argv[1])


if __name__ == "__main__":
    main()
