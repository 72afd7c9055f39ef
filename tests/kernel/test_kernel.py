"""The real program through a real Linux kernel: every case of CASES runs kalibrex with libaspi-sg.so inside a
QEMU guest, against QEMU's own emulated CD drives or against the simulated drive served through the kernel's SCSI
target (kalibrex-drive-tcmu), and the same case runs on this host against libaspi-sim.so as the reference.

Cases that share a machine (the drives the guest has) share one boot. A failing case prints the guest's console
and the transcripts side by side.

Comparing commands: the program's commands as libaspi-sg.so sent them (its transcript) must equal those of the
reference run field for field; those the simulated drive received through the kernel (the handler's transcript)
must equal the reference's CDB, length and data, within the rig's two limits: the kernel's target passes vendor
opcodes 0xC0-0xFF with 10 CDB bytes, so bytes 10 and 11 (the marker bytes of the upper-range download) are not
seen and are left out of the comparison, and one command carries at most 1 MiB (the program never sends more
than 64 KiB). The kernel also sends commands of its own when the program holds a drive and lets it go (see
drive_commands); they are left out. The handler's transcript records what the drive answered, which is not what the program saw when
the command timed out on its way.

The dry run through the kernel: "dry_run_through_the_kernel" runs `--dry-run` against the drive behind the
kernel, and "update_after_the_dry_run" then runs the real update against a fresh copy of the same drive. The dry
run's capture must reach the drive with reading commands only (as the drive received them), and its rehearsal
(on libaspi-sim.so in the guest, against the twin it captured through libaspi-sg.so) must predict command for
command, with the same answers, what the real run then sent through the kernel. Limits: the twin foresees a drive
that takes every command the capture did not send and comes back ready with the package's version at once, so
the drive of this pair has no UNIT ATTENTIONs, delays or faults; and a short INQUIRY answer reaches the twin as
the whole 36 bytes the program's buffer held.
"""
import hashlib
import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from collections import namedtuple
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import kx  # noqa: E402
import rig  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO_PROGRAM = os.path.join(kx.BUILD_DIR, "kalibrex-demo")
SG_LAYER = os.path.join(kx.BUILD_DIR, "libaspi-sg.so")
DRIVE_HANDLER = os.path.join(kx.BUILD_DIR, "kalibrex-drive-tcmu")
GUEST_TOOL = os.path.join(kx.BUILD_DIR, "kalibrex-guest-sg")
RESID_SHIM = os.path.join(kx.BUILD_DIR, "libkx-sg-resid-shim.so")
BOOT_TIME_LIMIT = 300
SS_COMP = 1
SRB_DIR_OUT = 0x10

# ---- the machines: which drives the guest's kernel sees ----

Machine = namedtuple("Machine", "tcmu drives qemu_devices modules settle")

SCSI_CD = ["-device", "virtio-scsi-pci,id=scsi0", "-drive", "if=none,id=cd1,media=cdrom",
           "-device", "scsi-cd,drive=cd1,bus=scsi0.0,vendor=KXQEMU,product=KX CD 42,ver=Q101"]
# An ATAPI drive of QEMU names itself "QEMU DVD-ROM" whatever its model; only its revision can be set.
ATAPI_CD = ["-drive", "if=none,id=cd2,media=cdrom", "-device", "ide-cd,drive=cd2,bus=ide.1,ver=A100"]
BOOT_CD = ["-device", "virtio-scsi-pci,id=scsi0", "-drive", "if=none,id=cd1,media=cdrom",
           "-device", "scsi-cd,drive=cd1,bus=scsi0.0,vendor=ZEB,product=DVD-RW KX-20,ver=BOOT"]

MACHINES = {
    # The simulated drive behind tcm_loop and target_core_user, one scenario drive per case.
    "tcmu": Machine(True, 1, [], rig.TCMU_MODULES, None),
    # QEMU's CD drives: one on the IDE/ATAPI path (found first: its host adapter is loaded and waited for
    # first), one on virtio-scsi.
    "qemu-cds": Machine(False, 2, ATAPI_CD + SCSI_CD, ["ata_piix", "virtio_scsi"], ("ata_piix.ko", 1)),
    "qemu-boot": Machine(False, 1, BOOT_CD, ["virtio_scsi"], None),
}


# ---- the drives, as scenarios: served through the kernel, or (for QEMU's drives) the reference's likeness ----

# The first eight INQUIRY bytes QEMU's drives answer with, as the guest's kernel hands them over (for the ATAPI
# drive after libata's own fix-up of the version bytes).
SCSI_CD_HEADER = "058005121f000012"
ATAPI_CD_HEADER = "058005321f000000"


def qemu_drive(target, header, vendor, product, revision):
    """How QEMU's emulated CD drive answers the program: its INQUIRY, and every vendor command refused with
    05/20/00."""
    identity = vendor.ljust(8) + product.ljust(16) + revision.ljust(4)
    return {"target": target, "inquiry": {"raw": header + identity.encode().hex()}, "vendor_commands": False}


def demo_drive(**changes):
    """The built-in demo scenario's CD/DVD drive (target 1), flashing into flash.bin."""
    with open(os.path.join(SOURCE_DIR, "platform", "sim-drive", "demo_scenario.json")) as f:
        demo = json.load(f)
    drive = next(d for d in demo["adapters"][0]["devices"] if d["target"] == 1)
    drive.update({"flash_file": "flash.bin"}, **changes)
    return drive


RELOADING = {"result": "success", "revision_after": "D205", "unit_attentions": 2}
CHUNK_5_FAILS = [{"kind": "download_chunk", "nth": 5, "sense_key": 3, "asc": "0x0c", "ascq": 0}]
SLOW_SECOND_CHUNK = [{"kind": "write_buffer", "mode": 6, "nth": 2, "fail": False, "delay_s": 5}]

QEMU_CDS = kx.scenario(qemu_drive(0, ATAPI_CD_HEADER, "QEMU", "QEMU DVD-ROM", "A100"),
                       qemu_drive(1, SCSI_CD_HEADER, "KXQEMU", "KX CD 42", "Q101"))
QEMU_BOOT = kx.scenario(qemu_drive(0, SCSI_CD_HEADER, "ZEB", "DVD-RW KX-20", "BOOT"))
DEMO = kx.scenario(demo_drive())
SHORT_INQUIRY = kx.scenario(demo_drive(inquiry={"vendor": "ZEB", "product": "DVD-RW KX-20", "revision": "D104",
                                                "length": 20}))
CHUNK_FAILS = kx.scenario(demo_drive(faults=CHUNK_5_FAILS))
WRITE_BUFFER_DRIVE = kx.scenario(kx.drive(flash_file="flash.bin", commit=RELOADING))
# The demo drive as a twin foresees it: the commit takes the image and the drive is ready with the new revision.
PROMPT_DEMO = kx.scenario(demo_drive(commit={"result": "success", "revision_after": "D205"}))
SLOW_WRITE_BUFFER_DRIVE = kx.scenario(kx.drive(flash_file="flash.bin", commit=RELOADING, faults=SLOW_SECOND_CHUNK))

# The programs: the demo (family 1, raw image) and WRITE BUFFER packages (family 5).
PROGRAMS = {
    "kalibrex-demo": None,
    "kalibrex-family5": kx.Package(model="MRT-302", update_flags=0x02),
    "kalibrex-family5-2s": kx.Package(model="MRT-302", update_flags=0x02, timeout=2),
}

HELD = "kalibrex: /dev/sg0 is held exclusively by another program; close it and try again"
DOWNLOAD_RANGE = (0, 0x1A0000)

# ---- the case table ----

Case = namedtuple("Case", "name machine program scenario mode exit items last flash stderr compare timed_out poke args")


def case(name, machine, program, scenario, exit, mode="plain", items=(), last=None, flash=None, stderr=(),
         compare=True, timed_out=False, poke=None, args=()):
    """`last`: (CDB prefix, status, sense key) of the last command the program sent. `flash`: the range of the
    package image the drive must hold afterwards. `stderr`: lines the program must print exactly once.
    `compare`: the run must match the reference run on libaspi-sim.so. `timed_out`: one command must time out
    on its way (the drive answered it, the program saw a time-out). `poke`: mode "poke"; the CDB (hex) after
    which the drive is slow to answer the next command, during which a second copy starts and the first is sent a
    plain SIGUSR1. `args`: the program's arguments."""
    return Case(name, machine, program, scenario, "poke" if poke else mode, exit, list(items), last, flash,
                list(stderr), compare, timed_out, poke, list(args))


CASES = [
    case("qemu_scsi_cd_in_the_drive_list", "qemu-cds", "kalibrex-demo", QEMU_CDS, kx.EXIT_NOTHING_FITS,
         items=["KXQEMU  KX CD 42        Q101"], mode="inquiry"),
    case("qemu_atapi_cd_in_the_drive_list", "qemu-cds", "kalibrex-demo", QEMU_CDS, kx.EXIT_NOTHING_FITS,
         items=["QEMU    QEMU DVD-ROM    A100"], mode="inquiry"),
    case("qemu_refuses_the_vendor_probe", "qemu-cds", "kalibrex-demo", QEMU_CDS, kx.EXIT_NOTHING_FITS,
         last=("f30f00", 4, 5)),
    case("qemu_boot_drive_fails_the_first_download", "qemu-boot", "kalibrex-demo", QEMU_BOOT,
         kx.EXIT_DOWNLOAD_FAILED, last=(kx.CHUNK, 4, 5)),
    case("demo_update", "tcmu", "kalibrex-demo", DEMO, kx.EXIT_ALL_DONE, flash=DOWNLOAD_RANGE),
    case("write_buffer_update", "tcmu", "kalibrex-family5", WRITE_BUFFER_DRIVE, kx.EXIT_ALL_DONE,
         flash=DOWNLOAD_RANGE),
    case("middle_chunk_fails_with_sense", "tcmu", "kalibrex-demo", CHUNK_FAILS, kx.EXIT_DOWNLOAD_FAILED,
         last=(kx.CHUNK, 4, 3)),
    case("short_inquiry_leaves_the_rest_of_the_buffer", "tcmu", "kalibrex-demo", SHORT_INQUIRY, kx.EXIT_ALL_DONE,
         mode="inquiry"),
    case("dry_run_through_the_kernel", "tcmu", "kalibrex-demo", PROMPT_DEMO, kx.EXIT_ALL_DONE, args=["--dry-run"],
         compare=False),
    case("update_after_the_dry_run", "tcmu", "kalibrex-demo", PROMPT_DEMO, kx.EXIT_ALL_DONE, flash=DOWNLOAD_RANGE),
    case("drive_held_by_another_program", "tcmu", "kalibrex-demo", DEMO, kx.EXIT_NOTHING_FITS, mode="hold",
         stderr=[HELD], compare=False),
    # The transport says the drive took 0x1000 bytes less of chunk 5 than were sent: the chunk has failed, and
    # nothing (above all no commit) follows it. The simulated layer has no residual to compare with.
    case("chunk_cut_short_by_the_transport", "tcmu", "kalibrex-demo", DEMO, kx.EXIT_DOWNLOAD_FAILED, mode="resid",
         last=(kx.CHUNK, 4, 0), compare=False),
    # Last on its machine: a time-out sends the kernel through its error handling.
    case("drive_answers_too_late", "tcmu", "kalibrex-family5-2s", SLOW_WRITE_BUFFER_DRIVE,
         kx.EXIT_DOWNLOAD_FAILED, timed_out=True),
]

# ---- one writer per drive: a second copy under another lock directory while the first flashes ----

SECOND_COPY = "kalibrex-other-image"
PROGRAMS[SECOND_COPY] = kx.Package(image=kx.test_image(seed=2))  # fits the demo drive too, with other bytes
SLOW_DEMO = kx.scenario(demo_drive(commit={"result": "success", "delay_s": 8, "revision_after": "D205",
                                           "unit_attentions": 2}))
SECOND_COPY_CASES = [
    case("second_copy_sends_nothing_to_a_drive_being_flashed", "tcmu", "kalibrex-demo", SLOW_DEMO,
         kx.EXIT_ALL_DONE, mode="second:" + SECOND_COPY, flash=DOWNLOAD_RANGE),
]

# ---- long commands: the drive model decides how long a command takes, the program's time-out what it waits ----

PROGRAMS["kalibrex-120s"] = kx.Package(timeout=120)
PROGRAMS["kalibrex-5s"] = kx.Package(timeout=5)
PROGRAMS["kalibrex-family2-5s"] = kx.Package(model="KVA-109", update_flags=0x04, timeout=5)


def committing_drive(delay_s):
    return kx.scenario(kx.drive(flash_file="flash.bin", commit={"result": "success", "delay_s": delay_s,
                                                                "revision_after": "D205", "unit_attentions": 2}))


LONG_COMMAND_CASES = [
    case("ninety_second_commit_within_its_time_out", "tcmu", "kalibrex-120s", committing_drive(90),
         kx.EXIT_ALL_DONE, flash=DOWNLOAD_RANGE),
    # The drive takes the firmware after the program stopped waiting: family 1 asks its revision and goes on.
    case("late_commit_then_the_revision_decides", "tcmu", "kalibrex-5s", committing_drive(10), kx.EXIT_ALL_DONE,
         flash=DOWNLOAD_RANGE, compare=False),
    # Family 2's upper-range commit: Error 972, and nothing more is sent.
    case("late_commit_ends_with_error_972", "tcmu", "kalibrex-family2-5s", committing_drive(10),
         kx.EXIT_NOTHING_FITS, compare=False),
]
# After every case that meets no time-out: a time-out sends the kernel through its error handling.
AFTER_ERROR_HANDLING = {"drive_answers_too_late", "late_commit_then_the_revision_decides",
                        "late_commit_ends_with_error_972"}
CASES += SECOND_COPY_CASES + LONG_COMMAND_CASES

# ---- a second start under the same lock directory, and a plain SIGUSR1 ----

# A second start, and a plain SIGUSR1, while a command is on its way to the drive: neither may interrupt it (an
# interrupted SG_IO that the kernel restarts reaches the drive twice).
# A chunk goes with the 7 s time-out of the run's first command; the save with the package's.
SLOW_TWENTIETH_CHUNK = [{"kind": "download_chunk", "nth": 20, "fail": False, "delay_s": 5.5}]
SLOW_SAVE = {"result": "success", "revision_after": "D205", "unit_attentions": 2, "delay_s": 8}
POKE_CASES = [
    case("second_start_during_a_chunk", "tcmu", "kalibrex-demo", kx.scenario(demo_drive(faults=SLOW_TWENTIETH_CHUNK)),
         kx.EXIT_ALL_DONE, flash=DOWNLOAD_RANGE, poke=kx.chunk_cdb(18 * 0x8000, 0x8000)),  # the 19th chunk
    case("second_start_during_a_save", "tcmu", "kalibrex-family5",
         kx.scenario(kx.drive(flash_file="flash.bin", commit=SLOW_SAVE)), kx.EXIT_ALL_DONE, flash=DOWNLOAD_RANGE,
         poke=kx.write_buffer_cdb(6, 0, 0x198000, 0x8000, 0)),
]
CASES += POKE_CASES

# ---- running ----

UI_CONTROLS = ("cbDrv", "pCtrl", "Panel1")


def ui_digest(ui):
    """What the program shows that does not depend on timing: the drive list, the panels, the message boxes."""
    return [(u["event"], u.get("control"), u.get("property"), u.get("value"), u.get("text")) for u in ui
            if u["event"] in ("message_box", "terminate") or u.get("control") in UI_CONTROLS]


def execs(lines):
    return [line for line in lines if line.get("op") == "exec"]


# The opcodes of the program's commands (INQUIRY, TEST UNIT READY, the vendor commands, WRITE BUFFER).
PROGRAM_OPCODES = ("12", "00", "f3", "3b")
READ_DRIVE_INFO = "f30e02"


def drive_commands(guest):
    """The commands the drive received from the program. The kernel sends commands of its own when a drive's block
    device is claimed or its polling is set (GET EVENT STATUS NOTIFICATION, TEST UNIT READY, READ TOC, READ
    CAPACITY): when the program holds the drive, before the first command of its selection, and when it lets the
    drive go, after the program's last command to it. They are left out: other opcodes anywhere, and TEST UNIT
    READY before the selection's first command or after the program's last other command."""
    lines = [line for line in execs(guest.drive) if line["cdb"][:2] in PROGRAM_OPCODES]
    selection = next((i for i, line in enumerate(lines) if line["cdb"].startswith(READ_DRIVE_INFO)), 0)
    last = max((i for i, line in enumerate(lines) if line["cdb"][:2] != "00"), default=len(lines) - 1)
    return [line for i, line in enumerate(lines)
            if line["cdb"][:2] != "00" or selection <= i <= last]


def program_view(line):
    """A command as the program's layer handled it; the address differs between the layers' numbering. What a
    failed command sent is not told alike: the kernel reports every byte sent, the simulated drive none taken."""
    left_out = ("seq", "ha", "target", "lun")
    if line["status"] != SS_COMP and line["flags"] == SRB_DIR_OUT:
        left_out += ("data_len", "data_sha256")
    return {k: v for k, v in line.items() if k not in left_out}


def drive_view(line):
    """A command as the drive received it, within the rig's limits (see the module's text)."""
    cdb = bytes.fromhex(line["cdb"])
    if cdb[0] >= 0xC0:
        cdb = cdb[:10] + b"\0\0"
    return {"cdb": cdb.hex(), "data_len": line["data_len"], "data_sha256": line["data_sha256"]}


def package_image(program):
    with open(program, "rb") as f:
        binary = f.read()
    at = binary.index(kx.MARKER) + len(kx.MARKER)
    return binary[at:at + kx.IMAGE_SIZE]


def lines_of(data):
    return [json.loads(line) for line in data.decode().splitlines() if line.strip()]


class GuestRun:
    """What one case left in the guest."""

    def __init__(self, name, files):
        def get(file_name, default=b""):
            return files.get(os.path.join(name, file_name), default)
        rc = get("rc").strip()
        self.returncode = int(rc) if rc else None
        self.stderr = get("stderr").decode("utf-8", "replace")
        self.stdout = get("stdout").decode("utf-8", "replace")
        self.ui = lines_of(get("ui.jsonl"))
        self.sg = lines_of(get("sg.jsonl"))
        self.drive = lines_of(get("drive.jsonl"))
        self.flash = get("flash.bin", None)
        self.raw_inquiry = get("raw-inquiry.txt").decode()
        self.rehearsal = lines_of(get("rehearsal.jsonl"))
        # The kernel's count of timed-out commands before and after the case.
        self.timed_out_commands = [int(n) for n in get("iotmo").split()]
        self.second = None
        if os.path.join(name, "second", "rc") in files:
            self.second = GuestRun(os.path.join(name, "second"), files)
            self.second.overlap = get(os.path.join("second", "overlap")).strip() == b"yes"
        poked_at = get("poked-at").strip()
        self.poked_at = int(poked_at) if poked_at else None


def host_run(program, sim, workdir):
    """The reference: the same program and scenario on libaspi-sim.so."""
    env = kx.environment(workdir, sim)
    started = time.time()
    proc = subprocess.run([program], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
    result = kx.Run(workdir, proc.returncode, proc.stderr.decode("utf-8", "replace"))
    result.seconds = time.time() - started
    flash = os.path.join(workdir, "flash.bin")
    result.flash_bytes = None
    if os.path.exists(flash):
        with open(flash, "rb") as f:
            result.flash_bytes = f.read()
    return result


def guest_scenario(sim, name):
    """The scenario as the guest reads it: the flash image goes into the case's result directory."""
    text = json.dumps(sim).replace('"flash_file": "flash.bin"', '"flash_file": "/out/%s/flash.bin"' % name)
    return text.encode()


def initramfs_overlay(machine_name, machine, cases, programs, module_dir, scratch):
    cpio = rig.Cpio()
    modules = rig.resolve_modules(module_dir, rig.BASE_MODULES + machine.modules, scratch)
    cpio.file("modules.order", "".join(name + "\n" for name, _ in modules).encode())
    for name, data in modules:
        cpio.file("lib/modules/" + name, data)
    settle_module, settle_devices = machine.settle or ("", 0)
    cpio.file("kx/machine", ("DRIVES=%d\nTCMU=%d\nSETTLE_MODULE=%s\nSETTLE_DEVICES=%d\n" % (
        machine.drives, 1 if machine.tcmu else 0, settle_module, settle_devices)).encode())
    lines = []
    for c in sorted(cases, key=lambda c: c.name in AFTER_ERROR_HANDLING):
        scenario_path = "-"
        if machine.tcmu:
            scenario_path = "/kx/scenarios/%s.json" % c.name
            cpio.file(scenario_path, guest_scenario(c.scenario, c.name))
        lines.append("%s %s %s %s %d%s\n" % (c.name, c.program, c.mode, scenario_path, 1,
                                            "".join(" " + a for a in c.args)))
        if c.poke:
            cpio.file("kx/pokes/" + c.name, c.poke.encode())
    cpio.file("kx/cases", "".join(lines).encode())
    second_copies = {c.mode.split(":", 1)[1] for c in cases if c.mode.startswith("second:")}
    for program in sorted({c.program for c in cases} | second_copies):
        cpio.copy("kx/bin/" + program, rig.stripped(programs[program], os.path.join(scratch, program)))
    return cpio.gzip()


def base_initramfs(scratch):
    """busybox, the guest's init and tools, the drive layer, and every shared library they load."""
    cpio = rig.Cpio()
    cpio.copy("bin/busybox", rig.BUSYBOX)
    cpio.copy("init", os.path.join(os.path.dirname(os.path.abspath(__file__)), "guest_init.sh"))
    binaries = [SG_LAYER, DRIVE_HANDLER, GUEST_TOOL, RESID_SHIM, kx.SIM_LAYER, os.path.join(kx.BUILD_DIR, "kalibrex")]
    # The layers are found beside the program, as on a user's machine (the simulated one for the dry run).
    for path in binaries[:5]:
        cpio.copy("kx/bin/" + os.path.basename(path), rig.stripped(path, os.path.join(scratch, os.path.basename(path))))
    for library in rig.shared_libraries(binaries):
        rig.add_library(cpio, library)
    return cpio.gzip()


class KernelRig(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kx-kernel-")
        started = time.time()
        vmlinuz, module_dir = rig.fetch_kernel()
        programs = {}
        for name, package in PROGRAMS.items():
            programs[name] = DEMO_PROGRAM if package is None else kx.stamp_program(
                package, os.path.join(cls.scratch, name))
        cls.programs = programs
        base = base_initramfs(cls.scratch)
        initrds = {}
        for machine_name, machine in MACHINES.items():
            cases = [c for c in CASES if c.machine == machine_name]
            overlay_dir = os.path.join(cls.scratch, machine_name)
            os.makedirs(overlay_dir)
            path = os.path.join(cls.scratch, machine_name + ".initrd")
            with open(path, "wb") as f:
                f.write(base + initramfs_overlay(machine_name, machine, cases, programs, module_dir, overlay_dir))
            initrds[machine_name] = path

        def boot(machine_name):
            workdir = os.path.join(cls.scratch, machine_name)
            return rig.boot(vmlinuz, initrds[machine_name], MACHINES[machine_name].qemu_devices, workdir,
                            BOOT_TIME_LIMIT)

        def reference(c):
            workdir = os.path.join(cls.scratch, "host-" + c.name)
            os.makedirs(os.path.join(workdir, "run"), mode=0o700)
            return host_run(programs[c.program], c.scenario, workdir)

        # The longest boot first; the reference runs mostly wait, so they go beside the boots.
        with ThreadPoolExecutor(max_workers=2) as boots, ThreadPoolExecutor(max_workers=4) as hosts:
            booted = {name: boots.submit(boot, name) for name in sorted(MACHINES, key=lambda n: n != "tcmu")}
            references = {c.name: hosts.submit(reference, c) for c in CASES}
            cls.consoles, cls.files = {}, {}
            for name, future in booted.items():
                cls.consoles[name], cls.files[name] = future.result()
            cls.references = {name: future.result() for name, future in references.items()}
        print("\nkernel rig: %d cases on %d machines in %.0f s" % (len(CASES), len(MACHINES), time.time() - started),
              file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    # ---- reporting ----

    def report(self, c, guest, host):
        out = ["", "==== case %s on machine %s: guest console ====" % (c.name, c.machine),
               self.consoles[c.machine].rstrip(), "==== program stderr in the guest ====", guest.stderr.rstrip()]
        if guest.raw_inquiry:
            out += ["==== raw INQUIRY in the guest ====", guest.raw_inquiry.rstrip()]
        out.append("==== commands: %-44s | %-44s | %s" % ("libaspi-sim.so on the host", "libaspi-sg.so in the guest",
                                                          "the drive behind the kernel"))

        def show(line):
            if line is None:
                return ""
            return "%s st=%d sk=%d n=%d" % (kx.command_label(line["cdb"]), line.get("status", 0),
                                            line.get("sense_key", 0), line["data_len"])
        for left, middle, right in itertools.zip_longest(execs(host.transcript), execs(guest.sg),
                                                         execs(guest.drive)):
            out.append("  %-58s | %-44s | %s" % (show(left), show(middle), show(right)))
        return "\n".join(out)

    # ---- the checks every row gets ----

    def check(self, c):
        guest = GuestRun(c.name, self.files[c.machine])
        host = self.references[c.name]
        try:
            self.check_run(c, guest, host)
        except AssertionError:
            print(self.report(c, guest, host), file=sys.stderr)
            raise
        if guest.raw_inquiry:
            print("\n%s: what the kernel hands back past a short INQUIRY: %s" % (c.name, guest.raw_inquiry.strip()),
                  file=sys.stderr)

    def check_run(self, c, guest, host):
        self.assertIsNotNone(guest.returncode, "the case did not run in the guest")
        self.assertEqual(kx.low8(c.exit), guest.returncode, "exit code in the guest")
        if c.compare:
            self.assertEqual(kx.low8(c.exit), host.returncode, "exit code of the reference run")
            self.assertEqual(ui_digest(host.ui), ui_digest(guest.ui), "what the program showed")
            self.assertEqual([program_view(t) for t in execs(host.transcript)],
                             [program_view(t) for t in execs(guest.sg)], "commands as the program's layer sent them")
            if MACHINES[c.machine].tcmu:
                self.assertEqual([drive_view(t) for t in execs(host.transcript)],
                                 [drive_view(t) for t in drive_commands(guest)], "commands as the drive received them")
        for item in c.items:
            self.assertIn(item, [u["value"] for u in guest.ui if u["event"] == "add_item"])
        if c.exit == kx.EXIT_NOTHING_FITS and not any(t["cdb"].startswith(kx.COMMIT) for t in execs(guest.sg)):
            # The window's control panel never opens, so its "Can't recognize device!" caption is what shows.
            self.assertNotIn(True, [u["value"] for u in guest.ui if u.get("control") == "pCtrl"])
        if c.last:
            prefix, status, sense_key = c.last
            last = execs(guest.sg)[-1]
            self.assertEqual((prefix, status, sense_key),
                             (last["cdb"][:len(prefix)], last["status"], last["sense_key"]), "the last command")
        if c.flash:
            start, length = c.flash
            image = package_image(self.programs[c.program])
            self.assertIsNotNone(guest.flash, "the drive wrote no flash image")
            self.assertEqual(hashlib.sha256(image[start:start + length]).hexdigest(),
                             hashlib.sha256(guest.flash[start:start + length]).hexdigest(), "flashed range")
            self.assertEqual(host.flash_bytes, guest.flash, "the whole flash image, as the reference drive holds it")
        for line in c.stderr:
            self.assertEqual(1, guest.stderr.splitlines().count(line), guest.stderr)
        if c.mode == "hold":
            self.assertEqual([], execs(guest.drive), "no command may reach a drive another program holds")
        if c.poke:
            self.check_poke(c, guest)
        if c.mode == "resid":
            self.assertEqual(5, len([t for t in execs(guest.sg) if t["cdb"].startswith(kx.CHUNK)]))
            self.assertEqual(["Error 911!\nPlease contact your vendor!"],
                             [u["text"] for u in guest.ui if u["event"] == "message_box"])
            self.assertEqual([], [t for t in execs(guest.drive) if t["cdb"].startswith(kx.COMMIT)],
                             "a chunk cut short was committed")
        if c.timed_out:
            timed_out = [(sent, received) for sent, received in zip(execs(guest.sg), drive_commands(guest))
                         if sent["status"] != SS_COMP and sent["sense_key"] == 0]
            self.assertTrue(timed_out, "no command timed out")
            sent, received = timed_out[0]
            self.assertEqual((sent["cdb"], 1), (received["cdb"], received["status"]),
                             "the drive answered the command the program saw time out")

    def check_poke(self, c, guest):
        """Both pokes came while the slow command was on its way, the running copy came forward (the two
        requests may arrive as one), the second copy sent nothing, and the drive received each command exactly as
        often as the program sent it."""
        self.assertIsNotNone(guest.poked_at, "the case was not poked")
        answered = [t for t in execs(guest.drive)[:guest.poked_at] if t["cdb"][:2] in PROGRAM_OPCODES]
        self.assertEqual(c.poke, drive_view(answered[-1])["cdb"], "the poke did not come during the slow command")
        self.assertIsNotNone(guest.second, "the second start did not run")
        self.assertEqual(0, guest.second.returncode, "the second start")
        self.assertEqual([], guest.second.sg, "the second start sent commands")
        self.assertIn("activate", [u["event"] for u in guest.ui], "requests to come forward")
        sent = [drive_view(t) for t in execs(guest.sg)]
        received = [drive_view(t) for t in drive_commands(guest)]
        self.assertEqual(sent, received, "commands the program sent and the drive received")

    # ---- what the case table cannot say ----

    def guest_of(self, c):
        return GuestRun(c.name, self.files[c.machine])

    def test_a_second_copy_sends_nothing_to_a_drive_being_flashed(self):
        c = SECOND_COPY_CASES[0]
        guest = self.guest_of(c)
        second = guest.second
        self.assertIsNotNone(second, "the second copy did not run")
        self.assertTrue(second.overlap, "the second copy must run while the first flashes")
        self.assertEqual(kx.low8(kx.EXIT_NOTHING_FITS), second.returncode, second.stderr)
        self.assertEqual(1, second.stderr.splitlines().count(HELD), second.stderr)
        sent = execs(second.sg)
        self.assertTrue(sent, "the second copy tried no command")
        self.assertEqual([], [t for t in sent if t["status"] == SS_COMP or t["data_len"] != 0])
        self.assertEqual([], [t for t in second.sg if t["op"] == "hold_device"])
        # Every command the drive received is one the first copy sent, in its order: nothing of the second's.
        self.assertEqual([drive_view(t) for t in execs(guest.sg)], [drive_view(t) for t in drive_commands(guest)])

    def test_a_ninety_second_commit_meets_no_kernel_error_handling(self):
        guest = self.guest_of(LONG_COMMAND_CASES[0])
        before, after = guest.timed_out_commands
        self.assertEqual(before, after, "the kernel timed a command out")
        commits = [t for t in execs(guest.sg) if t["cdb"].startswith(kx.COMMIT)]
        self.assertEqual([SS_COMP], [t["status"] for t in commits])
        self.assertEqual([(kx.COMMIT, 1)], [(t["cdb"][:6], t["status"]) for t in drive_commands(guest)
                                            if t["cdb"].startswith(kx.COMMIT)])

    def test_a_commit_later_than_its_time_out_ends_as_the_flow_says(self):
        for c in LONG_COMMAND_CASES[1:]:
            with self.subTest(c.name):
                guest, host = self.guest_of(c), self.references[c.name]
                before, after = guest.timed_out_commands
                self.assertGreater(after, before, "the kernel did not time the commit out")
                sent = execs(guest.sg)
                at = next(i for i, t in enumerate(sent) if t["cdb"].startswith(kx.COMMIT))
                self.assertEqual((4, 0), (sent[at]["status"], sent[at]["sense_key"]), "the commit timed out")
                # After the commit, exactly what the flow sends when the layer reports the time-out.
                reference = execs(host.transcript)
                ref_at = next(i for i, t in enumerate(reference) if t["cdb"].startswith(kx.COMMIT))
                self.assertEqual([program_view(t) for t in reference[ref_at:]], [program_view(t) for t in sent[at:]])
                received = drive_commands(guest)
                drive_at = next(i for i, t in enumerate(received) if t["cdb"].startswith(kx.COMMIT))
                self.assertEqual([drive_view(t) for t in sent[at:]], [drive_view(t) for t in received[drive_at:]])
                self.assertEqual(1, received[drive_at]["status"], "the drive finished the commit")
                message = "Error 972!!!\nPlease contact your vendor immediately!"
                boxes = [u["text"] for u in guest.ui if u["event"] == "message_box"]
                if c.exit == kx.EXIT_NOTHING_FITS:
                    self.assertEqual(at, len(sent) - 1, "nothing is sent after a failed upper-range commit")
                    self.assertEqual(message, boxes[-1])
                else:
                    self.assertNotIn(message, boxes)


def _the_dry_run_predicts_the_real_run(self):
    """The dry run's pair of cases (see the module's text)."""
    dry = GuestRun("dry_run_through_the_kernel", self.files["tcmu"])
    real = GuestRun("update_after_the_dry_run", self.files["tcmu"])
    self.assertIn("predicted ending: exit code 0", dry.stdout, dry.stderr)
    reading = ("12", "000000000000", "f30e02", "f30f00", "f30f02")
    for line in execs(dry.sg) + execs(dry.drive):
        self.assertTrue(line["cdb"].startswith(reading), "the capture sent " + kx.command_label(line["cdb"]))
    self.assertTrue(execs(dry.drive), "the capture reached no drive")
    self.assertTrue(execs(dry.rehearsal), "no rehearsal transcript")
    self.assertEqual([program_view(t) for t in execs(real.sg)], [program_view(t) for t in execs(dry.rehearsal)],
                     "what the real run sent through the kernel, against the rehearsal")


KernelRig.test_the_dry_run_predicts_the_real_run = _the_dry_run_predicts_the_real_run


def _add_case(c):
    def test(self):
        self.check(c)
    test.__doc__ = c.name
    setattr(KernelRig, "test_" + c.name, test)


for _case in CASES:
    _add_case(_case)

if __name__ == "__main__":
    unittest.main()
