"""Wine prefixes for running the image against the project's stand-in programs.

A prefix gets the image, the starter and the stand-in interpreter in C:\\e2e, and the
stand-in tool as winsat.exe in each of its system directories.
"""

import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE = os.path.join(ROOT, "build", "image", "winsat-rerun.exe")
HELPERS = os.path.join(ROOT, "build", "e2e")
PREFIXES = os.path.join(ROOT, "build", "e2e", "prefixes")

STARTER = r"C:\e2e\starter.exe"
SHELL = r"C:\e2e\shell.exe"
PROGRAM = r"C:\e2e\winsat-rerun.exe"


def environment(prefix, arch=None):
    """The environment for running Wine in a prefix, quiet and without a display."""
    variables = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    variables.pop("DISPLAY", None)
    if arch:
        variables["WINEARCH"] = arch
    return variables


def make(name, arch="win64", version=None, keep=False, copy_of=None):
    """Makes (or, with keep, reuses) the prefix and installs the programs; returns its path.
    With copy_of, the new prefix starts as a copy of that finished one, which is much
    quicker than booting another."""
    prefix = os.path.join(PREFIXES, name)
    windows = os.path.join(prefix, "drive_c", "windows")
    variables = environment(prefix, arch)
    if not (keep and os.path.isdir(windows)):
        shutil.rmtree(prefix, ignore_errors=True)
        os.makedirs(PREFIXES, exist_ok=True)
        if copy_of:
            subprocess.run(["cp", "-a", copy_of, prefix], check=True, timeout=180)
        else:
            subprocess.run(["wineboot", "-i"], env=variables, check=True, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if version:
            # Makes GetVersionExW report this version, winxp64 being major version 5.
            subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine", "/v", "Version", "/t", "REG_SZ",
                            "/d", version, "/f"], env=variables, check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=variables, check=True, timeout=60)

    programs = os.path.join(prefix, "drive_c", "e2e")
    os.makedirs(programs, exist_ok=True)
    shutil.copy(IMAGE, os.path.join(programs, "winsat-rerun.exe"))
    for helper in ("starter.exe", "sleep_probe.exe"):
        shutil.copy(os.path.join(HELPERS, helper), os.path.join(programs, helper))
    shutil.copy(os.path.join(HELPERS, "stand_in_interpreter.exe"), os.path.join(programs, "shell.exe"))
    for directory in ("system32", "syswow64"):
        if os.path.isdir(os.path.join(windows, directory)):
            shutil.copy(os.path.join(HELPERS, f"stand_in_tool_{directory}.exe"),
                        os.path.join(windows, directory, "winsat.exe"))
    return prefix


def end(prefix):
    """Ends the prefix's wineserver and every Windows process in it."""
    if os.path.isdir(prefix):
        subprocess.run(["wineserver", "-k"], env=environment(prefix), timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


def start_command(comspec, program=PROGRAM, arguments=()):
    """The command that runs a program in the prefix through the starter, with ComSpec set
    (or unset, for None)."""
    setting = "-ComSpec" if comspec is None else f"ComSpec={comspec}"
    return ["wine", STARTER, setting, "--", program, *arguments]


if __name__ == "__main__":
    import sys

    # Makes, or reuses, a 64-bit prefix of the given name and prints its path.
    print(make(sys.argv[1], keep=True))
