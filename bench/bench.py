# SPDX-License-Identifier: MIT
"""Benchmark of the finished image under Wine, in a 64-bit prefix with the stand-ins.

Figures, all from one run, each the median of several runs after a warm-up:
  relay floor       one call of Sleep(1) for each chunk of 1 MiB, timed inside a probe process
  relay cost        wall time relaying 1 MiB minus wall time with a silent tool
  start-up          wall time with a silent tool minus the stand-in interpreter started
                    directly with the same two input lines; against it, the cost of one
                    extra process start (the starter running a probe that does nothing,
                    minus that probe started alone)
  idle cost         CPU used by the image's process and the prefix's wineserver while
                    the tool sleeps, as a share of one core
  image size        bytes, and each section's share of them

    /usr/bin/python3 bench/bench.py            (script/bench runs it)
WINSAT_BENCH_RUNS sets the number of measured runs (5).
"""

import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "wine_harness"))
import wine_harness  # noqa: E402

import pefile  # noqa: E402

RUNS = int(os.environ.get("WINSAT_BENCH_RUNS", "5"))
RELAY_BYTES = 1 << 20
# One pause per chunk is the least relaying can take.
FLOOR_SLEEPS = RELAY_BYTES // wine_harness.relay_chunk_bytes()
IDLE_PAUSE_MS = 5000
RESULTS = os.path.join(wine_harness.ROOT, "build", "bench.json")
PROBE = r"C:\harness\sleep_probe.exe"


def timed(command, variables, stdin=None):
    started = time.perf_counter()
    completed = subprocess.run(command, env=variables, input=stdin, capture_output=True, timeout=300)
    elapsed = time.perf_counter() - started
    if completed.returncode != 0:
        raise RuntimeError(f"{command} ended with {completed.returncode}: {completed.stderr[-500:]!r}")
    return elapsed, completed.stdout


def summary(samples):
    return {"median": statistics.median(samples), "min": min(samples), "max": max(samples), "runs": len(samples)}


def measure(run):
    run()  # warm-up
    return [run() for _ in range(RUNS)]


def cpu_seconds(pid):
    """CPU time of every thread of a process, from the scheduler's nanosecond counters."""
    total = 0
    for thread in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{thread}/schedstat") as stat:
            total += int(stat.read().split()[0])
    return total / 1e9


def processes(prefix):
    """The image's process and the prefix's wineserver, by pid."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ")
            with open(f"/proc/{pid}/environ", "rb") as environ:
                same_prefix = f"WINEPREFIX={prefix}".encode() in environ.read().split(b"\0")
        except OSError:
            continue
        if same_prefix and b"winsat-rerun.exe" in command:
            found["image"] = pid
        elif same_prefix and b"wineserver" in command:
            found["wineserver"] = pid
    return found


def idle_share(prefix):
    variables = wine_harness.environment(prefix, tool_mode="pause", tool_pause_ms=IDLE_PAUSE_MS)
    running = subprocess.Popen(wine_harness.start_command(wine_harness.INTERPRETER), env=variables,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.5)  # past the start-up, into the tool's pause
        pids = processes(prefix)
        if set(pids) != {"image", "wineserver"}:
            raise RuntimeError(f"found {pids} in the prefix")
        before = {name: cpu_seconds(pid) for name, pid in pids.items()}
        started = time.perf_counter()
        time.sleep(2.5)
        after = {name: cpu_seconds(pid) for name, pid in pids.items()}
        wall = time.perf_counter() - started
    finally:
        running.wait(timeout=60)
    return {name: (after[name] - before[name]) / wall for name in pids}


def image_sections():
    with open(wine_harness.IMAGE, "rb") as image:
        data = image.read()
    pe = pefile.PE(data=data)
    sections = {"headers": pe.OPTIONAL_HEADER.SizeOfHeaders}
    for section in pe.sections:
        sections[section.Name.rstrip(b"\0").decode()] = section.SizeOfRawData
    return len(data), sections


def main():
    prefix = wine_harness.make("bench", keep=True)
    wine_harness.install(prefix, "sleep_probe.exe")
    variables = wine_harness.environment(prefix)
    try:
        floor = measure(lambda: float(timed(["wine", PROBE, "sleeps", str(FLOOR_SLEEPS)], variables)[1]) / 1000)

        image = wine_harness.start_command(wine_harness.INTERPRETER)
        relay_variables = wine_harness.environment(prefix, tool_mode="random", tool_bytes=RELAY_BYTES, tool_seed=7)
        silent_variables = wine_harness.environment(prefix, tool_mode="silent")
        relay = measure(lambda: timed(image, relay_variables)[0])
        silent = measure(lambda: timed(image, silent_variables)[0])

        lines = wine_harness.typed_input("Sysnative")
        direct_command = wine_harness.start_command(wine_harness.INTERPRETER, program=wine_harness.INTERPRETER)
        direct = measure(lambda: timed(direct_command, silent_variables, stdin=lines)[0])
        probe_started = measure(lambda: timed(["wine", wine_harness.STARTER, "--", PROBE], variables)[0])
        probe_alone = measure(lambda: timed(["wine", PROBE], variables)[0])

        idle = [idle_share(prefix) for _ in range(3)]
    finally:
        wine_harness.end(prefix)

    size, sections = image_sections()
    median = statistics.median
    relay_cost = median(relay) - median(silent)
    startup = median(silent) - median(direct)
    process_start = median(probe_started) - median(probe_alone)
    idle_total = [sample["image"] + sample["wineserver"] for sample in idle]
    results = {
        "machine": f"{os.uname().nodename} {os.uname().machine}, {os.cpu_count()} cores, "
                   f"{subprocess.run(['wine', '--version'], capture_output=True, text=True).stdout.strip()}",
        "runs": RUNS,
        "relay_floor_s": summary(floor),
        "relay_1mib_wall_s": summary(relay),
        "silent_wall_s": summary(silent),
        "relay_cost_s": relay_cost,
        "relay_cost_over_floor": relay_cost / median(floor),
        "direct_interpreter_wall_s": summary(direct),
        "startup_overhead_ms": startup * 1000,
        "one_process_start_ms": process_start * 1000,
        "idle_share_of_one_core": summary(idle_total),
        "idle_share_image": summary([sample["image"] for sample in idle]),
        "idle_share_wineserver": summary([sample["wineserver"] for sample in idle]),
        "image_bytes": size,
        "image_sections_bytes": sections,
    }
    os.makedirs(os.path.dirname(RESULTS), exist_ok=True)
    with open(RESULTS, "w") as out:
        json.dump(results, out, indent=2)
        out.write("\n")

    def spread(name, scale=1.0, unit="s"):
        figure = results[name]
        return f"{figure['median'] * scale:.3f} {unit} (min {figure['min'] * scale:.3f}, max {figure['max'] * scale:.3f})"

    rows = [
        (f"relay floor: {FLOOR_SLEEPS:,} x Sleep(1)", spread("relay_floor_s"), ""),
        ("relay 1 MiB, wall", spread("relay_1mib_wall_s"), ""),
        ("silent tool, wall", spread("silent_wall_s"), ""),
        ("relay cost (1 MiB minus silent)", f"{relay_cost:.3f} s = {results['relay_cost_over_floor']:.3f} x floor",
         "target <= 1.05 x floor"),
        ("interpreter started directly, wall", spread("direct_interpreter_wall_s"), ""),
        ("start-up overhead", f"{startup * 1000:.0f} ms", f"target <= one process start = {process_start * 1000:.0f} ms"),
        ("idle cost, image + wineserver", spread("idle_share_of_one_core", 100, "%"), "target <= 3 % of one core"),
        ("  of which the image", spread("idle_share_image", 100, "%"), ""),
        ("  of which wineserver", spread("idle_share_wineserver", 100, "%"), ""),
        ("image size", f"{size} bytes: " + ", ".join(f"{name} {raw} ({100 * raw / size:.0f} %)"
                                                     for name, raw in sections.items()), "target <= 8,192"),
    ]
    print(f"winsat-rerun benchmark on {results['machine']}, median of {RUNS} runs after a warm-up")
    width = max(len(row[0]) for row in rows)
    for name, value, target in rows:
        print(f"  {name:<{width}}  {value}" + (f"   [{target}]" if target else ""))
    print(f"  written to {os.path.relpath(RESULTS, wine_harness.ROOT)}")


if __name__ == "__main__":
    main()
