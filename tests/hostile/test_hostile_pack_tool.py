"""kalibrex-pack against hostile files: the cases of pack_tool.json.

Inputs that are not regular files or are too large are refused without reading or blocking, --out never names
an input, the temporary output is never a planted file, and the package checks of the program refuse what it
would refuse. The outcome of every case is printed to stderr as a table.
"""
import json
import os
import random
import stat
import shutil
import subprocess
import sys
import unittest

from kx import BUILD_DIR, PACK_TOOL, PROGRAM, Package, Workdir, stamp_program
from test_hostile_packages import make_image, numbers

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_PROGRAM = os.path.join(BUILD_DIR, "kalibrex-demo")

# The demo package's values: a raw build that succeeds as it stands.
RAW_BUILD = {
    "--program": "@kalibrex", "--raw": "@image.bin", "--model": "LVA-101", "--version": "D205",
    "--download-start": "0", "--download-length": "0x1A0000", "--chunk-size": "0x8000",
    "--identity-offset": "0x190000", "--timeout": "60", "--update-flags": "0x04", "--silent": True,
}


def load_cases():
    with open(os.path.join(HERE, "pack_tool.json")) as f:
        return json.load(f)["cases"]


def expand(word, directory):
    return os.path.join(directory, word[1:]) if isinstance(word, str) and word.startswith("@") else word


def command_line(case, directory):
    args = list(case["args"])
    if args == ["build"]:
        options = dict(RAW_BUILD)
        options.update(case.get("with", {}))
        for option, value in options.items():
            if value is None:
                continue
            args.append(option)
            if value is not True:
                args.append(value)
    return [PACK_TOOL] + [expand(word, directory) for word in args]


def set_up(step, directory):
    kind, name = step[0], os.path.join(directory, step[1])
    if kind == "fifo":
        os.mkfifo(name, 0o600)
    elif kind == "symlink":
        os.symlink(step[2], name)
    elif kind == "file":
        with open(name, "w") as f:
            f.write(step[2])
    elif kind in ("sparse", "zeros"):
        with open(name, "wb") as f:
            if kind == "sparse":
                f.truncate(int(step[2], 0))
            else:
                f.write(bytes(int(step[2], 0)))
    elif kind == "random":
        with open(name, "wb") as f:
            f.write(random.Random(int(step[3])).randbytes(int(step[2], 0)))
    elif kind == "patch":
        with open(os.path.join(directory, step[2]), "rb") as f:
            data = bytearray(f.read())
        at, new = int(step[3], 0), bytes.fromhex(step[4])
        data[at:at + len(new)] = new
        with open(name, "wb") as f:
            f.write(data)
    elif kind == "copy":
        shutil.copy2(os.path.join(directory, step[2]), name)
    elif kind == "dir":
        os.mkdir(name)
    elif kind == "stamp":
        shape = step[2]
        stamp_program(Package(image=make_image(shape["image"], 5), **numbers(shape["package"])), name)
    else:
        raise ValueError(f"unknown setup step {kind}")


def content(path):
    with open(path, "rb") as f:
        return f.read()


class HostilePackTool(unittest.TestCase):
    maxDiff = None

    def prepare(self, case, shared_image):
        directory = Workdir(self).path
        shutil.copy2(PROGRAM, os.path.join(directory, "kalibrex"))
        shutil.copy2(DEMO_PROGRAM, os.path.join(directory, "demo"))
        shutil.copy2(shared_image, os.path.join(directory, "image.bin"))
        for step in case.get("setup", []):
            set_up(step, directory)
        return directory

    def test_hostile_files(self):
        shared = Workdir(self).path
        image = os.path.join(shared, "image.bin")
        subprocess.run([PACK_TOOL, "demo-image", "--out", image], check=True)

        rows, outcomes = [], []
        for case in load_cases():
            directory = self.prepare(case, image)
            expect = case["expect"]
            before = {name: content(os.path.join(directory, name)) for name in expect.get("unchanged", [])}
            planted = {step[1] for step in case.get("setup", [])}
            try:
                proc = subprocess.run(command_line(case, directory), cwd=directory, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                code, out, err = proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(
                    errors="replace")
            except subprocess.TimeoutExpired:
                code, out, err = "timed out", "", ""
            outcomes.append((case, directory, before, planted, code, out, err))
            rows.append((case["name"], code, err.strip().splitlines()[0] if err.strip() else "-"))

        widths = [max(len(str(r[i])) for r in rows) for i in range(3)]
        sys.stderr.write("\n".join(["", "Hostile files for kalibrex-pack"] +
                                   [" | ".join(str(c).ljust(w) for c, w in zip(r, widths)) for r in rows]) + "\n")

        for case, directory, before, planted, code, out, err in outcomes:
            expect = case["expect"]
            with self.subTest(case["name"]):
                self.assertEqual(expect["exit"], code, err)
                if "stderr" in expect:
                    self.assertIn(expect["stderr"], err)
                for text in expect.get("stdout", []):
                    self.assertIn(text, out)
                for text in expect.get("stdout_lacks", []):
                    self.assertNotIn(text, out)
                for name in expect.get("fifo", []):
                    self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(directory, name)).st_mode),
                                    f"{name} is no longer a FIFO")
                for name in expect.get("directory", []):
                    self.assertTrue(os.path.isdir(os.path.join(directory, name)), f"{name} is no longer a folder")
                for name, old in before.items():
                    self.assertEqual(old, content(os.path.join(directory, name)), f"{name} changed")
                for name in expect.get("regular", []):
                    path = os.path.join(directory, name)
                    self.assertFalse(os.path.islink(path), f"{name} is still a link")
                    self.assertTrue(os.path.isfile(path), f"{name} was not written")
                for name in expect.get("absent", []):
                    self.assertFalse(os.path.lexists(os.path.join(directory, name)), f"{name} was written")
                leftovers = [n for n in os.listdir(directory) if "kalibrex-pack" in n and n not in planted]
                self.assertEqual([], leftovers, "temporary files left behind")


if __name__ == "__main__":
    unittest.main()
