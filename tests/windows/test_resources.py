"""The Windows programs look like Windows programs: version information, an icon, a manifest with the versions
made for, Common Controls 6 and a DPI setting; and kalibrex-pack leaves all of it as it was when it stamps a
package. Read with MinGW's windres and from the PE file itself, no Wine needed."""
import os
import re
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

from kx import BUILD_DIR, PACK_TOOL, PROGRAM, Package, Workdir, stamp_program  # noqa: E402

WINDRES = "i686-w64-mingw32-windres"
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WINDOWS_7, WINDOWS_8, WINDOWS_81, WINDOWS_10 = ("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                                                "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                                                "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                                                "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}")


def resources_as_text(path):
    if not shutil.which(WINDRES):
        raise AssertionError(f"{WINDRES} is not installed (binutils-mingw-w64-i686): run scripts/install-deps.sh")
    done = subprocess.run([WINDRES, "-i", path, "-O", "rc"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"windres cannot read {path}: {done.stderr.decode(errors='replace')}")
    return done.stdout.decode("utf-8", "replace")


def section(path, name):
    """The raw bytes of one section of a PE file, found through its section table."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise AssertionError(f"{path} is not a PE file")
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(count):
        entry = table + 40 * i
        if data[entry:entry + 8].rstrip(b"\0") == name:
            size, offset = struct.unpack_from("<II", data, entry + 16)
            return data[offset:offset + size]
    raise AssertionError(f"{path} has no {name!r} section")


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(Kalibrex VERSION (\d+)\.(\d+)", f.read()).groups()


class Resources(unittest.TestCase):
    def test_the_programs_carry_version_information_an_icon_and_their_manifest(self):
        major, minor = project_version()
        for name in ("kalibrex.exe", "kalibrex-demo.exe"):
            with self.subTest(name):
                text = resources_as_text(os.path.join(BUILD_DIR, name))
                for kind in ("icon", "group icon", "version"):
                    self.assertIn(f"/* Type: {kind}", text)
                self.assertIn(f"FILEVERSION {major}, {minor}, 0, 0", text)
                self.assertIn('VALUE "ProductName", "Kalibrex"', text)
                self.assertIn(f'VALUE "ProductVersion", "{major}.{minor}"', text)
                manifest = "".join(re.findall(r'^\s*"(.*)"$', text, re.M)).replace('""', '"')
                self.assertIn('requestedExecutionLevel level="requireAdministrator"', manifest)
                self.assertEqual([WINDOWS_7, WINDOWS_8, WINDOWS_81, WINDOWS_10],
                                 re.findall(r'<supportedOS Id="([^"]+)"/>', manifest))
                self.assertIn('name="Microsoft.Windows.Common-Controls" version="6.0.0.0"', manifest)
                self.assertIn("<dpiAware", manifest)

    def test_stamping_a_package_keeps_the_resources_intact(self):
        wd = Workdir(self)
        cases = [("any script's stamp", stamp_program(Package(model="KVA-109", version="X999"),
                                                      wd.file("script.exe"))),
                 ("kalibrex-pack build", self.packed(wd))]
        before_text, before_bytes = resources_as_text(PROGRAM), section(PROGRAM, b".rsrc")
        for name, stamped in cases:
            with self.subTest(name):
                self.assertEqual(before_bytes, section(stamped, b".rsrc"))
                self.assertEqual(before_text, resources_as_text(stamped))

    def packed(self, wd):
        image = wd.file("image.bin")
        with open(image, "wb") as f:
            f.write(Package().image)
        out = wd.file("packed.exe")
        done = subprocess.run(
            [PACK_TOOL, "build", "--program", PROGRAM, "--out", out, "--raw", image, "--model", "LVA-101",
             "--version", "D205", "--download-start", "0", "--download-length", "0x1A0000", "--chunk-size", "0x8000",
             "--identity-offset", "0x190000", "--timeout", "60"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(0, done.returncode, done.stdout.decode(errors="replace"))
        return out


if __name__ == "__main__":
    unittest.main()
