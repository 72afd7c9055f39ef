#!/usr/bin/env python3
"""The program's own cost of a full family-1 update (2 MB image, 52 chunks, commit, reload) against the simulated
layer with no drive delays, next to the floor: the same requests replayed through the same layer with nothing
around them. Prints wall and CPU time, the ratio, and the program's peak memory.

    bench/update/update_cost.py [BUILD_DIR] [RUNS]

Both run without the layer's transcript and the UI log (test aids, not part of an update); the floor replays
the requests of one logged run. Beside the times, the instructions each side executes (all threads), counted
once under valgrind's callgrind when valgrind is installed: a figure the load of a shared machine does not move.
"""
import os
import re
import resource
import shutil
import subprocess
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import kx  # noqa: E402


def measured(argv, env, cwd):
    """Runs argv under /usr/bin/time; returns (wall seconds, cpu seconds, peak RSS in KB). time(1) forks from a
    small process of its own, so the peak is the program's and not this interpreter's."""
    report = os.path.join(cwd, "time.txt")
    with open(os.devnull, "wb") as devnull:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report, *argv], env=env, cwd=cwd,
                                stdout=devnull, stderr=devnull)
        # CPU time from wait4 counts the program (time(1) waited for it) to the microsecond.
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{argv[0]} failed with {os.waitstatus_to_exitcode(status)}")
    with open(report) as f:
        peak = int(f.read().split()[-1])
    return wall, usage.ru_utime + usage.ru_stime, peak


def instructions(argv, env, cwd):
    """Instructions executed by argv and its threads, or None without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv], env=env, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = re.search(r"refs:\s+([0-9,]+)", done.stderr)
    return int(found.group(1).replace(",", "")) if done.returncode == 0 and found else None


def logged_run(program, sim, work, build):
    """One run with the simulated layer's transcript and the UI log: the requests the floor replays, and how long
    the finished window waits for the auto-start timer's first tick."""
    wd = os.path.join(work, "logged")
    os.makedirs(os.path.join(wd, "run"))
    env = kx.environment(wd, sim)
    env["KALIBREX_ASPI_LAYER"] = os.path.join(build, "libaspi-sim.so")
    if subprocess.call([program], env=env, cwd=wd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) != 0:
        raise SystemExit("the logged run failed")
    events = kx.Run(wd, 0, "").ui
    timer3 = [u for u in events if u.get("control") == "Timer3"]
    ready = next(u["t_ms"] for u in timer3 if u["property"] == "Enabled" and u["value"] is True)
    tick = next(u["t_ms"] for u in timer3 if u["property"] == "Tag" and u["value"] == 1)
    return os.path.join(wd, "transcript.jsonl"), tick - ready


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "..", "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    kx.BUILD_DIR = build
    work = tempfile.mkdtemp(prefix="kx-bench-")
    try:
        program = kx.stamp_program(kx.Package(), os.path.join(work, "kalibrex"), os.path.join(build, "kalibrex"))
        sim = kx.scenario(kx.drive(commit={"result": "success", "revision_after": "D205"}))
        replay, wait_ms = logged_run(program, sim, work, build)
        program_rows, floor_rows = [], []
        for i in range(runs):
            wd = os.path.join(work, f"run{i}")
            os.makedirs(os.path.join(wd, "run"))
            env = kx.environment(wd, sim)
            env["KALIBREX_ASPI_LAYER"] = os.path.join(build, "libaspi-sim.so")
            # The transcript and the UI log are test aids, not part of an update: neither side writes them.
            env.pop("KALIBREX_UI_LOG", None)
            env.pop("KALIBREX_SIM_TRANSCRIPT", None)
            # In turn, so that neither always runs on a warmer or quieter machine.
            floor = [os.path.join(build, "request-floor"), env["KALIBREX_ASPI_LAYER"], replay]
            if i % 2:
                floor_rows.append(measured(floor, env, wd))
                program_rows.append(measured([program], env, wd))
            else:
                program_rows.append(measured([program], env, wd))
                floor_rows.append(measured(floor, env, wd))

        def med(rows, k):
            return statistics.median(r[k] for r in rows)

        pw, pc, pm = med(program_rows, 0), med(program_rows, 1), max(r[2] for r in program_rows)
        fw, fc, fm = med(floor_rows, 0), med(floor_rows, 1), max(r[2] for r in floor_rows)
        print(f"full family-1 update, {runs} runs, medians")
        print(f"  program: wall {pw * 1000:8.1f} ms   cpu {pc * 1000:8.1f} ms   peak RSS {pm / 1024:.1f} MB")
        print(f"  floor:   wall {fw * 1000:8.1f} ms   cpu {fc * 1000:8.1f} ms   peak RSS {fm / 1024:.1f} MB")
        print(f"  ratio (program / floor): wall {pw / fw:.2f}   cpu {pc / fc:.2f}")
        # The run starts on the first tick of the 10 ms auto-start timer: a wait by design, not a cost.
        wait = wait_ms / 1000
        print(f"  auto-start wait {wait * 1000:.0f} ms; ratio without it: wall {(pw - wait) / fw:.2f}")
        program_count, floor_count = instructions([program], env, wd), instructions(floor, env, wd)
        if program_count and floor_count:
            print(f"  instructions: program {program_count / 1e6:.2f} M, floor {floor_count / 1e6:.2f} M, "
                  f"ratio {program_count / floor_count:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
