"""What others can plant in the program's way: links, FIFOs and directories where the exit-code files go, a pid in
the single-instance lock, a lock directory open to others, a drive layer named by a relative path or lacking its
entry points, and drive text that would steer the terminal. Each table is a list of hostile cases."""
import json
import os
import shutil
import stat
import subprocess
import sys
import unittest

from kx import (BUILD_DIR, EXIT_NOTHING_FITS, NO_DRIVE, SIM_LAYER, Package, ProgramTest, Workdir, drive, read_text,
                run, run_many, scenario, start, wait_for)

PRECIOUS = b"precious contents\n"
LOG_DIR = os.path.join("c", "kv", "bin", "logs")
TEST_LAYERS = os.path.join(BUILD_DIR, "test-layers")


def slow_drive(seconds=8):
    return scenario(drive(commit={"result": "success", "delay_s": seconds, "revision_after": "D205"}))


def layer_lines(result):
    return [line for line in result.stderr.splitlines() if line.startswith("kalibrex:")]


# ---- exit-code files ----

def write_file(path, data=PRECIOUS):
    with open(path, "wb") as f:
        f.write(data)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def plant_link_to_a_file(path, wd):
    victim = wd.file("victim")
    write_file(victim)
    os.symlink(victim, path)
    return lambda t: (t.assertEqual(PRECIOUS, read_bytes(victim)), t.assertTrue(os.path.islink(path)))


def plant_dangling_link(path, wd):
    target = wd.file("made-through-the-link")
    os.symlink(target, path)
    return lambda t: t.assertFalse(os.path.lexists(target))


def plant_fifo(path, wd):
    os.mkfifo(path)
    return lambda t: t.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode))


def plant_link_to_a_fifo(path, wd):
    fifo = wd.file("fifo")
    os.mkfifo(fifo)
    os.symlink(fifo, path)
    return lambda t: (t.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode)), t.assertTrue(os.path.islink(path)))


def plant_directory(path, wd):
    os.mkdir(path)
    return lambda t: t.assertEqual([], os.listdir(path))


PLANTS = {
    "a link to another file": plant_link_to_a_file,
    "a dangling link": plant_dangling_link,
    "a FIFO": plant_fifo,
    "a link to a FIFO": plant_link_to_a_fifo,
    "a directory": plant_directory,
}

# Which exit-code file: how the run asks for it, and where it lies in the working directory.
EXIT_FILES = {
    "outfile (/lfo)": (Package(exit_code_file=False), ["/lfo"], "outfile"),
    "zvtExitCode.txt (package flag)": (Package(exit_code_file=True), [], os.path.join(LOG_DIR, "zvtExitCode.txt")),
}


class PlantedExitCodeFiles(ProgramTest):
    def test_nothing_but_a_regular_file_is_used_and_the_run_goes_on(self):
        for file_name, (package, args, relative) in EXIT_FILES.items():
            for plant_name, plant in PLANTS.items():
                with self.subTest(file=file_name, planted=plant_name):
                    wd = Workdir(self)
                    os.makedirs(wd.file(LOG_DIR))
                    check = plant(wd.file(relative), wd)
                    # A FIFO that were opened would block the start for good; the time-out turns that into a failure.
                    result = run(self, package, NO_DRIVE, args=args, workdir=wd, timeout=30)
                    self.assertExit(result, EXIT_NOTHING_FITS)
                    self.assertTrue(result.transcript, "the run went on to the drives")
                    refusals = [line for line in result.stderr.splitlines() if "not writing the exit code" in line]
                    self.assertEqual(1, len(refusals), result.stderr)
                    self.assertIn(os.path.basename(relative), refusals[0])
                    check(self)

    def test_a_regular_file_in_place_is_still_used(self):
        for file_name, (package, args, relative) in EXIT_FILES.items():
            with self.subTest(file=file_name):
                wd = Workdir(self)
                os.makedirs(wd.file(LOG_DIR))
                write_file(wd.file(relative))
                result = run(self, package, NO_DRIVE, args=args, workdir=wd)
                self.assertEqual(b"259 \n", read_bytes(wd.file(relative)))
                self.assertNotIn("not writing the exit code", result.stderr)


# ---- single instance ----

def lock_files(directory):
    return [os.path.join(directory, name) for name in os.listdir(directory) if name.endswith(".lock")]


class Bystander:
    """A process that dies of SIGUSR1 (its default action), standing for whatever a planted pid names."""

    def __init__(self, testcase):
        self.proc = subprocess.Popen(["sleep", "120"])
        testcase.addCleanup(self._end)

    def alive(self):
        return self.proc.poll() is None

    def _end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()


HOLD_LOCK = """
import fcntl, sys, time
f = open(sys.argv[1], "a+")
fcntl.flock(f, fcntl.LOCK_EX)
fcntl.lockf(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(120)
"""


class PlantedLockHolder(Bystander):
    """Another account's process holding a lock file it planted, with a bystander's pid written in it."""

    def __init__(self, testcase, path, bystander):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLD_LOCK, path], stdout=subprocess.PIPE)
        testcase.addCleanup(self._end)
        testcase.assertEqual(b"held\n", self.proc.stdout.readline())
        write_file(path, f"{bystander.proc.pid}\n".encode())


def world_writable(wd):
    path = wd.file("shared")
    os.mkdir(path)
    os.chmod(path, 0o777)
    return path


def group_writable(wd):
    path = wd.file("group")
    os.mkdir(path)
    os.chmod(path, 0o770)
    return path


def link_to_a_private_directory(wd):
    target = wd.file("private")
    os.mkdir(target, 0o700)
    os.symlink(target, wd.file("link"))
    return wd.file("link")


def relative_path(wd):
    os.mkdir(wd.file("relative"), 0o700)
    return "relative"


def owned_by_another_account(wd):
    path = wd.file("theirs")
    os.mkdir(path, 0o755)
    os.chown(path, 4242, 4242)
    return path


RUNTIME_DIRS = {
    "writable by everyone": world_writable,
    "writable by the group": group_writable,
    "a link to a private directory": link_to_a_private_directory,
    "a relative path": relative_path,
}
if os.geteuid() == 0:  # only root can hand a directory to another account
    RUNTIME_DIRS["owned by another account"] = owned_by_another_account


class PlantedSingleInstance(ProgramTest):
    def test_a_pid_written_into_the_lock_file_is_never_signalled(self):
        first_dir = Workdir(self)
        proc, _ = start(self, Package(), slow_drive(), workdir=first_dir)
        ui_log = first_dir.file("ui.jsonl")
        self.assertTrue(wait_for(lambda: "Title" in read_text(ui_log)))
        bystander = Bystander(self)
        [lock] = lock_files(first_dir.file("run"))
        write_file(lock, f"{bystander.proc.pid}\n".encode())

        result = run(self, Package(), NO_DRIVE, extra_env={"XDG_RUNTIME_DIR": first_dir.file("run")})
        self.assertExit(result, 0)
        self.assertEqual([], result.transcript)
        # The copy that holds the lock is the one asked to come forward; the pid in the file is nobody's business.
        self.assertTrue(wait_for(lambda: '"activate"' in read_text(ui_log)))
        self.assertTrue(bystander.alive())
        proc.wait(timeout=60)
        self.assertEqual(0, proc.returncode)

    def test_a_stale_lock_file_with_a_pid_signals_nobody(self):
        wd = Workdir(self)
        bystander = Bystander(self)
        write_file(os.path.join(wd.file("run"), "kalibrex-ZEB_Kalibrex.lock"), f"{bystander.proc.pid}\n".encode())
        result = run(self, Package(), NO_DRIVE, workdir=wd)
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertTrue(bystander.alive())

    def test_a_runtime_directory_open_to_others_is_not_used(self):
        # Whoever can write there can hold a planted lock; the program must neither obey it nor signal anyone.
        for name, make in RUNTIME_DIRS.items():
            with self.subTest(runtime_dir=name):
                wd = Workdir(self)
                runtime = make(wd)
                bystander = Bystander(self)
                holder = PlantedLockHolder(self, os.path.join(wd.path, runtime, "kalibrex-ZEB_Kalibrex.lock"),
                                           bystander)
                result = run(self, Package(), NO_DRIVE, workdir=wd, extra_env={"XDG_RUNTIME_DIR": runtime})
                self.assertExit(result, EXIT_NOTHING_FITS)
                self.assertTrue(result.transcript, "the program ran instead of deferring to the planted lock")
                self.assertTrue(bystander.alive())
                self.assertTrue(holder.alive())


# ---- drive layer ----

def copy_of_the_simulated_layer(relative, named_as):
    """A working layer copied into the work directory, named by a relative path."""
    def make(wd):
        os.makedirs(os.path.dirname(wd.file(relative)), exist_ok=True)
        shutil.copy(SIM_LAYER, wd.file(relative))
        return named_as
    return make


def not_a_library(wd):
    write_file(wd.file("garbage.so"), b"this is not a shared object\n" * 8)
    return wd.file("garbage.so")


def test_layer(name):
    return lambda wd: os.path.join(TEST_LAYERS, name)


# name: (how to make the KALIBREX_ASPI_LAYER value in a work directory, what the one line must say)
LAYERS = {
    "relative ./layer.so": (copy_of_the_simulated_layer("layer.so", "./layer.so"),
                            ["KALIBREX_ASPI_LAYER must be an absolute path", "./layer.so"]),
    "relative lib/layer.so": (copy_of_the_simulated_layer("lib/layer.so", "lib/layer.so"),
                              ["KALIBREX_ASPI_LAYER must be an absolute path", "lib/layer.so"]),
    "a bare file name": (copy_of_the_simulated_layer("layer.so", "layer.so"),
                         ["KALIBREX_ASPI_LAYER must be an absolute path", "layer.so"]),
    "a missing file": (lambda wd: wd.file("missing.so"), ["cannot load the drive layer", "missing.so", "No such file"]),
    "not a library": (not_a_library, ["cannot load the drive layer", "garbage.so"]),
    "a library without either entry point": (
        test_layer("libkx-layer-empty.so"),
        ["libkx-layer-empty.so", "lacks GetASPI32SupportInfo and SendASPI32Command", "undefined symbol"]),
    "a library without SendASPI32Command": (
        test_layer("libkx-layer-support-only.so"),
        ["libkx-layer-support-only.so", "lacks SendASPI32Command", "undefined symbol: SendASPI32Command"]),
}


class DriveLayerRefusals(ProgramTest):
    def test_an_unusable_layer_ends_like_no_drive_and_says_once_which_file_and_why(self):
        for name, (make, words) in LAYERS.items():
            with self.subTest(layer=name):
                wd = Workdir(self)
                result = run(self, Package(), scenario(drive()), workdir=wd,
                             extra_env={"KALIBREX_ASPI_LAYER": make(wd)})
                self.assertExit(result, EXIT_NOTHING_FITS)
                self.assertEqual([], result.transcript, "no layer may be loaded")
                self.assertEqual([], result.box_texts())
                [line] = layer_lines(result)
                for word in words:
                    self.assertIn(word, line)


# ---- drive text on the terminal ----

HOSTILE_TEXTS = {
    "clears the screen": b"\x1b[2J\x1b[H",
    "sets the window title": b"\x1b]0;owned\x07",
    "returns over the line": b"\rX\x08\x08",
    "8-bit CSI": b"\x9b31m",
    "CSI as UTF-8": "\u009b".encode("utf-8") + b"7m",
    "delete": b"ab\x7fcd",
    "a line break": b"a\nstatus: fake",
}


def inquiry_with_product(product):
    raw = bytes([5, 0x80, 5, 2, 31, 0, 0, 0]) + b"ZEB     " + product.ljust(16, b" ") + b"D104"
    assert len(raw) == 36
    return raw


def escaped(text):
    return "".join(chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}" for b in text)


class DriveTextOnTheTerminal(ProgramTest):
    def test_control_bytes_from_drives_are_printed_escaped_and_logged_as_they_are(self):
        # Family letter "X" fits no package: every drive is listed, none is flashed, and the hidden run ends.
        devices = [drive(target=t, family="X", inquiry={"raw": inquiry_with_product(text).hex()})
                   for t, text in enumerate(HOSTILE_TEXTS.values())]
        result = run(self, Package(), scenario(*devices), args=["/s"])
        self.assertExit(result, EXIT_NOTHING_FITS)
        unsafe = sorted({c for c in result.stderr if c != "\n" and not " " <= c <= "~"})
        self.assertEqual([], unsafe, "bytes that reach the terminal raw")
        items = result.items()
        for name, text in HOSTILE_TEXTS.items():
            with self.subTest(text=name):
                line = inquiry_with_product(text)[8:36]
                self.assertIn(escaped(line), result.stderr)
                self.assertIn(line.decode("latin-1"), items)


if __name__ == "__main__":
    unittest.main()
