# SPDX-License-Identifier: MIT
"""The Wine harness: prefixes that hold the image and the stand-in programs, how a run
is started in one, and what the stand-ins are told and print.

The end-to-end suite (tests/e2e), script/try and the benchmark (bench/) share it. A
prefix gets the image, the starter and the stand-in interpreter in C:\\harness, and the
stand-in tool as winsat.exe in each of its system directories. The facts the stand-ins
share with this module are in stand_in_protocol.h, their C++ side.

    python3 wine_harness/wine_harness.py try     (what script/try runs)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def chosen_image(default):
    """The image a run puts into its prefix: WINSAT_IMAGE names another than the default,
    such as a mutant's, or one built to show that a case can fail."""
    return os.environ.get("WINSAT_IMAGE") or default


# What script/try and the benchmark run: this machine's own build.
IMAGE = chosen_image(os.path.join(ROOT, "build", "image", "winsat-rerun.exe"))
HELPERS = os.path.join(ROOT, "build", "helpers")
PREFIXES = os.path.join(ROOT, "build", "prefixes")

STARTER = r"C:\harness\starter.exe"
INTERPRETER = r"C:\harness\interpreter.exe"
PROGRAM = r"C:\harness\winsat-rerun.exe"
# Wine's own command interpreter, which every prefix has; ComSpec names it there.
WINE_CMD = r"C:\windows\system32\cmd.exe"
# What Wine's cmd.exe prints first, as Windows' own does.
WINE_CMD_BANNER = b"Microsoft Windows"

# What the program types into the interpreter: the quoted tool path in the directory it
# chooses, Sysnative or system32, then these arguments, and then the exit line.
ARGUMENTS = "formal -restart clean"
EXIT_LINE = b"exit\r\n"


def typed_line(directory):
    """The command line the program types when it chooses that tool directory."""
    return f'"%WinDir%\\{directory}\\winsat" {ARGUMENTS}\r\n'.encode()


def typed_input(directory):
    """Everything the program types into the interpreter when it chooses that directory."""
    return typed_line(directory) + EXIT_LINE


def relay_chunk_bytes():
    """The most the program relays in one cycle, read from its one definition."""
    with open(os.path.join(ROOT, "launcher", "shell_runner.h")) as header:
        return int(re.search(r"RelayChunkBytes = (\d+);", header.read()).group(1))


# ----- The stand-ins' protocol, read from its one spelling, stand_in_protocol.h.

def _protocol():
    with open(os.path.join(ROOT, "wine_harness", "stand_in_protocol.h")) as header:
        return header.read()


def _text_constant(name):
    literal = re.search(rf'inline constexpr char {name}\[\] = "(.*)";', _protocol()).group(1)
    return literal.encode().decode("unicode_escape").encode("latin-1")


# Each variable by a setting's name: WINSAT_E2E_TOOL_PAUSE_MS is tool_pause_ms.
VARIABLES = {name[len("WINSAT_E2E_"):].lower(): name
             for name in re.findall(r'inline constexpr char \w+Variable\[\] = "(WINSAT_E2E_\w+)";', _protocol())}
TOOL_LINE_START = _text_constant("ToolLineStart").decode()
PAUSE_LINE = _text_constant("PauseLine")


def stand_in_variables(**settings):
    """The environment variables that tell the stand-ins what to do, from settings named
    as in VARIABLES (input_log="...", tool_mode="random", tool_bytes=1000, ...)."""
    unknown = set(settings) - set(VARIABLES)
    if unknown:
        raise TypeError(f"no stand-in setting {sorted(unknown)}")
    return {VARIABLES[name]: str(value) for name, value in settings.items()}


def tool_line(directory, arguments=ARGUMENTS):
    """What the stand-in tool prints in args mode, started from that system directory."""
    return f"{TOOL_LINE_START}{directory}: {arguments}\r\n".encode()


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


def burst_output(count):
    """The bytes the stand-in tool prints in burst mode."""
    return bytes(ord("A") + index % 26 for index in range(count))


# ----- Prefixes.

def environment(prefix, arch=None, display=None, **settings):
    """The environment for running Wine in a prefix, quiet and without a display unless one
    is given, with the stand-ins told what to do. Wine converts names between Linux and
    Windows in the locale's character set, so it is UTF-8 on every machine."""
    variables = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", LC_ALL="C.UTF-8")
    variables.pop("DISPLAY", None)
    if display:
        variables["DISPLAY"] = display
    if arch:
        variables["WINEARCH"] = arch
    variables.update(stand_in_variables(**settings))
    return variables


def make(name, arch="win64", version=None, keep=False, copy_of=None, image=IMAGE):
    """Makes (or, with keep, reuses) the prefix and installs the image and the other
    programs; returns its path.
    With copy_of, the new prefix starts as a copy of that finished one, which is much
    quicker than booting another."""
    prefix = os.path.join(PREFIXES, name)
    windows = os.path.join(prefix, "drive_c", "windows")
    variables = environment(prefix, arch)
    if not (keep and os.path.isdir(windows)):
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(PREFIXES, exist_ok=True)
        if copy_of:
            subprocess.run(["cp", "-a", "--", copy_of, prefix], check=True, timeout=180)
        else:
            subprocess.run(["wineboot", "-i"], env=variables, check=True, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if version:
            # Makes GetVersionExW report this version, winxp64 being major version 5.
            subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/t", "REG_SZ",
                            "/d", version, "/f"], env=variables, check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=variables, check=True, timeout=60)

    copy_into(prefix, image, PROGRAM)
    install(prefix, "starter.exe", STARTER)
    install(prefix, "stand_in_interpreter.exe", INTERPRETER)
    # The helpers build one stand-in tool for each system directory; each goes where the
    # prefix has that directory.
    for helper in os.listdir(HELPERS):
        match = re.fullmatch(r"stand_in_tool_(\w+)\.exe", helper)
        if match and os.path.isdir(os.path.join(windows, match.group(1))):
            install(prefix, helper, f"C:\\windows\\{match.group(1)}\\winsat.exe")
    return prefix


def install(prefix, helper, windows_name=None):
    """Copies a helper program into the prefix: into C:\\harness, or to the full Windows
    path given (on drive C:)."""
    copy_into(prefix, os.path.join(HELPERS, helper), windows_name or "C:\\harness\\" + helper)


def copy_into(prefix, source, windows_name):
    """Copies a file to a Windows path on the prefix's drive C:, making its folders."""
    drive, _, rest = windows_name.partition(":\\")
    if drive.upper() != "C":
        raise ValueError(f"{windows_name} is not on drive C:")
    target = os.path.join(prefix, "drive_c", *rest.split("\\"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copy(source, target)


def end(prefix):
    """Ends the prefix's wineserver and every Windows process in it."""
    if os.path.isdir(prefix):
        subprocess.run(["wineserver", "-k"], env=environment(prefix), timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def start_command(comspec, program=PROGRAM, arguments=(), options=()):
    """The command that runs a program in the prefix through the starter, with ComSpec set
    (or unset, for None) and the starter's options (starter.cpp)."""
    setting = "-ComSpec" if comspec is None else f"ComSpec={comspec}"
    return ["wine", STARTER, setting, *options, "--", program, *arguments]


def start_display():
    """Starts a virtual display for Wine's console windows; returns the server and the
    DISPLAY value. The server picks a free display number and says which."""
    server = subprocess.Popen(["Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    number = server.stdout.readline().decode().strip()
    if not number.isdigit():
        server.kill()
        raise RuntimeError("Xvfb did not start")
    return server, f":{number}"


# ----- script/try

def try_once():
    """Runs the image twice, as a 32-bit process on 64-bit Windows, with the stand-in tool:
    under Wine's cmd.exe, which shows what a user sees (the interpreter's banner and prompts
    around the tool's line), and under the stand-in interpreter, which shows what the
    program typed. Prints each run's exit status; returns the first that is not 0."""
    if not os.path.isdir(os.path.join(PREFIXES, "try")):
        print("try: making a 64-bit Wine prefix (about half a minute, once)", flush=True)
    prefix = make("try", keep=True)
    statuses = []
    with tempfile.TemporaryDirectory() as scratch:
        received = os.path.join(scratch, "received.bin")
        variables = environment(prefix, input_log=windows_path(received))
        try:
            for comspec, what in ((WINE_CMD, "Wine's own interpreter"), (INTERPRETER, "the stand-in interpreter")):
                print(f"try: {PROGRAM}, with ComSpec={comspec} ({what})")
                print("---- what the user sees ----", flush=True)
                statuses.append(subprocess.run(start_command(comspec), env=variables, timeout=120).returncode)
                print(f"\n---- exit status: {statuses[-1]} ----", flush=True)
        finally:
            end(prefix)
        print("what the stand-in interpreter received:")
        with open(received, "rb") as log:
            for line in log.read().splitlines(keepends=True):
                print(f"  {line!r}")
    return next((status for status in statuses if status != 0), 0)


if __name__ == "__main__":
    if sys.argv[1:] != ["try"]:
        sys.exit(__doc__)
    sys.exit(try_once())
