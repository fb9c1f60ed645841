# SPDX-License-Identifier: MIT
"""Makes the release a Windows user downloads: dist/winsat-rerun-VERSION.zip, with its
SHA-256 in dist/winsat-rerun-VERSION.zip.sha256.

The version is the newest version heading of CHANGELOG.md, its one home. The zip holds
one folder, winsat-rerun-VERSION/, with the image as script/build made it, SHA256SUMS
for the files beside it, and README.txt and LICENSE.txt with CR LF line ends. Every
entry has the release date as its time stamp, fixed permissions and fixed compression,
in a fixed order, so that the same sources give the same zip bytes in any folder.

    python3 release/package.py      (what script/release runs, after the image build)
"""

import hashlib
import os
import re
import sys
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGE = os.path.join(ROOT, "build", "image", "winsat-rerun.exe")
DIST = os.path.join(ROOT, "dist")
PROGRAM = os.path.basename(IMAGE)
# The release folder's files, in their order in the zip; all but the program are text.
FILE_NAMES = (PROGRAM, "README.txt", "LICENSE.txt", "SHA256SUMS")
TEXT_FILES = FILE_NAMES[1:]
HEADING = re.compile(r"^## \[(\d+\.\d+\.\d+)\] - (\d{4})-(\d{2})-(\d{2})$", re.MULTILINE)


def version_and_date():
    """The newest version heading of CHANGELOG.md: its version and its date."""
    with open(os.path.join(ROOT, "CHANGELOG.md"), encoding="utf-8") as changelog:
        newest = HEADING.search(changelog.read())
    if not newest:
        raise SystemExit("release: CHANGELOG.md has no version heading such as '## [1.0.0] - 2026-12-21'")
    return newest.group(1), tuple(int(part) for part in newest.group(2, 3, 4))


def folder_name(version):
    return f"winsat-rerun-{version}"


def archive_path(version):
    return os.path.join(DIST, folder_name(version) + ".zip")


def crlf(text):
    return text.replace("\r\n", "\n").replace("\n", "\r\n").encode("utf-8")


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
    with open(os.path.join(ROOT, "release", "README.txt"), encoding="utf-8") as readme:
        readme_text = crlf(readme.read().replace("VERSION", version))
    with open(os.path.join(ROOT, "LICENSE"), encoding="utf-8") as licence:
        licence_text = crlf(licence.read())
    beside = [(PROGRAM, program, 0o755), ("README.txt", readme_text, 0o644), ("LICENSE.txt", licence_text, 0o644)]
    sums = "".join(f"{hashlib.sha256(data).hexdigest()}  {name}\r\n" for name, data, _ in beside)
    made = beside + [("SHA256SUMS", sums.encode("ascii"), 0o644)]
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
