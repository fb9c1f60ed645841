# SPDX-License-Identifier: MIT
"""Makes the release a Windows user downloads: dist/winsat-rerun-VERSION.zip, with its
SHA-256 in dist/winsat-rerun-VERSION.zip.sha256.

The version is the newest version heading of CHANGELOG.md, its one home, read by
changelog.py. While the changelog's [Unreleased] section holds a change, what is made is
no release: its version is the newest one followed by "+unreleased", and the guide says so
under its title. The zip holds one folder, winsat-rerun-VERSION/, with the image as the
image build made it; README.txt and LICENSE.txt; BUILD-ENVIRONMENT.txt, the Debian release
and the upstream versions of the tools that decide the bytes of the image and the zip,
read from the machine that makes it; and SHA256SUMS.txt for the files beside it. The text
files have CR LF line ends. Every entry has the newest release's date as its time stamp,
fixed permissions and fixed compression, in a fixed order, so that the same sources and
tools give the same zip bytes in any folder.

    python3 release/package.py      (what script/release runs in the release environment,
                                     after the image build)
"""

import glob
import hashlib
import os
import shutil
import subprocess
import sys
import zipfile
import zlib

import changelog

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE = os.path.join(ROOT, "build", "image", "winsat-rerun.exe")
DIST = os.path.join(ROOT, "dist")
PROGRAM = os.path.basename(IMAGE)
# The release folder's files, in their order in the zip; all but the program are text.
# The sums' file has an extension that Windows opens as text; sha256sum reads any name.
BUILD_ENVIRONMENT = "BUILD-ENVIRONMENT.txt"
SUMS = "SHA256SUMS.txt"
FILE_NAMES = (PROGRAM, "README.txt", "LICENSE.txt", BUILD_ENVIRONMENT, SUMS)
TEXT_FILES = FILE_NAMES[1:]
# What made the image and the zip, each by a file of it: the Debian package that holds the
# file, and its version, go into BUILD_ENVIRONMENT. A command is found on PATH as the build
# finds it; the zip's writer is the Python that runs this.
BUILD_TOOLS = (
    ("compiler", "command", "clang++"),
    ("linker", "command", "ld.lld"),
    ("resource compiler", "command", "llvm-rc"),
    ("import library", "command", "llvm-dlltool"),
    ("Windows headers", "file", "/usr/i686-w64-mingw32/include/windows.h"),
    ("C++ headers", "file", "/usr/lib/gcc/i686-w64-mingw32/*-win32/include/c++"),
    ("build system", "command", "cmake"),
    ("build runner", "command", "ninja"),
    ("zip writer", "interpreter", sys.executable),
)
# What follows the newest version in the name of something that is no release.
UNRELEASED_SUFFIX = "+unreleased"


def version_and_date():
    """The version what is made carries, and the date of its entries: the newest release's,
    with UNRELEASED_SUFFIX after it while the changelog's [Unreleased] section holds a change."""
    text = changelog.text()
    version, date = changelog.newest_release(text)
    return (version + UNRELEASED_SUFFIX if changelog.unreleased(text) else version), date


def folder_name(version):
    return f"winsat-rerun-{version}"


def archive_path(version):
    return os.path.join(DIST, folder_name(version) + ".zip")


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


def users_guide(version):
    """README.txt with the version put in, and its title's underline as long as the title;
    under the title of something that is no release, a line that says so."""
    with open(os.path.join(ROOT, "release", "README.txt"), encoding="utf-8") as readme:
        title, underline, rest = readme.read().replace("VERSION", version).split("\n", 2)
    if version.endswith(UNRELEASED_SUFFIX):
        after = version.removesuffix(UNRELEASED_SUFFIX)
        rest = (f"\nThis is no release: it is built from changes made after {after}, and no\n"
                f"published hash vouches for it.\n{rest}")
    return crlf(f"{title}\n{underline[0] * len(title)}\n{rest}")


def upstream(version):
    """A Debian package version without its epoch and Debian revision: 1:14.0.6-12 is 14.0.6."""
    return version.split(":", 1)[-1].rsplit("-", 1)[0]


def debian_package(path):
    """The Debian package that holds a file, and its version."""
    owner = subprocess.run(["dpkg-query", "--search", path], capture_output=True, text=True)
    if owner.returncode != 0:
        raise SystemExit(f"release: no Debian package holds {path}; release from Debian's packages only")
    package = owner.stdout.split(":")[0].strip()
    version = subprocess.run(["dpkg-query", "--show", "--showformat=${Version}", package], check=True,
                             capture_output=True, text=True).stdout.strip()
    return package, version


def tool_path(kind, name):
    if kind == "interpreter":
        return os.path.realpath(name)
    if kind == "command":
        found = shutil.which(name)
        if not found:
            raise SystemExit(f"release: {name} is not on PATH; run script/bootstrap")
        return os.path.realpath(found)
    matches = sorted(glob.glob(name))
    if not matches:
        raise SystemExit(f"release: {name} is missing; run script/bootstrap")
    return os.path.realpath(matches[0])


def os_release():
    """This machine's Debian release, as "Debian 12 (bookworm)": a point release of it
    brings fixes, not other versions of these tools."""
    with open("/etc/os-release", encoding="utf-8") as described:
        fields = {name: value.strip('"') for name, value in
                  (line.rstrip("\n").split("=", 1) for line in described if "=" in line)}
    # NAME is "Debian GNU/Linux": its first word names the distribution.
    return f"{fields['NAME'].split()[0]} {fields['VERSION_ID']} ({fields['VERSION_CODENAME']})"


def build_environment(version):
    """What decides the bytes of this release: the Debian release, and the package and
    upstream version of each tool, with the Python and zlib that wrote the zip."""
    rows = [(role, debian_package(tool_path(kind, path))) for role, kind, path in BUILD_TOOLS]
    lines = [f"winsat-rerun {version} was built on {os_release()}, with these tools:", ""]
    lines += [f"  {role:<19} {package:<27} {upstream(package_version)}" for role, (package, package_version) in rows]
    # The zip's bytes depend on the compression library the zip writer uses.
    lines += [f"  {'':<19} (Python {sys.version.split()[0]}, zlib {zlib.ZLIB_RUNTIME_VERSION})"]
    lines += ["", "The same source built with these versions gives the same winsat-rerun.exe and",
              "the same zip, byte for byte: script/release makes both in a bare Debian system",
              "that holds only these tools. See \"Rebuilding a release\" in the project's",
              "CONTRIBUTING.md.", ""]
    return crlf("\n".join(lines))


def entry(name, date, mode):
    info = zipfile.ZipInfo(name, date_time=date + (0, 0, 0))
    info.create_system = 3  # Unix, so that the permissions below are what unzip sets
    # The Unix mode in the high half; the low half is the MS-DOS attributes, of which a
    # folder carries the directory bit.
    info.external_attr = mode << 16 | (0x10 if name.endswith("/") else 0)
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def files(version):
    """The files of the release, in their order: name, bytes, permissions."""
    with open(IMAGE, "rb") as image:
        program = image.read()
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as licence:
        licence_text = crlf(licence.read())
    beside = [(PROGRAM, program, 0o755), ("README.txt", users_guide(version), 0o644),
              ("LICENSE.txt", licence_text, 0o644), (BUILD_ENVIRONMENT, build_environment(version), 0o644)]
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\r\n" for name, data, _ in beside)
    made = beside + [(SUMS, sums.encode("ascii"), 0o644)]
    assert tuple(name for name, _, _ in made) == FILE_NAMES
    return made


def main():
    version, date = version_and_date()
    folder = folder_name(version)
    os.makedirs(DIST, exist_ok=True)
    archive = archive_path(version)
    with zipfile.ZipFile(archive, "w") as release:
        release.writestr(entry(folder + "/", date, 0o40755), b"")
        for name, data, mode in files(version):
            release.writestr(entry(f"{folder}/{name}", date, 0o100000 | mode), data, compresslevel=9)
    with open(archive, "rb") as made:
        digest = hashlib.sha256(made.read()).hexdigest()
    with open(archive + ".sha256", "w", newline="\n") as sums:
        sums.write(f"{digest}  {os.path.basename(archive)}\n")
    print(f"release: {os.path.relpath(archive, ROOT)}, SHA-256 {digest}")


if __name__ == "__main__":
    sys.exit(main())
