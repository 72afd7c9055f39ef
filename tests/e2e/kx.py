"""Drives the real kalibrex binary against the simulated drive layer and reads what it leaves behind.

Environment: KALIBREX_BUILD_DIR names the build tree (set by CTest). With KALIBREX_TARGET=windows the same
cases run against kalibrex.exe and its simulated wnaspi32.dll under Wine (wine_run.py), with the packaging tool
named by KALIBREX_PACK_TOOL.
"""
import hashlib
import contextlib
import json
import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

import wine_run

# Absolute: the program loads its drive layer only from an absolute path.
BUILD_DIR = os.path.abspath(os.environ.get("KALIBREX_BUILD_DIR",
                                           os.path.join(os.path.dirname(__file__), "..", "..", "build")))
WINDOWS = os.environ.get("KALIBREX_TARGET") == "windows"
if WINDOWS:
    PROGRAM_NAME = "kalibrex.exe"
    SIM_LAYER = os.path.join(BUILD_DIR, "sim", "wnaspi32.dll")
    PACK_TOOL = os.environ.get("KALIBREX_PACK_TOOL", "")
else:
    PROGRAM_NAME = "kalibrex"
    SIM_LAYER = os.path.join(BUILD_DIR, "libaspi-sim.so")
    PACK_TOOL = os.path.join(BUILD_DIR, "kalibrex-pack")
PROGRAM = os.path.join(BUILD_DIR, PROGRAM_NAME)
# With KALIBREX_E2E_REHEARSE=1 every unattended update run of a test is followed by a dry run of the same program
# against the same scenario, and the dry run's rehearsal transcript is compared with the real one
# (check_rehearsal).
REHEARSE = os.environ.get("KALIBREX_E2E_REHEARSE") == "1"
# The exit-code file is written in text mode: its line end is the platform's.
LINE_END = b"\r\n" if WINDOWS else b"\n"

MARKER = b"[[[-->"
IMAGE_SIZE = 0x200000
STAMP_SIZE = 0x200022
SIGNATURE = b"ZEB KVA107 QZ "
DEMO_TRIPLET = bytes.fromhex("12ed34cb56a9")

EXIT_ALL_DONE = 0
EXIT_SAVE_FAILED = 5
EXIT_NOTHING_FITS = 259
EXIT_BAD_PACKAGE = 998
EXIT_DOWNLOAD_FAILED = 999

# The form's caption and the application's title: what a person (or a later start) finds the windows by.
FORM_CAPTION = " Bexora3M v8.3-Silent Mode"
APPLICATION_TITLE = "ZEB Kalibrex"


def exit_line(code):
    """What the exit-code file holds for `code`: "%d \\n" written in text mode."""
    return b"%d " % code + LINE_END


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def test_image(seed=1, identity_offset=0x190000, triplet=DEMO_TRIPLET, variant_upper=1, variant_main=1):
    """A 2 MB raw image of pseudo-random bytes with the identity and variant bytes in place."""
    rng = random.Random(seed)
    image = bytearray(rng.getrandbits(8 * IMAGE_SIZE).to_bytes(IMAGE_SIZE, "little"))
    if identity_offset + 0x400 <= IMAGE_SIZE:
        image[identity_offset + 0x3FA:identity_offset + 0x400] = triplet
    image[0x1A0017] = variant_upper
    image[0x196FEE] = variant_main
    return bytes(image)


class Package:
    """The bytes after the marker: image, option bytes, model code, configuration record."""

    def __init__(self, image=None, model="LVA-101", version="D205", download_start=0, download_length=0x1A0000,
                 chunk_size=0x8000, identity_offset=0x190000, timeout=60, silent=True, exit_code_file=False,
                 page_patch7=0, update_flags=0x04, page_patch6=0, page_patch5=0, version_end=0, reserved=0):
        self.image = image if image is not None else test_image(identity_offset=identity_offset)
        self.model = model
        self.version = version
        self.download_start = download_start
        self.download_length = download_length
        self.chunk_size = chunk_size
        self.identity_offset = identity_offset
        self.timeout = timeout
        self.silent = silent
        self.exit_code_file = exit_code_file
        self.options = bytes([page_patch7, update_flags, page_patch6, page_patch5])
        self.version_end = version_end
        self.reserved = reserved

    def config(self):
        version = self.version.encode("latin-1")[:4].ljust(4, b"\0")
        return (version + bytes([self.version_end]) + struct.pack(">HIHI", self.download_start, self.download_length,
                                                                   self.chunk_size, self.identity_offset)
                + bytes([self.reserved]) + struct.pack(">H", self.timeout)
                + bytes([1 if self.silent else 0, 1 if self.exit_code_file else 0]))

    def stamp(self):
        model = self.model.encode("latin-1")[:8].ljust(8, b"\0")
        data = self.image + self.options + model + self.config()
        assert len(data) == STAMP_SIZE, len(data)
        return data


def stamp_program(package, out_path, program=PROGRAM):
    """Writes a copy of the program carrying `package`, overwriting the bytes after the marker."""
    with open(program, "rb") as f:
        binary = bytearray(f.read())
    at = binary.find(MARKER)
    assert at >= 0 and binary.find(MARKER, at + 1) < 0, "the marker must occur exactly once"
    start = at + len(MARKER)
    binary[start:start + STAMP_SIZE] = package.stamp() if isinstance(package, Package) else package
    with open(out_path, "wb") as f:
        f.write(binary)
    os.chmod(out_path, 0o755)
    return out_path


# ---- simulated drives ----

def drive(target=1, vendor="ZEB", product="DVD-RW KX-20", revision="D104", family="D", variant="1",
          identity="12ed34cb56a9", probe=True, commit=None, faults=None, **extra):
    """One CD/DVD drive of the simulated bus, as the scenario file describes it."""
    device = {
        "target": target,
        "device_type": 5,
        "inquiry": {"vendor": vendor, "product": product, "revision": revision},
        "drive_info": {"family": family, "variant": variant},
        "page7": {"identity": identity},
        "vendor_probe": probe,
        "commit": commit if commit is not None else {"result": "success", "revision_after": "D205"},
    }
    if faults:
        device["faults"] = faults
    device.update(extra)
    return device


def scenario(*devices, adapters=None):
    if adapters is not None:
        return {"adapters": adapters}
    return {"adapters": [{"name": "SIM ADAPTER 0", "max_targets": 8, "devices": list(devices)}]}


NO_DRIVE = {"adapters": [{"name": "SIM ADAPTER 0", "max_targets": 8, "devices": []}]}


# ---- running ----

class Run:
    """What one run of the program left: exit status, exit-code file, transcript, UI log, stderr."""

    def __init__(self, workdir, returncode, stderr, stdout=""):
        self.workdir = workdir
        self.returncode = returncode
        self.stderr = stderr
        self.stdout = stdout
        self.transcript = _read_lines(os.path.join(workdir, "transcript.jsonl"))
        self.ui = _read_lines(os.path.join(workdir, "ui.jsonl"))

    # transcript
    def execs(self):
        return [t for t in self.transcript if t["op"] == "exec"]

    def cdbs(self):
        return [t["cdb"] for t in self.execs()]

    def execs_of(self, prefix):
        return [t for t in self.execs() if t["cdb"].startswith(prefix)]

    def commands(self):
        return [Command(t["target"], t["cdb"], t["data_len"], t["data_sha256"], t["on_worker"]) for t in self.execs()]

    def failed_execs(self):
        return [t for t in self.execs() if t["status"] != 1]

    # UI log
    def boxes(self):
        return [u for u in self.ui if u["event"] == "message_box"]

    def box_texts(self):
        return [u["text"] for u in self.boxes()]

    def sets(self, control, prop):
        return [u["value"] for u in self.ui if u["event"] == "set" and u.get("control") == control
                and u.get("property") == prop]

    def items(self, control="cbDrv"):
        return [u["value"] for u in self.ui if u["event"] == "add_item" and u.get("control") == control]

    def window_closed(self):
        return any(u["event"] == "close" and u.get("control") == "Form1" for u in self.ui)

    def system_menu_restored(self):
        icons = self.sets("Form1", "BorderIcons")
        return bool(icons) and "biSystemMenu" in icons[-1]

    def terminated(self):
        return any(u["event"] == "terminate" for u in self.ui)

    # files
    def exit_file(self, name=None):
        path = name or os.path.join(self.workdir, "c", "kv", "bin", "logs", "zvtExitCode.txt")
        if not os.path.isabs(path):
            path = os.path.join(self.workdir, path)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def flash(self, name="flash.bin"):
        with open(os.path.join(self.workdir, name), "rb") as f:
            return f.read()


# ---- commands of the download flows, as the transcript shows them ----

CHUNK = "f30f82"
COMMIT = "f30f80"
PREPARE = "f30f98"
WRITE_BUFFER = "3b"
READ_PAGE_CDB = "f30f02000000070080000000"
WRITE_PAGE_CDB = "f30f01000000070080000000"
INQUIRY_CDB = "120000002400000000000000"
TUR_CDB = "000000000000000000000000"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
FLOW_PREFIXES = (CHUNK, COMMIT, PREPARE, WRITE_BUFFER)

# One drive command: where it went, its CDB, the bytes it moved and their digest, and whether it came from the
# long-command worker. None in an expectation means "not checked".
Command = namedtuple("Command", "target cdb data_len data_sha256 on_worker")


def chunk_cdb(offset, length, marker1=0, marker2=0):
    return (bytes([0xF3, 0x0F, 0x82, 0]) + offset.to_bytes(4, "big") + (length & 0xFFFF).to_bytes(2, "big")
            + bytes([marker1, marker2])).hex()


def commit_cdb(flags):
    return bytes([0xF3, 0x0F, 0x80, flags] + [0] * 8).hex()


PREPARE_CDB = bytes([0xF3, 0x0F, 0x98] + [0] * 9).hex()


def write_buffer_cdb(mode, buffer_id, offset, length, control):
    return (bytes([0x3B, mode, buffer_id]) + (offset & 0xFFFFFF).to_bytes(3, "big") + b"\0"
            + (length & 0xFFFF).to_bytes(2, "big") + bytes([control, 0, 0])).hex()


def command_label(cdb):
    """A short readable name for a CDB, for tables and failure messages."""
    raw = bytes.fromhex(cdb)
    if cdb.startswith(CHUNK):
        marks = "" if raw[10:12] == b"\0\0" else " " + raw[10:12].decode("latin-1")
        return f"DownloadChunk {int.from_bytes(raw[4:8], 'big'):#x}+{int.from_bytes(raw[8:10], 'big'):#x}{marks}"
    if cdb.startswith(COMMIT):
        return f"CommitFirmware({raw[3]:#04x})"
    if cdb.startswith(PREPARE):
        return "PrepareDownload"
    if cdb.startswith(WRITE_BUFFER):
        offset = int.from_bytes(raw[3:6], "big")
        return f"WRITE BUFFER mode {raw[1]} {offset:#x}+{int.from_bytes(raw[7:9], 'big'):#x} ctl {raw[9]:#04x}"
    return {INQUIRY_CDB: "INQUIRY", TUR_CDB: "TEST UNIT READY", READ_PAGE_CDB: "ReadParameterPage(7)",
            WRITE_PAGE_CDB: "WriteParameterPage(7)"}.get(cdb, cdb)


def _read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


class Workdir:
    """A fresh directory per run: the program's working directory, its c:\\ drive and its lock directory. On
    Windows its windowed runs share a desktop of their own."""

    def __init__(self, testcase):
        self.path = tempfile.mkdtemp(prefix="kx-")
        testcase.addCleanup(shutil.rmtree, self.path, True)
        os.makedirs(os.path.join(self.path, "run"), mode=0o700)
        self.desktop = os.path.basename(self.path)

    def file(self, name):
        return os.path.join(self.path, name)


def environment(workdir, sim, ui="headless", extra=None):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.update({
        "KALIBREX_ASPI_LAYER": SIM_LAYER,
        "KALIBREX_SIM_TRANSCRIPT": os.path.join(workdir, "transcript.jsonl"),
        "KALIBREX_UI": ui,
        "KALIBREX_UI_LOG": os.path.join(workdir, "ui.jsonl"),
        "KALIBREX_DRIVE_C": os.path.join(workdir, "c"),
        "XDG_RUNTIME_DIR": os.path.join(workdir, "run"),
        # No test run asks the computer's own login manager for a sleep inhibitor.
        "KALIBREX_INHIBIT_BUS_ADDRESS": "unix:path=" + os.path.join(workdir, "no-bus"),
    })
    if not WINDOWS:
        # The program runs from a folder of its own: its window module is the build's.
        env["KALIBREX_WINDOW_MODULE"] = os.path.join(BUILD_DIR, "libkalibrex-fltk.so")
    if sim is not None:
        path = os.path.join(workdir, "scenario.json")
        with open(path, "w") as f:
            json.dump(sim, f, indent=1)
        env["KALIBREX_SIM_SCENARIO"] = path
    else:
        env.pop("KALIBREX_SIM_SCENARIO", None)
    if extra:
        env.update(extra)
    return env


def program_in(wd, package):
    """The program to run in `wd`: `package` stamped into a copy, or the given program file. On Windows the
    program sits in the run's folder with the simulated layer beside it, where it loads the layer from."""
    if not isinstance(package, str):
        program = stamp_program(package, wd.file(PROGRAM_NAME))
    elif WINDOWS and os.path.dirname(os.path.abspath(package)) != wd.path:
        program = shutil.copy(package, wd.file(PROGRAM_NAME))
    else:
        program = package
    if WINDOWS:
        wine_run.place_beside(program, SIM_LAYER)
    return program


class Launch:
    """How one run is started on this platform: its command, environment, and what it holds while it runs."""

    def __init__(self, wd, program, args, sim, extra_env, window=False, instance_of=None):
        self.env = environment(wd.path, sim, extra=extra_env)
        self.hold = contextlib.nullcontext()
        if not WINDOWS:
            if instance_of:
                self.env["XDG_RUNTIME_DIR"] = instance_of.file("run")
            self.command = [program, *args]
            return
        # Every run has a desktop of its own (a second start shares the first's): one copy runs per desktop.
        desktop = (instance_of or wd).desktop
        self.command = wine_run.command(program, args, desktop)
        if wine_run.writes_log_file(program, MARKER, STAMP_SIZE):
            self.hold = wine_run.drive_c(wd.path, (extra_env or {}).get("KALIBREX_DRIVE_C"))
        self.env = wine_run.wine_environment(self.env, window=bool(window or instance_of))


def run(testcase, package, sim, args=(), extra_env=None, timeout=300, workdir=None, window=False, instance_of=None,
        preexec_fn=None, stdin=subprocess.DEVNULL):
    """Stamps `package` into a copy of the program, runs it in a fresh directory and returns the Run.
    `instance_of`: a Workdir whose running copy this start is to find (same lock directory, or on Windows the
    same desktop); `window`: on Windows, run with the native window on the session's display; `preexec_fn` runs
    in the child just before the program starts; `stdin`: what the program reads (a file descriptor, for
    instance a terminal's)."""
    wd = workdir or Workdir(testcase)
    program = program_in(wd, package)
    launch = Launch(wd, program, args, sim, extra_env, window, instance_of)
    with launch.hold:
        proc = subprocess.Popen(launch.command, cwd=wd.path, env=launch.env, stdin=stdin,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                preexec_fn=preexec_fn)
        try:
            stdout, stderr = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            kill(proc)
            raise AssertionError(f"{' '.join(launch.command)} did not end within {timeout} s") from None
    result = Run(wd.path, proc.returncode, stderr.decode("utf-8", "replace"), stdout.decode("utf-8", "replace"))
    if (REHEARSE and sim is not None and not window and instance_of is None and not extra_env and preexec_fn is None
            and not any(a.startswith("--") for a in args) and stamped_byte(program, -2) != 0):
        check_rehearsal(testcase, program, sim, result)
    return result


# ---- the dry run's rehearsal against the real run ----

READING_PREFIXES = ("12", "000000000000", "f30e02", "f30f00", "f30f02")
ANSWER_FIELDS = {"status", "sense_key", "data_len", "data_sha256"}


def stamped_byte(program, at):
    """Byte `at` of the package stamped into `program` (negative: from the end of the configuration record)."""
    with open(program, "rb") as f:
        binary = f.read()
    start = binary.find(MARKER) + len(MARKER)
    return binary[start + (at if at >= 0 else STAMP_SIZE + at)]


def stamped_version(program):
    with open(program, "rb") as f:
        binary = f.read()
    start = binary.find(MARKER) + len(MARKER) + IMAGE_SIZE + 4 + 8
    return binary[start:start + 4].split(b"\0")[0].decode("latin-1")


def predictable(sim, version):
    """True when every drive behaves as a twin captured with reading commands predicts: no faults but on the
    commands only discovery sends (the capture sees those where they come), no short INQUIRY answer, and a commit
    that succeeds at once and reports the package's version."""
    for adapter in sim.get("adapters", []):
        for device in adapter.get("devices", []):
            faults = [f for f in device.get("faults", []) if f["kind"] not in ("read_drive_info", "probe_vendor")]
            if faults or "length" in device.get("inquiry", {}):
                return False
            commit = device.get("commit", {})
            if set(commit) - {"result", "revision_after"} or commit.get("result", "success") != "success":
                return False
            if commit.get("revision_after", version) != version:
                return False
    return True


def dry_run(testcase, program, sim, args=()):
    """Runs `program --dry-run` against `sim`; returns (Run of the dry run, rehearsal transcript lines)."""
    wd = Workdir(testcase)
    rehearsal = wd.file("rehearsal.jsonl")
    extra = {"KALIBREX_REHEARSAL_TRANSCRIPT": rehearsal}
    if WINDOWS:
        program = program_in(wd, program)
        os.makedirs(wd.file("sim"), exist_ok=True)
        wine_run.place_beside(wd.file(os.path.join("sim", PROGRAM_NAME)), SIM_LAYER)
    else:
        extra["KALIBREX_SIM_LAYER"] = SIM_LAYER
    result = run(testcase, program, sim, args=["--dry-run", *args], extra_env=extra, workdir=wd)
    return result, _read_lines(rehearsal)


def check_rehearsal(testcase, program, sim, real):
    """The dry run's capture sends only reading commands, and its rehearsal sends what the real run sent,
    command for command with the same answers, up to the first answer the drive alone decides later (a fault, a
    failing or slow commit, UNIT ATTENTIONs): there the same command was sent and only the answer differs. A drive
    that behaves as predicted gives the whole transcript and the exit code."""
    dry, rehearsal = dry_run(testcase, program, sim)
    for t in dry.execs():
        testcase.assertTrue(t["cdb"].startswith(READING_PREFIXES) and not t["flags"] & 0x10,
                            f"the dry run's capture sent {command_label(t['cdb'])}")
    testcase.assertTrue(rehearsal or not real.transcript,
                        "the dry run left no rehearsal transcript: " + dry.stderr[-1000:])
    if predictable(sim, stamped_version(program)):
        testcase.assertEqual(real.transcript, rehearsal, "the rehearsal differs from the real run")
        testcase.assertEqual(real.returncode, dry.returncode, dry.stdout)
        return
    for i, (r, d) in enumerate(zip(real.transcript, rehearsal)):
        if r == d:
            continue
        differing = {k for k in set(r) | set(d) if r.get(k) != d.get(k)}
        testcase.assertTrue(r["op"] == d["op"] == "exec" and differing <= ANSWER_FIELDS,
                            f"line {i}: the rehearsal sent {d} where the real run sent {r}")
        return
    testcase.assertEqual(len(real.transcript), len(rehearsal), "one transcript stops where the other goes on")


def start(testcase, package, sim, args=(), extra_env=None, workdir=None, window=False, stdin=subprocess.DEVNULL):
    """Starts the program in the background; returns (process, Workdir)."""
    wd = workdir or Workdir(testcase)
    launch = Launch(wd, program_in(wd, package), args, sim, extra_env, window)
    hold = contextlib.ExitStack()
    hold.enter_context(launch.hold)
    testcase.addCleanup(hold.close)
    proc = subprocess.Popen(launch.command, cwd=wd.path, env=launch.env, stdin=stdin,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    testcase.addCleanup(kill, proc)
    return proc, wd


def kill(proc):
    """Ends the program and whatever it started (under Wine: the desktop launcher's child too)."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream:
            stream.close()


def wait_for(predicate, timeout=60.0, interval=0.05):
    """True as soon as `predicate` holds; False once `timeout` seconds have passed without it. The bound is for a
    run that went wrong: a busy machine only makes the wait longer, never the test fail."""
    end = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= end:
            return False
        time.sleep(interval)


def run_many(testcase, jobs, workers=8):
    """Runs several (package, sim, args) jobs at once and returns their Runs in order: the flows' fixed waits
    (seconds per drive) then overlap instead of adding up."""
    # Every program is stamped before any is started: a child forked while another thread still holds a copy
    # open for writing would keep that copy busy ("Text file busy") when it is executed.
    prepared = []
    for package, sim, args in jobs:
        wd = Workdir(testcase)
        prepared.append((program_in(wd, package), sim, args, wd))
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(run, testcase, program, sim, args, workdir=wd) for program, sim, args, wd in prepared]
        return [f.result() for f in futures]


# ---- the running copy and its window, from outside ----

def look_at(wd, *args, timeout=120):
    """Windows: kx-look on the desktop of `wd`'s windowed runs; returns its JSON answer, or None."""
    env = wine_run.wine_environment(dict(os.environ), window=True)
    proc = subprocess.Popen(["wine", wine_run.KX_DESKTOP, wd.desktop, wine_run.KX_LOOK, *args], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        kill(proc)
        raise AssertionError(f"kx-look {' '.join(args)} did not end within {timeout} s") from None
    lines = [line for line in out.decode("utf-8", "replace").splitlines() if line.startswith("{")]
    return json.loads(lines[-1]) if proc.returncode == 0 and lines else None


def put_running_copy_out_of_sight(wd):
    """Before a second start: on Windows the running copy's window is minimised, so that coming forward shows.
    POSIX needs nothing: the running copy logs each request to come forward."""
    if WINDOWS:
        assert look_at(wd, "form", FORM_CAPTION, "60000"), "the running copy's window did not show"
        minimised = look_at(wd, "minimize", FORM_CAPTION)
        assert minimised and minimised["minimized"], minimised
        # Each look is a program start of its own: looked at again until the state shows, within a bound.
        assert wait_for(lambda: (look_at(wd, "application", APPLICATION_TITLE) or {}).get("iconic"), interval=0), \
            "the running copy's application window was not minimised"


def running_copy_came_forward(wd):
    if not WINDOWS:
        return wait_for(lambda: '"activate"' in read_text(wd.file("ui.jsonl")))

    def came_forward():
        state = look_at(wd, "application", APPLICATION_TITLE)
        form = look_at(wd, "form", FORM_CAPTION, "5000")
        return bool(state and not state["iconic"] and form and state["foreground"] == FORM_CAPTION)
    # The second start has ended before this is asked; the running copy may still be restoring its window.
    return wait_for(came_forward, interval=0)


def read_text(path):
    """The file's text, or "" while it does not exist."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def low8(code):
    return code & 0xFF


class ProgramTest(unittest.TestCase):
    maxDiff = None

    def assertExit(self, result, code):
        self.assertEqual(low8(code), result.returncode, result.stderr[-2000:])
