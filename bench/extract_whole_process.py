#!/usr/bin/env python3
"""Times `kalibrex-pack extract --segment 1` as a whole process against 7-Zip and lhasa on the same stream.

    bench/extract_whole_process.py [BUILD_DIR] [RUNS]        (defaults: build, 30)

A 2 MB image (1.25 MB of random bytes, then words that repeat) is packed by `kalibrex-pack build` into a copy
of the program as container segment 1, which compresses it to about 1.4 MB. The same -lh4- stream, taken from
the program, is wrapped in a one-member level-0 LHA archive for `7zz x -so` and `lhasa pq`. All three must give
back the same 2 MB. The commands then run in turn and each run's CPU time (user +
system, from wait4) and wall time are taken; the medians are printed with the ratios ours / theirs. Whole
processes: start-up, reading the program or archive, decoding and writing the output all count. Ours runs twice:
writing a file (through a temporary file renamed over the last run's output) and writing to standard output, as
the others do here.
"""
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARKER = b"[[[-->"


def image():
    rng = random.Random(7)
    data = bytearray(rng.getrandbits(8 * 0x140000).to_bytes(0x140000, "little"))
    words = [b"firmware", b"drive", b"\x00\x00\x00\x01", b"table", b"\xff" * 8, b"code", b"MOV R1,", b"JMP "]
    while len(data) < 0x200000:
        data += rng.choice(words)
    data = data[:0x200000]
    # The check word at 0x19FFFA, so that the packaging tool takes the image as it is.
    data[0x19FFFA:0x19FFFC] = b"\0\0"
    total = sum(struct.unpack(">%dH" % (0x19FFFC // 2), bytes(data[:0x19FFFC])))
    data[0x19FFFA:0x19FFFC] = (-total % 65536).to_bytes(2, "big")
    return bytes(data)


def crc16(data):
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    crc = 0
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def lzh_archive(stream, original):
    name = b"image.bin"
    header = (b"-lh4-" + struct.pack("<IIIBBB", len(stream), len(original), 0x5A210000, 0x20, 0, len(name)) + name
              + struct.pack("<H", crc16(original)))
    return bytes([len(header), sum(header) & 0xFF]) + header + stream + b"\0"


def run_once(command):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(command, stdout=null, stderr=null)
        _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"{command[0]} failed: {status}")
    return usage.ru_utime + usage.ru_stime, wall


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 30
    for tool in ("7zz", "lhasa"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (Debian packages 7zip, lhasa)")
    pack = os.path.join(build, "kalibrex-pack")
    with tempfile.TemporaryDirectory() as work:
        path = lambda name: os.path.join(work, name)
        original = image()
        with open(path("image.bin"), "wb") as f:
            f.write(original)
        with open(path("small.bin"), "wb") as f:
            f.write(bytes(range(256)) * 16)
        subprocess.run([pack, "build", "--program", os.path.join(build, "kalibrex"), "--out", path("program"),
                        "--segment1", path("image.bin"), "--triplet1", "12ED34CB56A9", "--segment2", path("small.bin"),
                        "--triplet2", "11EE22DD33CC", "--model", "LVA-101", "--version", "D205",
                        "--download-start", "0", "--download-length", "0x1A0000", "--chunk-size", "0x8000",
                        "--timeout", "60", "--set-check-word"], check=True, stdout=subprocess.DEVNULL)
        with open(path("program"), "rb") as f:
            program = f.read()
        at = program.index(MARKER) + len(MARKER)
        compressed = struct.unpack(">I", program[at + 26:at + 30])[0]
        stream = program[at + 48:at + 48 + compressed]
        with open(path("image.lzh"), "wb") as f:
            f.write(lzh_archive(stream, original))

        ours = {
            "kalibrex-pack extract --out FILE": [pack, "extract", path("program"), "--segment", "1", "--out",
                                                 path("out.bin"), "--force"],
            "kalibrex-pack extract --out -": [pack, "extract", path("program"), "--segment", "1", "--out", "-"],
        }
        theirs = {
            "7zz x -so": ["7zz", "x", "-so", path("image.lzh")],
            "lhasa pq": ["lhasa", "pq", path("image.lzh")],
        }
        commands = {**ours, **theirs}
        subprocess.run(commands["kalibrex-pack extract --out FILE"], check=True)
        with open(path("out.bin"), "rb") as f:
            if f.read() != original:
                sys.exit("kalibrex-pack extract gives other bytes")
        for name in ("kalibrex-pack extract --out -", *theirs):
            if subprocess.run(commands[name], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout != original:
                sys.exit(f"{name} gives other bytes")

        times = {name: [] for name in commands}
        for _ in range(runs + 1):  # the first round warms the caches and is not counted
            for name, command in commands.items():
                times[name].append(run_once(command))
        medians = {name: (statistics.median(t[0] for t in samples[1:]), statistics.median(t[1] for t in samples[1:]))
                   for name, samples in times.items()}
        print(f"2 MB image, -lh4- stream of {len(stream)} bytes; {runs} runs each, medians, whole process")
        for name, (cpu, wall) in medians.items():
            print(f"  {name:<34} cpu {cpu * 1e3:6.1f} ms   wall {wall * 1e3:6.1f} ms")
        print("ours / theirs:")
        for mine in ours:
            for other in theirs:
                print(f"  {mine:<34} / {other:<10} cpu {medians[mine][0] / medians[other][0]:.2f}   "
                      f"wall {medians[mine][1] / medians[other][1]:.2f}")


if __name__ == "__main__":
    main()
