# SPDX-License-Identifier: MIT
"""The bare systems' commands:

    python3 release/debian_system check WHO    says in one sentence, as WHO, what this
                                               machine or user lacks to make and enter
                                               systems, if anything
    python3 release/debian_system probe        enters a session of nothing, as the check does

and, for the package itself, a session's first process ("inside REQUEST") and the relay
to the registry ("relay LISTENERS")."""

import json
import os
import sys

# Run as a folder or as this file, Python puts the package's own folder first on the path;
# what it imports is the package, from the folder that holds it.
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from debian_system import entering, first_process, network, precheck, stopping  # noqa: E402


def main():
    arguments = sys.argv[1:]
    if len(arguments) == 2 and arguments[0] == "inside":
        return first_process.inside(json.loads(arguments[1]))
    if len(arguments) == 2 and arguments[0] == "relay":
        return network.relay_main(arguments[1])
    if len(arguments) == 2 and arguments[0] == "check":
        with stopping.stopped_quietly(arguments[1]):
            precheck.require(arguments[1])
        return 0
    if arguments == ["probe"]:
        return 0 if entering.enter(None, precheck.probe_inside, network=True) else 1
    raise SystemExit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
