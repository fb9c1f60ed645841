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
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_prefixes  # noqa: E402

SYSNATIVE_LINE = b'"%WinDir%\\Sysnative\\winsat" formal -restart clean\r\n'
SYSTEM32_LINE = b'"%WinDir%\\system32\\winsat" formal -restart clean\r\n'
EXIT_LINE = b"exit\r\n"

# name: (WINEARCH, Windows version to report or None, line typed, stand-in expected)
SITUATIONS = {
    "win64": ("win64", None, SYSNATIVE_LINE, "system32"),
    "win32": ("win32", None, SYSTEM32_LINE, "system32"),
    "winxp64": ("win64", "winxp64", SYSTEM32_LINE, "syswow64"),
}
PREFIX = {name: os.path.join(wine_prefixes.PREFIXES, name) for name in SITUATIONS}


def setUpModule():
    # The two architectures boot side by side; the version-5 prefix is a copy of the
    # finished 64-bit one with its reported version changed.
    try:
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            list(pool.map(lambda name: wine_prefixes.make(name, *SITUATIONS[name][:2]), ("win64", "win32")))
        wine_prefixes.make("winxp64", *SITUATIONS["winxp64"][:2], copy_of=PREFIX["win64"])
    except BaseException:
        # unittest skips tearDownModule when the set-up fails, so end the servers here.
        tearDownModule()
        raise


def tearDownModule():
    for prefix in PREFIX.values():
        wine_prefixes.end(prefix)


class Run:
    """One run of the image in a prefix: its exit status, what it printed, what the
    interpreter received."""

    def __init__(self, situation, comspec=wine_prefixes.SHELL, arguments=(), timeout=60, **variables):
        with tempfile.TemporaryDirectory() as scratch:
            received = os.path.join(scratch, "received.bin")
            environment = wine_prefixes.environment(PREFIX[situation])
            environment["WINSAT_E2E_INPUT_LOG"] = wine_prefixes.windows_path(received)
            environment.update({f"WINSAT_E2E_{key.upper()}": str(value) for key, value in variables.items()})
            command = wine_prefixes.start_command(comspec, arguments=arguments)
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
        # The prefixes are independent, so the three runs go side by side.
        with concurrent.futures.ThreadPoolExecutor(len(SITUATIONS)) as pool:
            runs = dict(zip(SITUATIONS, pool.map(Run, SITUATIONS)))
        for situation, (_, _, line, stand_in) in SITUATIONS.items():
            with self.subTest(situation=situation):
                run = runs[situation]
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
