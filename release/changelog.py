# SPDX-License-Identifier: MIT
"""CHANGELOG.md, the one home of the version, read in one place: its headings, what its
[Unreleased] section holds, and the line with the zip's SHA-256 that ends each release's
entry. The release, its rebuilds and the release suite all read it here.
"""

import os
import re

PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "CHANGELOG.md")
UNRELEASED = "Unreleased"
# Every heading of an entry, "## [Unreleased]" or "## [1.0.3] - 2026-12-21".
HEADING = re.compile(r"^## \[(.*?)\](.*)$", re.MULTILINE)
RELEASE = re.compile(r"(\d+\.\d+\.\d+)")
DATE = re.compile(r" - (\d{4})-(\d{2})-(\d{2})")
HASH_LINE = re.compile(r"^SHA-256 of `winsat-rerun-(\d+\.\d+\.\d+)\.zip`: `([0-9a-f]{64})`$", re.MULTILINE)


def text():
    with open(PATH, encoding="utf-8") as changelog:
        return changelog.read()


def entries(changelog):
    """[(heading, date or None, body)] in the changelog's order. A heading that is neither
    [Unreleased] nor a version with its date is refused, so that no release is overlooked."""
    found = list(HEADING.finditer(changelog))
    listed = []
    for index, heading in enumerate(found):
        name, rest = heading.groups()
        end = found[index + 1].start() if index + 1 < len(found) else len(changelog)
        body = changelog[heading.end():end]
        if name == UNRELEASED and not rest:
            listed.append((name, None, body))
            continue
        date = DATE.fullmatch(rest)
        if not (RELEASE.fullmatch(name) and date):
            raise SystemExit(f"CHANGELOG.md: the heading {heading.group(0)!r} is neither '## [Unreleased]' nor a "
                             f"release such as '## [1.0.0] - 2026-12-21'")
        listed.append((name, tuple(int(part) for part in date.groups()), body))
    return listed


def newest_release(changelog):
    """The newest release's version and date: the first version heading."""
    for name, date, _ in entries(changelog):
        if date:
            return name, date
    raise SystemExit("CHANGELOG.md has no version heading such as '## [1.0.0] - 2026-12-21'")


def unreleased(changelog):
    """Whether the [Unreleased] section holds a change."""
    return any(name == UNRELEASED and body.strip() for name, _, body in entries(changelog))


def published_hashes(changelog):
    """{version: the zip's SHA-256} as the changelog quotes them."""
    return dict(HASH_LINE.findall(changelog))
