"""The commands the documentation gives, run as they stand: every command block of docs/packaging.md (the
vendor's way from a firmware file to a bundle) and the README's shipping commands. Each runs with bash in a
fresh folder where `build` is the build tree, next to what the text says the reader has: two firmware images
and a Windows build laid out as scripts/build-windows.sh lays it out."""
import os
import re
import shutil
import subprocess
import tarfile
import unittest
import zipfile

from shipping import BUILD_DIR, DEMO_PROGRAM, SOURCE_DIR, fresh_dir, program_env
from test_bundle import fake_windows_build


def command_blocks(path, heading=None):
    """The ```sh blocks of a Markdown file, or of the section under `heading` only."""
    with open(path) as f:
        text = f.read()
    if heading:
        start = text.index("\n" + heading + "\n")
        end = text.find("\n## ", start + 1)
        text = text[start:end if end >= 0 else None]
    return re.findall(r"^```sh\n(.*?)^```$", text, re.M | re.S)


def reader_folder(testcase):
    """A fresh folder as the reader has it: build/ (the build tree), and a Windows build with the layer for real
    drives in real/ and the simulated one in sim/."""
    work = fresh_dir(testcase, "kx-guide-")
    os.symlink(BUILD_DIR, os.path.join(work, "build"))
    windows = os.path.join(work, "build-windows")
    fake_windows_build(windows)
    os.makedirs(os.path.join(windows, "real"))
    os.rename(os.path.join(windows, "wnaspi32.dll"), os.path.join(windows, "real", "wnaspi32.dll"))
    return work


def run_blocks(testcase, blocks, work, extra_env=None):
    """Runs each block with bash -e in `work`; returns the output of each."""
    env = program_env(work, extra=extra_env)
    env.pop("KALIBREX_UI", None)  # the blocks say what they want
    outputs = []
    for block in blocks:
        result = subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        testcase.assertEqual(0, result.returncode, f"{block}\n{result.stdout}\n{result.stderr}")
        outputs.append(result.stdout + result.stderr)
    return outputs


class PackagingGuide(unittest.TestCase):
    def test_every_command_of_the_guide_runs_from_a_firmware_file_to_a_bundle(self):
        work = reader_folder(self)
        with open(os.path.join(BUILD_DIR, "tools", "kalibrex-demo-image.bin"), "rb") as f:
            image = bytearray(f.read())
        # Two drive identities' images: the same firmware, told apart by a byte outside the check.
        for name, mark in (("firmware-a.bin", 0xA0), ("firmware-b.bin", 0xB0)):
            image[0x1FF000] = mark
            with open(os.path.join(work, name), "wb") as f:
                f.write(image)
        blocks = command_blocks(os.path.join(SOURCE_DIR, "docs", "packaging.md"))
        self.assertGreaterEqual(len(blocks), 7)
        outputs = run_blocks(self, blocks, work)
        everything = "\n".join(outputs)

        self.assertIn("  LVA-101  1 ", everything)                      # models
        self.assertIn("my-kalibrex is ready to ship", everything)       # show as a gate
        self.assertIn("drives: ZEB     DVD-RW KX-20    D205", everything)  # the simulated drive was updated
        self.assertIn("segment 2: check word at 0x19FFFA", everything)  # --set-check-word says what it did
        with open(os.path.join(work, "firmware-b-as-sent.bin"), "rb") as f:
            self.assertEqual(bytes(image), f.read())  # its check word was right already
        dist = os.path.join(work, "dist")
        self.assertEqual(["SHA256SUMS", "my-kalibrex-D205", "my-kalibrex-D205-windows.zip",
                          "my-kalibrex-D205.tar.gz"], sorted(os.listdir(dist)))
        with tarfile.open(os.path.join(dist, "my-kalibrex-D205.tar.gz")) as tar:
            self.assertIn("my-kalibrex-D205/my-kalibrex", tar.getnames())
        with zipfile.ZipFile(os.path.join(dist, "my-kalibrex-D205-windows.zip")) as z, \
                open(os.path.join(work, "build-windows", "real", "wnaspi32.dll"), "rb") as real:
            self.assertEqual(real.read(), z.read("my-kalibrex-D205/wnaspi32.dll"))


class ReadmeShipping(unittest.TestCase):
    def test_the_readme_shipping_commands_run_as_written(self):
        work = reader_folder(self)
        shutil.copy2(DEMO_PROGRAM, os.path.join(work, "my-kalibrex"))
        [block] = command_blocks(os.path.join(SOURCE_DIR, "README.md"), "## Installing and shipping")
        # cmake --install honours DESTDIR: the install lands in the test's folder, not in /usr/local.
        stage = os.path.join(work, "stage")
        run_blocks(self, [block], work, {"DESTDIR": stage})
        self.assertTrue(os.path.isfile(os.path.join(stage, "usr", "local", "bin", "kalibrex")))
        dist = os.path.join(work, "dist")
        self.assertLessEqual({"kalibrex_1.0_amd64.deb", "kalibrex-pack_1.0_amd64.deb", "my-kalibrex-D205.tar.gz",
                              "my-kalibrex-D205-windows.zip", "SHA256SUMS"}, set(os.listdir(dist)))


if __name__ == "__main__":
    unittest.main()
