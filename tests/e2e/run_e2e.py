"""End-to-end tests: the finished image under Wine, against stand-in programs.

Three Wine prefixes are made once per run and shared by every case:
  win64    64-bit Windows: the 32-bit image runs under WOW64, takes the Sysnative prefix
           and must reach the stand-in tool in the native system32
  win32    32-bit Windows: no WOW64, the system32 prefix
  winxp64  64-bit Windows reporting major version 5: the system32 prefix without a WOW64
           query, which WOW64 redirection sends to the 32-bit stand-in in syswow64
Each prefix's wineserver is ended when the suite ends, pass or fail.

    python3 tests/e2e/run_e2e.py [unittest options]
"""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE = os.path.join(ROOT, "build", "image", "winsat-rerun.exe")
HELPERS = os.path.join(ROOT, "build", "e2e")
PREFIXES = os.path.join(ROOT, "build", "e2e", "prefixes")

SYSNATIVE_LINE = b'"%WinDir%\\Sysnative\\winsat" formal -restart clean\r\n'
SYSTEM32_LINE = b'"%WinDir%\\system32\\winsat" formal -restart clean\r\n'
EXIT_LINE = b"exit\r\n"

# name: (WINEARCH, Windows version to report or None, line typed, stand-in expected)
SITUATIONS = {
    "win64": ("win64", None, SYSNATIVE_LINE, "system32"),
    "win32": ("win32", None, SYSTEM32_LINE, "system32"),
    "winxp64": ("win64", "winxp64", SYSTEM32_LINE, "syswow64"),
}

SHELL = r"C:\e2e\shell.exe"


def wine_environment(prefix, arch=None):
    environment = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    environment.pop("DISPLAY", None)
    if arch:
        environment["WINEARCH"] = arch
    return environment


def make_prefix(name):
    arch, version, _, _ = SITUATIONS[name]
    prefix = os.path.join(PREFIXES, name)
    shutil.rmtree(prefix, ignore_errors=True)
    os.makedirs(PREFIXES, exist_ok=True)
    environment = wine_environment(prefix, arch)
    subprocess.run(["wineboot", "-i"], env=environment, check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if version:
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/t", "REG_SZ",
                        "/d", version, "/f"], env=environment, check=True, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-w"], env=environment, check=True, timeout=60)

    windows = os.path.join(prefix, "drive_c", "windows")
    programs = os.path.join(prefix, "drive_c", "e2e")
    os.makedirs(programs)
    shutil.copy(IMAGE, os.path.join(programs, "winsat-rerun.exe"))
    shutil.copy(os.path.join(HELPERS, "starter.exe"), os.path.join(programs, "starter.exe"))
    shutil.copy(os.path.join(HELPERS, "stand_in_interpreter.exe"), os.path.join(programs, "shell.exe"))
    shutil.copy(os.path.join(HELPERS, "stand_in_tool_system32.exe"), os.path.join(windows, "system32", "winsat.exe"))
    if os.path.isdir(os.path.join(windows, "syswow64")):
        shutil.copy(os.path.join(HELPERS, "stand_in_tool_syswow64.exe"),
                    os.path.join(windows, "syswow64", "winsat.exe"))
    return prefix


def end_wineservers():
    for name in SITUATIONS:
        prefix = os.path.join(PREFIXES, name)
        if os.path.isdir(prefix):
            subprocess.run(["wineserver", "-k"], env=wine_environment(prefix), timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def setUpModule():
    with concurrent.futures.ThreadPoolExecutor(len(SITUATIONS)) as pool:
        list(pool.map(make_prefix, SITUATIONS))


def tearDownModule():
    end_wineservers()


class Run:
    """One run of the image in a prefix: its exit status, what it printed, what the
    interpreter received."""

    def __init__(self, situation, comspec=SHELL, arguments=(), timeout=60, **variables):
        prefix = os.path.join(PREFIXES, situation)
        with tempfile.TemporaryDirectory() as scratch:
            received = os.path.join(scratch, "received.bin")
            environment = wine_environment(prefix)
            environment["WINSAT_E2E_INPUT_LOG"] = windows_path(received)
            environment.update({f"WINSAT_E2E_{key.upper()}": str(value) for key, value in variables.items()})
            setting = "-ComSpec" if comspec is None else f"ComSpec={comspec}"
            command = ["wine", r"C:\e2e\starter.exe", setting, "--", r"C:\e2e\winsat-rerun.exe", *arguments]
            completed = subprocess.run(command, env=environment, capture_output=True, timeout=timeout)
            self.status = completed.returncode
            self.output = completed.stdout
            self.errors = completed.stderr
            self.received = b""
            if os.path.exists(received):
                with open(received, "rb") as log:
                    self.received = log.read()


def random_output(count, seed):
    """The bytes the stand-in tool prints in random mode, in order."""
    state = seed
    mask = 0xFFFFFFFF

    def step():
        nonlocal state
        state ^= (state << 13) & mask
        state ^= state >> 17
        state ^= (state << 5) & mask
        return state

    chunks = []
    left = count
    while left > 0:
        size = min(1 + step() % 3000, left)
        chunks.append(bytes(step() >> 24 for _ in range(size)))
        left -= size
    return b"".join(chunks)


class EachSituation(unittest.TestCase):
    def test_runs_the_native_tool_through_the_interpreter(self):
        for situation, (_, _, line, stand_in) in SITUATIONS.items():
            with self.subTest(situation=situation):
                run = Run(situation)
                self.assertEqual(run.status, 0, run.errors)
                self.assertEqual(run.output, f"winsat stand-in in {stand_in}: formal -restart clean\r\n".encode())
                self.assertEqual(run.received, line + EXIT_LINE)
                self.assertNotIn(b"\0", run.received)


class ExitStatus(unittest.TestCase):
    def test_interpreter_exit_code_does_not_matter(self):
        run = Run("win64", shell_exit=5, tool_exit=3)
        self.assertEqual(run.status, 0)
        self.assertIn(b"winsat stand-in", run.output)

    def test_no_interpreter_gives_1_and_prints_nothing(self):
        for name, comspec in (("unset", None), ("missing file", r"C:\e2e\missing.exe")):
            with self.subTest(comspec=name):
                run = Run("win64", comspec=comspec)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.output, b"")
                self.assertEqual(run.received, b"")


class Relay(unittest.TestCase):
    def test_a_mebibyte_of_random_bytes_over_both_streams_arrives_intact(self):
        count, seed = (1 << 20) + 12345, 20261220
        expected = random_output(count, seed)
        self.assertIn(b"\0", expected)
        run = Run("win64", timeout=180, tool_mode="random", tool_bytes=count, tool_seed=seed)
        self.assertEqual(run.status, 0)
        self.assertEqual(len(run.output), len(expected))
        self.assertTrue(run.output == expected, "the relayed bytes differ from those printed")

    def test_one_large_write_arrives_whole(self):
        count = 300000
        run = Run("win64", timeout=120, tool_mode="burst", tool_bytes=count)
        self.assertEqual(run.status, 0)
        self.assertTrue(run.output == bytes(ord("A") + i % 26 for i in range(count)))

    def test_a_silent_tool(self):
        run = Run("win64", tool_mode="silent")
        self.assertEqual((run.status, run.output), (0, b""))

    def test_a_line_after_a_pause(self):
        run = Run("win64", tool_mode="pause", tool_pause_ms=1500)
        self.assertEqual((run.status, run.output), (0, b"one line after the pause\r\n"))

    def test_arguments_change_nothing(self):
        plain = Run("win64")
        with_arguments = Run("win64", arguments=("/quick", "-restart", "%WinDir%\\evil"))
        self.assertEqual((with_arguments.status, with_arguments.output, with_arguments.received),
                         (plain.status, plain.output, plain.received))


if __name__ == "__main__":
    unittest.main(verbosity=2)
