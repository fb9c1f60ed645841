# SPDX-License-Identifier: MIT
"""Reads the finished winsat-rerun.exe back with pefile and checks its form.

Run with Debian's /usr/bin/python3 (python3-pefile):
    /usr/bin/python3 tests/image/check_image.py build/image/winsat-rerun.exe
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.parsers.expat

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE = os.environ.get("WINSAT_IMAGE", os.path.join(ROOT, "build", "image", "winsat-rerun.exe"))
MANIFEST = os.path.join(ROOT, "image", "winsat-rerun.manifest")
IMPORTS = os.path.join(ROOT, "image", "kernel32.def")

ASM_V1 = "urn:schemas-microsoft-com:asm.v1"
ASM_V3 = "urn:schemas-microsoft-com:asm.v3"
WINDOWS_SETTINGS_2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"


def import_list():
    """The function names of image/kernel32.def, without their argument sizes."""
    names, exports = [], False
    with open(IMPORTS) as listing:
        for line in listing:
            line = line.split(";")[0].strip()
            if exports and line:
                names.append(line.split("@")[0])
            exports = exports or line == "EXPORTS"
    return names


def load():
    with open(IMAGE, "rb") as image:
        data = image.read()
    return data, pefile.PE(data=data)


class Header(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data, cls.pe = load()

    def test_header_table(self):
        file_header = self.pe.FILE_HEADER
        optional = self.pe.OPTIONAL_HEADER
        rows = [
            ("Machine", file_header.Machine, 0x14C),
            ("optional header magic (PE32)", optional.Magic, 0x10B),
            ("Characteristics", file_header.Characteristics, 0x0102),
            ("Subsystem", optional.Subsystem, 3),
            ("MajorOperatingSystemVersion", optional.MajorOperatingSystemVersion, 6),
            ("MinorOperatingSystemVersion", optional.MinorOperatingSystemVersion, 0),
            ("MajorSubsystemVersion", optional.MajorSubsystemVersion, 6),
            ("MinorSubsystemVersion", optional.MinorSubsystemVersion, 0),
            ("MajorImageVersion", optional.MajorImageVersion, 0),
            ("MinorImageVersion", optional.MinorImageVersion, 0),
            ("DllCharacteristics", optional.DllCharacteristics, 0x8140),
            ("SizeOfStackReserve", optional.SizeOfStackReserve, 1 << 20),
            ("SizeOfStackCommit", optional.SizeOfStackCommit, 4096),
            ("SizeOfHeapReserve", optional.SizeOfHeapReserve, 1 << 20),
            ("SizeOfHeapCommit", optional.SizeOfHeapCommit, 4096),
            ("CheckSum", optional.CheckSum, 0),
        ]
        for name, actual, expected in rows:
            with self.subTest(field=name):
                self.assertEqual(actual, expected, f"{name} is {actual:#x}, not {expected:#x}")

    def test_no_time_stamp_and_no_debug_directory(self):
        self.assertEqual(self.pe.FILE_HEADER.TimeDateStamp, 0)
        debug = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]]
        self.assertEqual(debug.Size, 0)

    def test_imports_kernel32_alone(self):
        self.assertTrue(hasattr(self.pe, "DIRECTORY_ENTRY_IMPORT"))
        libraries = [entry.dll.decode().lower() for entry in self.pe.DIRECTORY_ENTRY_IMPORT]
        self.assertEqual(libraries, ["kernel32.dll"])
        for entry in ("IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT", "IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT",
                      "IMAGE_DIRECTORY_ENTRY_EXPORT", "IMAGE_DIRECTORY_ENTRY_TLS"):
            with self.subTest(directory=entry):
                self.assertEqual(self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY[entry]].Size, 0)

    def test_imports_are_exactly_the_functions_of_the_import_list(self):
        imported = sorted(i.name.decode() for i in self.pe.DIRECTORY_ENTRY_IMPORT[0].imports)
        self.assertEqual(imported, sorted(import_list()))

    def test_keeps_base_relocations(self):
        relocations = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
        self.assertGreater(relocations.Size, 0)
        self.assertTrue(hasattr(self.pe, "DIRECTORY_ENTRY_BASERELOC"))
        entries = sum(len(block.entries) for block in self.pe.DIRECTORY_ENTRY_BASERELOC)
        self.assertGreater(entries, 0)

    def test_carries_no_signature(self):
        security = self.pe.OPTIONAL_HEADER.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
        self.assertEqual((security.VirtualAddress, security.Size), (0, 0))

    def test_holds_no_build_path(self):
        for encoded in (ROOT.encode(), ROOT.encode("utf-16-le")):
            self.assertNotIn(encoded, self.data)

    def test_at_most_8_kib(self):
        self.assertLessEqual(len(self.data), 8192)


# SSE and MMX instructions that name no vector register; every other one names one.
VECTOR_MNEMONICS = {"emms", "femms", "ldmxcsr", "stmxcsr", "sfence", "lfence", "mfence", "movnti", "clflush",
                    "prefetchnta", "prefetcht0", "prefetcht1", "prefetcht2", "maskmovq", "fxsave", "fxrstor"}
VECTOR_REGISTER = re.compile(r"%(?:[xyz]mm|mm)\d")


def vector_instructions(path):
    """The SSE or MMX instructions in the code of an image or object, as objdump prints them."""
    listing = subprocess.run([shutil.which("llvm-objdump") or "llvm-objdump-14", "-d", "--no-show-raw-insn",
                              os.path.abspath(path)], check=True, capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        match = re.match(r"\s*[0-9a-f]+:\s+(\S+)\s*(.*)", line)
        if match and (match.group(1) in VECTOR_MNEMONICS or VECTOR_REGISTER.search(match.group(2))):
            found.append(line.strip())
    return found


class Instructions(unittest.TestCase):
    def test_code_holds_no_sse_or_mmx_instruction(self):
        self.assertEqual(vector_instructions(IMAGE), [])

    def test_the_check_finds_them_in_a_probe_built_with_them(self):
        with tempfile.TemporaryDirectory() as scratch:
            probe = os.path.join(scratch, "vector_probe.obj")
            subprocess.run(["clang++", "--target=i686-w64-windows-gnu", "-march=i686", "-msse2", "-mfpmath=sse",
                            "-O2", "-c", "-o", probe, "--", os.path.join(os.path.dirname(__file__), "vector_probe.cpp")],
                           check=True)
            found = vector_instructions(probe)
        mnemonics = {line.split()[1] for line in found}
        for expected in ("addps", "paddb", "emms", "ldmxcsr", "sfence", "mulsd"):
            with self.subTest(instruction=expected):
                self.assertIn(expected, mnemonics)


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data, cls.pe = load()
        with open(MANIFEST, "rb") as manifest:
            cls.manifest = manifest.read()

    def test_manifest_is_the_only_resource_in_its_place(self):
        leaves = []
        for kind in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            for name in kind.directory.entries:
                for language in name.directory.entries:
                    leaves.append((kind.id, name.id, language.id, language.data.struct.CodePage))
        self.assertEqual(leaves, [(24, 1, 1033, 0)])

    def test_resource_bytes_are_the_manifest_file(self):
        entry = self.pe.DIRECTORY_ENTRY_RESOURCE.entries[0].directory.entries[0].directory.entries[0]
        bytes_in_image = self.pe.get_data(entry.data.struct.OffsetToData, entry.data.struct.Size)
        self.assertEqual(bytes_in_image, self.manifest)


class Manifest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(MANIFEST, "rb") as manifest:
            cls.manifest = manifest.read()

    def test_encoding_and_lines(self):
        self.assertEqual(len(self.manifest), 559)
        self.assertTrue(self.manifest.startswith(b"\xef\xbb\xbf"))
        declaration, rest = self.manifest[3:].split(b"\r\n", 1)
        self.assertEqual(declaration, b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>')
        self.assertTrue(rest.startswith(b"<assembly "))
        self.assertTrue(rest.endswith(b"</assembly>"), "no line end after the closing tag")
        self.assertNotIn(b"\n", rest)
        self.assertNotIn(b"\r", rest)
        self.assertNotIn(b"> ", rest)
        self.assertNotIn(b" <", rest)
        rest.decode("utf-8")

    def test_elements_attributes_and_namespaces_in_order(self):
        events = []
        parser = xml.parsers.expat.ParserCreate()
        parser.ordered_attributes = True
        parser.StartElementHandler = lambda name, attributes: events.append(
            ("start", name, list(zip(attributes[0::2], attributes[1::2]))))
        parser.EndElementHandler = lambda name: events.append(("end", name))
        parser.CharacterDataHandler = lambda text: events.append(("text", text))
        parser.Parse(self.manifest, True)
        self.assertEqual(events, [
            ("start", "assembly", [("xmlns", ASM_V1), ("manifestVersion", "1.0")]),
            ("start", "trustInfo", [("xmlns", ASM_V3)]),
            ("start", "security", []),
            ("start", "requestedPrivileges", []),
            ("start", "requestedExecutionLevel", [("level", "requireAdministrator"), ("uiAccess", "false")]),
            ("end", "requestedExecutionLevel"),
            ("end", "requestedPrivileges"),
            ("end", "security"),
            ("end", "trustInfo"),
            ("start", "application", [("xmlns", ASM_V3)]),
            ("start", "windowsSettings", []),
            ("start", "dpiAware", [("xmlns", WINDOWS_SETTINGS_2005)]),
            ("text", "true"),
            ("end", "dpiAware"),
            ("end", "windowsSettings"),
            ("end", "application"),
            ("end", "assembly"),
        ])

    def test_execution_level_has_a_separate_end_tag(self):
        self.assertIn(b'uiAccess="false"></requestedExecutionLevel>', self.manifest)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        IMAGE = sys.argv.pop(1)
    unittest.main(verbosity=2)
