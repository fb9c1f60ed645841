# SPDX-License-Identifier: MIT
"""End-to-end tests: the finished image under Wine, against the harness's stand-ins and
Wine's own cmd.exe.

Each row of SITUATIONS is one situation the image must run in to its end: a platform, with
a Wine prefix of its own, made once per run and shared by every case, or an interpreter or
tool in the 64-bit one. Each prefix's wineserver is ended when the suite ends, pass or fail.

    python3 tests/e2e/run_e2e.py [unittest options]
"""

import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path[:0] = [os.path.join(ROOT, "wine_harness"), os.path.join(ROOT, "release")]
import environment  # noqa: E402
import wine_harness  # noqa: E402

# The program that ships: the one the release environment made, whatever this machine's
# own compiler makes of the source.
IMAGE = wine_harness.chosen_image(os.path.join(ROOT, environment.RELEASE_IMAGE))


class Situation:
    def __init__(self, meaning, directory, reached, arch="win64", version=None, copy_of=None, runs_in=None,
                 comspec=wine_harness.INTERPRETER, **settings):
        self.meaning = meaning
        self.directory = directory  # the tool directory the program must choose
        self.reached = reached      # the system directory whose stand-in tool must answer
        self.arch = arch            # WINEARCH of its own prefix
        self.version = version      # the Windows version that prefix reports, or None for its own
        self.copy_of = copy_of      # that prefix made as a copy of another situation's, or booted
        self.runs_in = runs_in      # the situation whose prefix it shares, or None for its own
        self.comspec = comspec      # the interpreter ComSpec names
        self.settings = settings    # what the stand-ins are told (wine_harness.VARIABLES)


# The situations the image must run in to its end, with status 0, the tool's line relayed.
SITUATIONS = {
    "win64": Situation("64-bit Windows: the 32-bit image runs under WOW64 and reaches the native system32",
                       "Sysnative", "system32"),
    "win32": Situation("32-bit Windows: no WOW64", "system32", "system32", arch="win32"),
    "winxp64": Situation("64-bit Windows reporting major version 5: no WOW64 query, so WOW64 redirection "
                         "sends system32 to the 32-bit stand-in in syswow64",
                         "system32", "syswow64", version="winxp64", copy_of="win64"),
    "wine-cmd": Situation("Wine's own cmd.exe, an interpreter no one here wrote: it prints its banner and "
                          "prompts, and loses what follows the first line of a read, \"exit\" included",
                          "Sysnative", "system32", runs_in="win64", comspec=wine_harness.WINE_CMD),
    "lossy-interpreter": Situation("an interpreter that loses what follows the first line of a read, and "
                                   "then reads to the end of its input",
                                   "Sysnative", "system32", runs_in="win64", interpreter_mode="first-line"),
    "stdin-tool": Situation("a tool that reads the standard input it inherits to its end before it prints",
                            "Sysnative", "system32", runs_in="win64", tool_mode="stdin"),
}
PREFIX = {name: os.path.join(wine_harness.PREFIXES, situation.runs_in or name)
          for name, situation in SITUATIONS.items()}
OWN_PREFIXES = [name for name, situation in SITUATIONS.items() if not situation.runs_in]

# Copies of the stand-in interpreter that ComSpec may name, installed in the 64-bit prefix:
# a path with blanks and letters outside ASCII, and paths of exactly 259 characters (the
# longest that fits the program's storage) and 260 (one too long).
UNICODE_INTERPRETER = "C:\\Program Files\\\u00c5sa \u00dcn\u00efcode\\int\u00e9rpr\u00e8te.exe"


def interpreter_path_of_length(length):
    folder = "C:\\harness\\long\\"
    name = "\\interpreter.exe"
    return folder + "d" * (length - len(folder) - len(name)) + name


INTERPRETER_COPIES = (UNICODE_INTERPRETER, interpreter_path_of_length(259), interpreter_path_of_length(260))
DISPLAY = {}


# The mutation run starts this suite many times in one copy of the tree; with this set, the
# prefixes its first start made serve the later ones, with the image copied in afresh.
KEEP_PREFIXES = os.environ.get("WINSAT_E2E_KEEP_PREFIXES") == "1"


def make(name):
    situation = SITUATIONS[name]
    copy_of = PREFIX[situation.copy_of] if situation.copy_of else None
    wine_harness.make(name, situation.arch, situation.version, keep=KEEP_PREFIXES, copy_of=copy_of, image=IMAGE)


def setUpModule():
    if not os.path.isfile(IMAGE):
        raise SystemExit(f"run_e2e: {IMAGE} is missing; script/release makes it")
    # The booted prefixes come up side by side; the copies follow from the finished ones.
    try:
        booted = [name for name in OWN_PREFIXES if not SITUATIONS[name].copy_of]
        with concurrent.futures.ThreadPoolExecutor(len(booted)) as pool:
            list(pool.map(make, booted))
        for name in set(OWN_PREFIXES) - set(booted):
            make(name)
        for path in INTERPRETER_COPIES:
            wine_harness.install(PREFIX["win64"], "stand_in_interpreter.exe", path)
        DISPLAY["server"], DISPLAY["name"] = wine_harness.start_display()
    except BaseException:
        # unittest skips tearDownModule when the set-up fails, so end the servers here.
        tearDownModule()
        raise


def tearDownModule():
    for prefix in set(PREFIX.values()):
        wine_harness.end(prefix)
    if "server" in DISPLAY:
        server = DISPLAY.pop("server")
        server.kill()
        server.wait(timeout=60)
        server.stdout.close()


class Run:
    """One run of the image in a situation's prefix: its exit status, what it printed (to the
    starter's output, or with to_file to a file of its own), what the interpreter received,
    and what the tool read of the input it inherited."""

    def __init__(self, situation, comspec=wine_harness.INTERPRETER, arguments=(), options=(), timeout=60,
                 display=None, to_file=False, **settings):
        with tempfile.TemporaryDirectory() as scratch:
            received = os.path.join(scratch, "received.bin")
            taken = os.path.join(scratch, "taken.txt")
            tool_input = os.path.join(scratch, "tool_input.bin")
            redirected = os.path.join(scratch, "stdout.bin")
            if to_file:
                options = ("--stdout=file:" + wine_harness.windows_path(redirected), *options)
            environment = wine_harness.environment(PREFIX[situation], display=display,
                                                   input_log=wine_harness.windows_path(received),
                                                   tool_log=wine_harness.windows_path(taken),
                                                   tool_input_log=wine_harness.windows_path(tool_input), **settings)
            command = wine_harness.start_command(comspec, arguments=arguments, options=options)
            try:
                completed = subprocess.run(command, env=environment, capture_output=True, timeout=timeout)
                self.status = completed.returncode
                self.output = completed.stdout
                self.errors = completed.stderr
            except subprocess.TimeoutExpired as expired:
                # A run that does not end by itself has no status; what it printed is kept.
                self.status = None
                self.output = expired.stdout or b""
                self.errors = f"the run did not end within {timeout} s".encode()
            self.redirected = None
            if to_file:
                with open(redirected, "rb") as written:
                    self.redirected = written.read()
            self.received = read_if_there(received)
            self.tool_received = read_if_there(tool_input)
            # How many of the tool's bytes reached its reader, the program's relay.
            self.tool_bytes_taken = None
            if os.path.exists(taken):
                with open(taken) as log:
                    self.tool_bytes_taken = int(log.read())


def read_if_there(path):
    if not os.path.exists(path):
        return b""
    with open(path, "rb") as log:
        return log.read()


def run_in(name):
    situation = SITUATIONS[name]
    return Run(name, comspec=situation.comspec, **situation.settings)


class EachSituation(unittest.TestCase):
    def test_runs_the_native_tool_through_the_interpreter_to_its_end(self):
        # The runs are independent, so they go side by side; each ends by itself or fails
        # at its time-out.
        with concurrent.futures.ThreadPoolExecutor(len(SITUATIONS)) as pool:
            runs = dict(zip(SITUATIONS, pool.map(run_in, SITUATIONS)))
        for name, situation in SITUATIONS.items():
            with self.subTest(situation=name):
                run = runs[name]
                self.assertEqual(run.status, 0, run.errors)
                line = wine_harness.tool_line(situation.reached)
                if situation.comspec == wine_harness.WINE_CMD:
                    # Its banner first, and the tool's line among its prompts. It logs no input.
                    self.assertTrue(run.output.startswith(wine_harness.WINE_CMD_BANNER), run.output)
                    self.assertIn(line, run.output)
                else:
                    self.assertEqual(run.output, line)
                    # The interpreter reads what it reads, and a tool that reads its input
                    # takes whatever the interpreter had not yet read: "exit" as well, when
                    # the interpreter read the command line alone. Together they read
                    # exactly what was typed, in order.
                    self.assertEqual(run.received + run.tool_received, wine_harness.typed_input(situation.directory))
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


class WaysOfStarting(unittest.TestCase):
    """The program started as users start it, each way ending with status 0 and the
    interpreter receiving exactly the two lines."""

    def assertRanToItsEnd(self, run):
        self.assertEqual(run.status, 0, run.errors)
        self.assertEqual(run.received, wine_harness.typed_input("Sysnative"))

    def test_from_a_desktop_shortcut_it_shows_the_output_in_a_console_of_its_own(self):
        # No console and no standard handles: the program's own console gets everything.
        with tempfile.TemporaryDirectory() as scratch:
            screen = os.path.join(scratch, "screen.txt")
            run = Run("win64", options=("--detached", "--screen=" + wine_harness.windows_path(screen)),
                      display=DISPLAY["name"])
            with open(screen, "rb") as shown:
                text = shown.read()
        self.assertRanToItsEnd(run)
        self.assertEqual(run.output, b"", "nothing reaches the starter's own output")
        self.assertEqual(text.strip(b"\n"), wine_harness.tool_line("system32").rstrip(b"\r\n"))

    def test_output_redirected_to_a_file_keeps_every_byte_of_both_streams(self):
        count, seed = 200000, 77
        run = Run("win64", to_file=True, timeout=120, tool_mode="random", tool_bytes=count, tool_seed=seed)
        kept = run.redirected
        self.assertRanToItsEnd(run)
        expected = wine_harness.random_output(count, seed)
        self.assertIn(b"\0", expected)
        self.assertEqual(len(kept), len(expected))
        self.assertTrue(kept == expected, "the file differs from what the tool printed")

    def test_output_that_takes_nothing_stops_neither_the_relay_nor_the_exit(self):
        # Had the relay stopped early, the tool's writes would have found no reader.
        count = 200000
        for target in ("nul", "invalid", "broken-pipe"):
            with self.subTest(stdout=target):
                run = Run("win64", options=("--stdout=" + target,), timeout=120,
                          tool_mode="random", tool_bytes=count, tool_seed=3)
                self.assertRanToItsEnd(run)
                self.assertEqual(run.tool_bytes_taken, count, "every byte the tool printed was relayed")


class InterpreterPaths(unittest.TestCase):
    def test_paths_that_fit_run_and_one_too_long_gives_1(self):
        for name, comspec, runs in (("blanks and letters outside ASCII", UNICODE_INTERPRETER, True),
                                    ("259 characters", interpreter_path_of_length(259), True),
                                    ("260 characters", interpreter_path_of_length(260), False)):
            with self.subTest(comspec=name):
                run = Run("win64", comspec=comspec)
                if runs:
                    self.assertEqual(run.status, 0, run.errors)
                    self.assertEqual(run.output, wine_harness.tool_line("system32"))
                    self.assertEqual(run.received, wine_harness.typed_input("Sysnative"))
                else:
                    self.assertEqual((run.status, run.output, run.received), (1, b"", b""))


class AbnormalEnd(unittest.TestCase):
    def test_memory_running_out_ends_it_with_the_whole_hresult_and_keeps_what_it_relayed(self):
        # Once the relay is under way, the starter takes every piece of address space the
        # program could still be given, while the tool prints megabytes: the next growth of
        # the captured text fails.
        count, seed = 4 << 20, 5
        run = Run("win64", to_file=True, options=("--reserve-after-bytes=20000", "--report-status"),
                  timeout=120, tool_mode="random", tool_bytes=count, tool_seed=seed)
        relayed = run.redirected
        reported = [line for line in run.errors.decode(errors="replace").splitlines()
                    if line.startswith("exit status ")]
        self.assertEqual(reported, ["exit status 0x8007000E"], run.errors)
        self.assertEqual(run.status, 0x0E, "Linux sees the low byte of E_OUTOFMEMORY")
        expected = wine_harness.random_output(count, seed)
        self.assertGreaterEqual(len(relayed), 20000)
        self.assertLess(len(relayed), len(expected))
        self.assertTrue(expected.startswith(relayed), "only what the tool printed, in order, and nothing else")


if __name__ == "__main__":
    unittest.main(verbosity=2)
