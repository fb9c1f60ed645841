"""End-to-end tests: the finished image under Wine, against the harness's stand-ins.

Each row of SITUATIONS is one Wine prefix, made once per run and shared by every case;
each prefix's wineserver is ended when the suite ends, pass or fail.

    python3 tests/e2e/run_e2e.py [unittest options]
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "wine_harness"))
import wine_harness  # noqa: E402


class Situation:
    def __init__(self, arch, version, copy_of, directory, reached, meaning):
        self.arch = arch            # WINEARCH of the prefix
        self.version = version      # the Windows version it reports, or None for its own
        self.copy_of = copy_of      # made as a copy of that situation's prefix, or booted
        self.directory = directory  # the tool directory the program must choose
        self.reached = reached      # the system directory whose stand-in tool must answer
        self.meaning = meaning


# The platform situations the image is run in, one prefix each.
SITUATIONS = {
    "win64": Situation("win64", None, None, "Sysnative", "system32",
                       "64-bit Windows: the 32-bit image runs under WOW64 and reaches the native system32"),
    "win32": Situation("win32", None, None, "system32", "system32",
                       "32-bit Windows: no WOW64"),
    "winxp64": Situation("win64", "winxp64", "win64", "system32", "syswow64",
                         "64-bit Windows reporting major version 5: no WOW64 query, so WOW64 "
                         "redirection sends system32 to the 32-bit stand-in in syswow64"),
}
PREFIX = {name: os.path.join(wine_harness.PREFIXES, name) for name in SITUATIONS}


def make(name):
    situation = SITUATIONS[name]
    copy_of = PREFIX[situation.copy_of] if situation.copy_of else None
    wine_harness.make(name, situation.arch, situation.version, copy_of=copy_of)


def setUpModule():
    # The booted prefixes come up side by side; the copies follow from the finished ones.
    try:
        booted = [name for name, situation in SITUATIONS.items() if not situation.copy_of]
        with concurrent.futures.ThreadPoolExecutor(len(booted)) as pool:
            list(pool.map(make, booted))
        for name in set(SITUATIONS) - set(booted):
            make(name)
    except BaseException:
        # unittest skips tearDownModule when the set-up fails, so end the servers here.
        tearDownModule()
        raise


def tearDownModule():
    for prefix in PREFIX.values():
        wine_harness.end(prefix)


class Run:
    """One run of the image in a prefix: its exit status, what it printed, what the
    interpreter received."""

    def __init__(self, situation, comspec=wine_harness.INTERPRETER, arguments=(), timeout=60, **settings):
        with tempfile.TemporaryDirectory() as scratch:
            received = os.path.join(scratch, "received.bin")
            environment = wine_harness.environment(PREFIX[situation], input_log=wine_harness.windows_path(received),
                                                   **settings)
            command = wine_harness.start_command(comspec, arguments=arguments)
            completed = subprocess.run(command, env=environment, capture_output=True, timeout=timeout)
            self.status = completed.returncode
            self.output = completed.stdout
            self.errors = completed.stderr
            self.received = b""
            if os.path.exists(received):
                with open(received, "rb") as log:
                    self.received = log.read()


class EachSituation(unittest.TestCase):
    def test_runs_the_native_tool_through_the_interpreter(self):
        # The prefixes are independent, so the runs go side by side.
        with concurrent.futures.ThreadPoolExecutor(len(SITUATIONS)) as pool:
            runs = dict(zip(SITUATIONS, pool.map(Run, SITUATIONS)))
        for name, situation in SITUATIONS.items():
            with self.subTest(situation=name):
                run = runs[name]
                self.assertEqual(run.status, 0, run.errors)
                self.assertEqual(run.output, wine_harness.tool_line(situation.reached))
                self.assertEqual(run.received, wine_harness.TYPED_LINES[situation.directory] + wine_harness.EXIT_LINE)
                self.assertNotIn(b"\0", run.received)


class ExitStatus(unittest.TestCase):
    def test_interpreter_exit_code_does_not_matter(self):
        run = Run("win64", interpreter_exit=5, tool_exit=3)
        self.assertEqual(run.status, 0)
        self.assertIn(b"winsat stand-in", run.output)

    def test_no_interpreter_gives_1_and_prints_nothing(self):
        for name, comspec in (("unset", None), ("missing file", r"C:\harness\missing.exe")):
            with self.subTest(comspec=name):
                run = Run("win64", comspec=comspec)
                self.assertEqual(run.status, 1)
                self.assertEqual(run.output, b"")
                self.assertEqual(run.received, b"")


class Relay(unittest.TestCase):
    def test_a_mebibyte_of_random_bytes_over_both_streams_arrives_intact(self):
        count, seed = (1 << 20) + 12345, 20261220
        expected = wine_harness.random_output(count, seed)
        self.assertIn(b"\0", expected)
        run = Run("win64", timeout=180, tool_mode="random", tool_bytes=count, tool_seed=seed)
        self.assertEqual(run.status, 0)
        self.assertEqual(len(run.output), len(expected))
        self.assertTrue(run.output == expected, "the relayed bytes differ from those printed")

    def test_one_large_write_arrives_whole(self):
        count = 300000
        run = Run("win64", timeout=120, tool_mode="burst", tool_bytes=count)
        self.assertEqual(run.status, 0)
        self.assertTrue(run.output == wine_harness.burst_output(count))

    def test_a_silent_tool(self):
        run = Run("win64", tool_mode="silent")
        self.assertEqual((run.status, run.output), (0, b""))

    def test_a_line_after_a_pause(self):
        run = Run("win64", tool_mode="pause", tool_pause_ms=1500)
        self.assertEqual((run.status, run.output), (0, wine_harness.PAUSE_LINE))

    def test_arguments_change_nothing(self):
        plain = Run("win64")
        with_arguments = Run("win64", arguments=("/quick", "-restart", "%WinDir%\\evil"))
        self.assertEqual((with_arguments.status, with_arguments.output, with_arguments.received),
                         (plain.status, plain.output, plain.received))


if __name__ == "__main__":
    unittest.main(verbosity=2)
