# SPDX-License-Identifier: MIT
"""The release environment: where script/release makes the image and the zip, and where
the release suite rebuilds every recorded release, whatever Debian the host runs.

It is a bare Debian 12 system made with mmdebstrap (release/debian_system.py), holding only
the packages below, so that the tools that decide a release's bytes are the same on every
machine: BUILD-ENVIRONMENT.txt in the zip names them. A tree is built there at the same
path as on the host, below /build, so that a build's folder still varies as the host's does.

    python3 release/environment.py TREE    the image and the zip of TREE's working folder,
                                          copied back to TREE/build/release and TREE/dist
"""

import os
import shutil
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
IMAGE = os.path.join("build", "image", "winsat-rerun.exe")
# Where a tree gets the image the release environment made.
RELEASE_IMAGE = os.path.join("build", "release", "winsat-rerun.exe")


def build(tree, image_to=None, dist_to=None):
    """Builds the image and the zip of a tree's working folder in the release environment,
    and copies the image to image_to and the zip and its sum into the folder dist_to
    (TREE/build/release/winsat-rerun.exe and TREE/dist unless told otherwise). Returns the
    names of the files it put into dist_to."""
    tree = os.path.abspath(tree)
    image_to = image_to or os.path.join(tree, RELEASE_IMAGE)
    dist_to = dist_to or os.path.join(tree, "dist")
    root = debian_system.make("release", SUITE, PACKAGES)
    inside = "/build" + tree
    copy = root + inside
    with debian_system.locked(root), debian_system.mounted(root):
        try:
            debian_system.copy_tree(tree, copy)
            debian_system.run(root, ["/bin/sh", "-c", RECIPE], cwd=inside)
            os.makedirs(os.path.dirname(image_to), exist_ok=True)
            shutil.copyfile(os.path.join(copy, IMAGE), image_to)
            os.makedirs(dist_to, exist_ok=True)
            made = sorted(os.listdir(os.path.join(copy, "dist")))
            for name in made:
                shutil.copyfile(os.path.join(copy, "dist", name), os.path.join(dist_to, name))
            return made
        finally:
            shutil.rmtree(root + "/build", ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    debian_system.require_root("script/release")
    build(sys.argv[1])


if __name__ == "__main__":
    main()
