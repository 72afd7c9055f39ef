#!/usr/bin/env python3
"""Benchmark (not a test): the program against sg3-utils' sg_write_buffer through a real kernel.

Both write the same 2 MiB image with WRITE BUFFER mode 6 (download microcode with offsets) in chunks of the same
size to the same simulated drive, served through the kernel's SCSI target in the kernel rig's QEMU guest (TCG, one
CPU). The program is a family-5 package whose download range is the whole image; it also sends its own other
commands (identification, parameter page, open, save, reload wait, refreshed INQUIRY). The runs alternate, each
round starting with the next contestant, one fresh drive each; every run must end with exit status 0 and the
drive's flash equal to the image.

Figures, medians over the rounds:
  transfer  the drive's clock from taking the first mode-6 command to answering the last one
  gap       between answering one mode-6 command and taking the next (the sender's own time plus the kernel's
            way there and back)
  in drive  from taking a mode-6 command to answering it
  whole     the process's wall time, start to exit
  start-up  from the process's start to the drive taking its first command
  ending    from the drive answering the last command to the process's exit

  bench/kernel/write_buffer_vs_sg.py BUILD_DIR [--rounds N] [--also NAME=OTHER_BUILD_DIR]... [--icount]

--also adds the program and layer of another build tree as one more contestant (for example the program as it
was before a change). --icount runs the guest on
QEMU's instruction counter (-icount shift=3,sleep=off): its clock then advances 8 ns per guest instruction and
jumps over idle waits, so the figures count work and do not depend on the load of the host.
KALIBREX_KERNEL_CACHE names where the kernel and the sg3-utils packages are kept (fetched once with apt-get
download).
"""
import argparse
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
parser.add_argument("build")
parser.add_argument("--rounds", type=int, default=7)
parser.add_argument("--also", action="append", default=[], metavar="NAME=BUILD_DIR",
                    help="another build tree whose program runs as one more contestant")
parser.add_argument("--icount", action="store_true", help="count instructions instead of the host's time")
ARGS = parser.parse_args()
os.environ["KALIBREX_BUILD_DIR"] = os.path.abspath(ARGS.build)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "kernel"))
import kx  # noqa: E402
import rig  # noqa: E402

CHUNKS = [32768, 4096]
BOOT_TIME_LIMIT = 3600
SCENARIO = kx.scenario(kx.drive(flash_file="/tmp/flash.bin",
                                commit={"result": "success", "revision_after": "D205", "unit_attentions": 2}))
WRITE_BUFFER = 0x3B
MODE_DOWNLOAD_WITH_OFFSETS = 6
ICOUNT = ["-icount", "shift=3,sleep=off"]


def sg3_utils():
    """The extracted sg3-utils package and the library it needs, named as this machine's apt knows them."""
    out = subprocess.run(["apt-cache", "depends", "sg3-utils"], stdout=subprocess.PIPE, text=True).stdout
    libraries = re.findall(r"Depends: (libsgutils2-\S+)", out)
    if not libraries:
        raise rig.RigError("apt knows no sg3-utils package")
    return rig.fetch_packages("sg3-utils", ["sg3-utils"] + libraries[:1])


def programs(cpio, scratch, who, build, package_image):
    """A build's layer and, per chunk size, its program carrying a family-5 package for the whole image."""
    os.makedirs(os.path.join(scratch, who))
    layer = os.path.join(build, "libaspi-sg.so")
    cpio.copy("kx/%s/libaspi-sg.so" % who, rig.stripped(layer, os.path.join(scratch, who, "libaspi-sg.so")))
    for chunk in CHUNKS:
        package = kx.Package(model="MRT-302", update_flags=0x02, image=package_image, download_start=0,
                             download_length=kx.IMAGE_SIZE, chunk_size=chunk)
        name = "kalibrex-%d" % chunk
        program = kx.stamp_program(package, os.path.join(scratch, who, name + ".full"), os.path.join(build, "kalibrex"))
        cpio.copy("kx/%s/%s" % (who, name), rig.stripped(program, os.path.join(scratch, who, name)))
    return [layer, os.path.join(build, "kalibrex")]


def run_order(contestants):
    lines = []
    for r in range(1, ARGS.rounds + 1):
        for chunk in CHUNKS:
            shift = (r - 1) % len(contestants)
            for who in contestants[shift:] + contestants[:shift]:
                lines.append("%s %d %d\n" % (who, chunk, r))
    return "".join(lines).encode()


def initramfs(scratch, module_dir, package_image, builds):
    cpio = rig.Cpio()
    cpio.copy("bin/busybox", rig.BUSYBOX)
    cpio.copy("init", os.path.join(SOURCE_DIR, "tests", "kernel", "guest_init.sh"))
    cpio.copy("kx/bench.sh", os.path.join(HERE, "guest_bench.sh"))
    tools = [os.path.join(kx.BUILD_DIR, name) for name in ("kalibrex-drive-tcmu", "kalibrex-guest-sg")]
    for path in tools:
        name = os.path.basename(path)
        cpio.copy("kx/bin/" + name, rig.stripped(path, os.path.join(scratch, name)))
    binaries = list(tools)
    for who, build in builds.items():
        binaries += programs(cpio, scratch, who, build, package_image)
    sg_root = sg3_utils()
    sg_tool = os.path.join(sg_root, "usr", "bin", "sg_write_buffer")
    cpio.copy("usr/bin/sg_write_buffer", sg_tool)
    sg_libraries = os.path.join(sg_root, "usr", "lib", "x86_64-linux-gnu")
    for name in sorted(os.listdir(sg_libraries)):
        path = os.path.join(sg_libraries, name)
        if os.path.islink(path):
            cpio.symlink("usr/lib/x86_64-linux-gnu/" + name, os.readlink(path))
        else:
            cpio.copy("usr/lib/x86_64-linux-gnu/" + name, path)
    for library in rig.shared_libraries(binaries + [sg_tool]):
        rig.add_library(cpio, library)
    cpio.file("kx/image.bin", package_image)
    cpio.file("kx/bench-scenario.json", json.dumps(SCENARIO).encode())
    cpio.file("kx/bench.runs", run_order(list(builds) + ["sg"]))
    cpio.file("kx/cases", b"")
    modules = rig.resolve_modules(module_dir, rig.BASE_MODULES + rig.TCMU_MODULES, scratch)
    cpio.file("modules.order", "".join(name + "\n" for name, _ in modules).encode())
    for name, data in modules:
        cpio.file("lib/modules/" + name, data)
    cpio.file("kx/machine", b"DRIVES=1\nTCMU=1\nSETTLE_MODULE=\nSETTLE_DEVICES=0\n")
    return cpio.gzip()


def run_figures(files, who, chunk, r, image_sha):
    base = "bench/%s-%d-%d/" % (who, chunk, r)
    where = "%s, %d-byte chunks, round %d" % (who, chunk, r)

    def get(name):
        return files.get(os.path.normpath(base + name), b"")
    if not get("time.txt"):
        raise rig.RigError("%s: the run left no time" % where)
    wall, user, system, status, started, ended = (int(v) for v in get("time.txt").split())
    if status != 0:
        raise rig.RigError("%s: exit status %d\n%s" % (where, status, get("stderr").decode()))
    if get("flash.sha256").decode().strip() != image_sha:
        raise rig.RigError("%s: the drive's flash is not the image" % where)
    commands = []
    for line in get("times.txt").decode().splitlines():
        taken, answered, opcode, byte1 = line.split()
        commands.append((int(taken), int(answered), int(opcode, 16), int(byte1, 16)))
    chunks = [c for c in commands if c[2] == WRITE_BUFFER and c[3] & 0x1F == MODE_DOWNLOAD_WITH_OFFSETS]
    if len(chunks) != kx.IMAGE_SIZE // chunk:
        raise rig.RigError("%s: %d chunks reached the drive, not %d" % (where, len(chunks), kx.IMAGE_SIZE // chunk))
    return {
        "transfer": (chunks[-1][1] - chunks[0][0]) / 1e6,
        "gap": statistics.median(b[0] - a[1] for a, b in zip(chunks, chunks[1:])) / 1e3,
        "in_drive": statistics.median(c[1] - c[0] for c in chunks) / 1e3,
        "whole": wall / 1e6,
        "start_up": (commands[0][0] - started) / 1e6,
        "ending": (ended - commands[-1][1]) / 1e6,
        "cpu": (user + system) / 1e6,
        "commands": len(commands),
    }


def main():
    vmlinuz, module_dir = rig.fetch_kernel()
    package_image = kx.test_image()
    image_sha = hashlib.sha256(package_image).hexdigest()
    builds = {"program": kx.BUILD_DIR}
    for also in ARGS.also:
        name, _, build = also.partition("=")
        if not re.fullmatch(r"[A-Za-z0-9_.-]+", name) or name in builds or name == "sg" or not build:
            sys.exit("--also wants NAME=BUILD_DIR with a new NAME of letters, digits, '.', '_' or '-'")
        builds[name] = os.path.abspath(build)
    contestants = list(builds) + ["sg"]
    with tempfile.TemporaryDirectory(prefix="kx-bench-") as scratch:
        initrd = os.path.join(scratch, "bench.initrd")
        with open(initrd, "wb") as f:
            f.write(initramfs(scratch, module_dir, package_image, builds))
        console, files = rig.boot(vmlinuz, initrd, ICOUNT if ARGS.icount else [], scratch, BOOT_TIME_LIMIT)
    try:
        figures = {(who, chunk): [run_figures(files, who, chunk, r, image_sha) for r in range(1, ARGS.rounds + 1)]
                   for who in contestants for chunk in CHUNKS}
    except rig.RigError:
        print(console, file=sys.stderr)
        raise

    def median(who, chunk, key):
        return statistics.median(f[key] for f in figures[(who, chunk)])

    names = {who: who for who in contestants}
    names["sg"] = "sg_write_buffer"
    clock = "instruction counter, 8 ns per guest instruction" if ARGS.icount else "host time"
    print("WRITE BUFFER mode 6, 2 MiB image, QEMU TCG guest (%s), %d alternating rounds, medians; every flash "
          "equal to the image" % (clock, ARGS.rounds))
    print("| Chunk | Sender | Transfer | Whole process | Gap between commands | In the drive per command | CPU |"
          " Transfer / sg | Whole / sg |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for chunk in CHUNKS:
        for who in contestants:
            print("| %d KiB | %s | %.3f s | %.3f s | %.2f ms | %.2f ms | %.3f s | %.2fx | %.2fx |" % (
                chunk // 1024, names[who], median(who, chunk, "transfer"), median(who, chunk, "whole"),
                median(who, chunk, "gap"), median(who, chunk, "in_drive"), median(who, chunk, "cpu"),
                median(who, chunk, "transfer") / median("sg", chunk, "transfer"),
                median(who, chunk, "whole") / median("sg", chunk, "whole")))
    print("start-up and ending, medians: %s" % ", ".join(
        "%s %d KiB %.3f s + %.3f s" % (names[w], c // 1024, median(w, c, "start_up"), median(w, c, "ending"))
        for c in CHUNKS for w in contestants))
    print("commands per run: %s" % ", ".join("%s %d" % (names[w], figures[(w, CHUNKS[0])][0]["commands"])
                                             for w in contestants))
    print("transfer ms per round, %s:" % " / ".join(names[w] for w in contestants))
    for chunk in CHUNKS:
        print("  %5d: %s" % (chunk, "  ".join(
            "/".join("%.0f" % (figures[(w, chunk)][i]["transfer"] * 1e3) for w in contestants)
            for i in range(ARGS.rounds))))


if __name__ == "__main__":
    main()
