"""What only the Windows program has: a package stamped into an .exe by the packaging tool, the rule for where
the ASPI layer is loaded from, and a start without a display. Runs under Wine (KALIBREX_TARGET=windows)."""
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

import wine_run  # noqa: E402
from kx import (APPLICATION_TITLE, BUILD_DIR, EXIT_ALL_DONE, EXIT_NOTHING_FITS, MARKER, PACK_TOOL,  # noqa: E402
                PROGRAM, SIM_LAYER, Package, ProgramTest, Run, Workdir, drive, environment, kill, program_in, run,
                scenario, stamp_program, start)

CHUNK = "f30f82"
ONE_DRIVE = scenario(drive())
DEMO_PROGRAM = os.path.join(BUILD_DIR, "kalibrex-demo.exe")


def run_in(testcase, program, cwd, sim=ONE_DRIVE, extra_env=None, timeout=120):
    """Runs `program` as it lies, with `cwd` as its working directory (which need not be its folder)."""
    wd = Workdir(testcase)
    launch_env = wine_run.wine_environment(environment(wd.path, sim, extra=extra_env), window=False)
    proc = subprocess.Popen(wine_run.command(program, [], wd.desktop), cwd=cwd, env=launch_env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        _, stderr = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill(proc)
        raise AssertionError(f"{program} did not end within {timeout} s") from None
    return Run(wd.path, proc.returncode, stderr.decode("utf-8", "replace"))


def copy_program(folder, name, package=Package()):
    os.makedirs(folder, exist_ok=True)
    return stamp_program(package, os.path.join(folder, name))


def plant(folder, what):
    """Puts a wnaspi32.dll into `folder`: the simulated layer, or a file that is no library at all."""
    target = os.path.join(folder, "wnaspi32.dll")
    if what == "layer":
        shutil.copyfile(SIM_LAYER, target)
    else:
        with open(target, "wb") as f:
            f.write(b"MZ this is no library")


class PackagingTool(ProgramTest):
    def test_the_tool_stamps_an_exe_that_then_updates_the_drive(self):
        wd = Workdir(self)
        out = wd.file("stamped.exe")
        image = Package().image
        with open(wd.file("image.bin"), "wb") as f:
            f.write(image)
        done = subprocess.run(
            [PACK_TOOL, "build", "--program", PROGRAM, "--out", out, "--raw", wd.file("image.bin"), "--model",
             "LVA-101", "--version", "D205", "--download-start", "0", "--download-length", "0x1A0000",
             "--chunk-size", "0x8000", "--identity-offset", "0x190000", "--timeout", "60", "--silent",
             "--update-flags", "0x04"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(0, done.returncode, done.stdout.decode(errors="replace"))
        with open(out, "rb") as f:
            binary = f.read()
        self.assertEqual(1, binary.count(MARKER))
        at = binary.index(MARKER) + len(MARKER)
        self.assertEqual(image, binary[at:at + len(image)])
        self.assertEqual(b"LVA-101\0", binary[at + len(image) + 4:at + len(image) + 12])

        shown = subprocess.run([PACK_TOOL, "show", out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(0, shown.returncode)
        self.assertIn("LVA-101", shown.stdout.decode(errors="replace"))

        result = run(self, out, ONE_DRIVE, workdir=wd)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(52, len(result.execs_of(CHUNK)))

    def test_the_unstamped_program_carries_the_marker_once(self):
        with open(PROGRAM, "rb") as f:
            self.assertEqual(1, f.read().count(MARKER))

    def test_the_demo_program_updates_the_built_in_drive(self):
        result = run(self, DEMO_PROGRAM, None)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(52, len(result.execs_of(CHUNK)))
        self.assertIn("Update Successful", result.sets("StatusBar1", "SimpleText"))


class LayerRule(ProgramTest):
    """wnaspi32.dll comes from the executable's folder by full path, never from the current directory; on a
    major version 4 system from the system directory (the session puts the simulated layer there). Wine reports
    the version named in the program's file name (wine_session.py)."""

    def test_where_the_layer_is_loaded_from(self):
        cases = [
            # (name, program name, beside the program, in the current directory, finds the drive)
            ("6.1: the executable's folder", "kalibrex.exe", "layer", None, True),
            ("6.1: started from another folder", "kalibrex.exe", "layer", "no library", True),
            ("6.1: never the current directory", "kalibrex.exe", None, "layer", False),
            ("5.1 (XP)", "kalibrex-winxp.exe", "layer", None, True),
            ("5.0 (2000): not the current directory", "kalibrex-win2k.exe", None, "layer", False),
            ("4.0 (NT 4.0): the system directory", "kalibrex-nt40.exe", None, None, True),
            ("4.0 (95): the system directory, not the executable's folder", "kalibrex-win95.exe", "no library",
             None, True),
            ("4.10 (98): the system directory", "kalibrex-win98.exe", "no library", "no library", True),
        ]
        for name, program_name, beside, in_cwd, finds in cases:
            with self.subTest(name):
                wd = Workdir(self)
                folder, cwd = wd.file("program"), wd.file("started-from")
                program = copy_program(folder, program_name)
                os.makedirs(cwd)
                if beside:
                    plant(folder, beside)
                if in_cwd:
                    plant(cwd, in_cwd)
                result = run_in(self, program, cwd)
                if finds:
                    self.assertExit(result, EXIT_ALL_DONE)
                    self.assertEqual(52, len(result.execs_of(CHUNK)))
                else:
                    self.assertExit(result, EXIT_NOTHING_FITS)
                    self.assertEqual([], result.transcript)


def pose_as_the_program(testcase, wd):
    """A window of another program's class titled as the program's, on the desktop of `wd`'s runs; it stays
    until the test ends."""
    env = wine_run.wine_environment(dict(os.environ), window=True)
    proc = subprocess.Popen(["wine", wine_run.KX_DESKTOP, wd.desktop, wine_run.KX_LOOK, "pose", APPLICATION_TITLE],
                            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    testcase.addCleanup(kill, proc)
    testcase.addCleanup(proc.stdin.close)
    # Its first line says that the window shows; the test goes on only then.
    line = proc.stdout.readline().decode("utf-8", "replace")
    testcase.assertIn('"posing"', line, "the posing window did not show")


class SingleInstance(ProgramTest):
    """One copy per desktop (per session on a real system): a named mutex taken before anything else; the running
    copy's window is found by the program's own window class, not by its title alone."""

    def test_of_copies_started_together_exactly_one_touches_a_drive(self):
        late = drive(commit={"result": "success", "delay_s": 3})
        copies = [Workdir(self) for _ in range(4)]
        for wd in copies[1:]:
            wd.desktop = copies[0].desktop
        # Stamped first, then started as close together as the machine allows.
        programs = [program_in(wd, Package()) for wd in copies]
        procs = [start(self, program, scenario(late), workdir=wd)[0] for program, wd in zip(programs, copies)]
        for proc in procs:
            proc.wait(timeout=180)
        runs = [Run(wd.path, proc.returncode, "") for wd, proc in zip(copies, procs)]
        self.assertEqual([0, 0, 0, 0], [r.returncode for r in runs])
        flashed = [r for r in runs if r.transcript]
        self.assertEqual(1, len(flashed), "exactly one copy loads the drive layer")
        self.assertEqual(52, len(flashed[0].execs_of(CHUNK)))

    def test_a_foreign_window_titled_as_the_program_changes_nothing(self):
        wd = Workdir(self)
        pose_as_the_program(self, wd)
        result = run(self, Package(exit_code_file=True), ONE_DRIVE, workdir=wd, window=True)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(52, len(result.execs_of(CHUNK)))
        self.assertEqual(b"0 \n", result.exit_file().replace(b"\r\n", b"\n"))


class FolderRedirection(ProgramTest):
    """c:\\kv\\bin\\logs lies where standard users may create folders: a link (junction) planted at any folder on the
    way must not redirect where the elevated program creates and empties zvtExitCode.txt. The program says so and
    runs on without the file, as for a link at the file itself."""

    def test_a_link_on_the_way_to_the_log_folder_is_refused(self):
        cases = [("no link", None), ("c:\\kv", "kv"), ("c:\\kv\\bin", os.path.join("kv", "bin")),
                 ("c:\\kv\\bin\\logs", os.path.join("kv", "bin", "logs"))]
        for name, link in cases:
            with self.subTest(name):
                wd = Workdir(self)
                # Where the link leads: a folder of someone else's choosing, with a file the program must not empty.
                elsewhere = wd.file("elsewhere")
                below = {"kv": ("bin", "logs"), os.path.join("kv", "bin"): ("logs",)}.get(link, ())
                os.makedirs(os.path.join(elsewhere, *below))
                victim = os.path.join(elsewhere, *below, "zvtExitCode.txt")
                with open(victim, "w") as f:
                    f.write("precious\n")
                if link:
                    os.makedirs(os.path.dirname(wd.file(os.path.join("c", link))), exist_ok=True)
                    os.symlink(elsewhere, wd.file(os.path.join("c", link)))
                result = run(self, Package(exit_code_file=True), ONE_DRIVE, workdir=wd)
                self.assertExit(result, EXIT_ALL_DONE)
                self.assertEqual(52, len(result.execs_of(CHUNK)))
                with open(victim) as f:
                    self.assertEqual("precious\n", f.read())
                if link:
                    self.assertIn("not writing the exit code to c:\\kv\\bin\\logs\\zvtExitCode.txt", result.stderr)
                    self.assertIn("link", result.stderr)
                else:
                    self.assertEqual(b"0 \n", result.exit_file().replace(b"\r\n", b"\n"))


class NoDisplay(ProgramTest):
    def test_the_window_asked_for_without_a_display_is_refused_in_words(self):
        result = run(self, Package(), ONE_DRIVE, extra_env={"KALIBREX_UI": "win32"}, timeout=60)
        self.assertIn("No window can be made", result.stderr)
        self.assertIn("KALIBREX_UI=headless", result.stderr)
        self.assertEqual([], result.execs())

    def test_without_a_display_the_program_says_so_and_goes_on_in_the_terminal(self):
        env = {"KALIBREX_UI": ""}
        result = run(self, Package(), ONE_DRIVE, extra_env=env, timeout=60)
        self.assertIn("going on without a window", result.stderr)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(52, len(result.execs_of(CHUNK)))


if __name__ == "__main__":
    unittest.main()
