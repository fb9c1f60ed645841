# SPDX-License-Identifier: MIT
"""Prints what the finished image says of itself: header settings, imports, resources.

It reads the file back with pefile, independently of the tool chain that wrote it.
"""

import hashlib
import sys

import pefile


def main(path):
    with open(path, "rb") as image:
        data = image.read()
    pe = pefile.PE(data=data)
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    print(f"{path}: {len(data)} bytes, SHA-256 {hashlib.sha256(data).hexdigest()}")
    print(f"  Machine {header.Machine:#06x} ({'PE32' if optional.Magic == 0x10B else 'not PE32'}), "
          f"Characteristics {header.Characteristics:#06x}, Subsystem {optional.Subsystem}, "
          f"DllCharacteristics {optional.DllCharacteristics:#06x}, CheckSum {optional.CheckSum}")
    print(f"  versions: OS {optional.MajorOperatingSystemVersion}.{optional.MinorOperatingSystemVersion}, "
          f"subsystem {optional.MajorSubsystemVersion}.{optional.MinorSubsystemVersion}, "
          f"image {optional.MajorImageVersion}.{optional.MinorImageVersion}")
    print(f"  stack {optional.SizeOfStackReserve}/{optional.SizeOfStackCommit}, "
          f"heap {optional.SizeOfHeapReserve}/{optional.SizeOfHeapCommit} (reserve/commit)")
    sections = [(s.Name.rstrip(b"\0").decode(), s.Misc_VirtualSize, s.SizeOfRawData) for s in pe.sections]
    print("  sections (used/in file): " + ", ".join(f"{name} {used}/{raw}" for name, used, raw in sections))
    for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", []):
        print(f"  imports {entry.dll.decode()}: {len(entry.imports)} functions")
    resources = pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []
    for kind in resources:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                struct = language.data.struct
                first_line = pe.get_data(struct.OffsetToData, struct.Size).split(b"\r\n")[0]
                print(f"  resource type {kind.id}, id {name.id}, language {language.id}, "
                      f"code page {struct.CodePage}: {struct.Size} bytes, {first_line[3:].decode()}")


if __name__ == "__main__":
    main(sys.argv[1])
