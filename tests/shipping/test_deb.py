"""The Debian package: CPack makes it from the install rules, with its dependencies read from the shared
libraries of its files; it installs with dpkg -i, the installed demo updates the installed simulated drive, and
dpkg -r takes every file away again.

Installing needs root. CI runs as root; elsewhere the test uses `sudo -n` when that works without a password
and fails with the reason otherwise. It never touches a kalibrex package it did not install itself.
"""
import os
import re
import shutil
import subprocess
import time
import unittest

from shipping import BUILD_DIR, fresh_dir, loaded_layers, program_env, run_without_real_drives

PACKAGE = "kalibrex"


def privileged():
    """The prefix that runs a command as root, or None."""
    if os.geteuid() == 0:
        return []
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0:
        return ["sudo", "-n"]
    return None


def installed_status():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else "not known"


def dpkg(root, *args):
    """dpkg as root; waits while another package tool holds the dpkg lock."""
    deadline = time.monotonic() + 600
    while True:
        result = subprocess.run(root + ["dpkg", *args], capture_output=True, text=True)
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(2)


class DebianPackage(unittest.TestCase):
    def test_installs_runs_and_removes_cleanly(self):
        root = privileged()
        self.assertIsNotNone(root, "installing the package needs root (or sudo without a password): run this test "
                                   "as root, as CI does, or leave it out with ctest -LE package")
        self.assertNotIn("install ok installed", installed_status(),
                         "a kalibrex package is installed already; the test will not replace it")

        out = fresh_dir(self, "kx-deb-")
        made = subprocess.run([os.environ.get("KALIBREX_CPACK", "cpack"), "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                               "-B", out], capture_output=True, text=True)
        self.assertEqual(0, made.returncode, made.stdout + made.stderr)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(1, len(debs), os.listdir(out))
        deb = os.path.join(out, debs[0])

        fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Depends"], check=True, capture_output=True,
                                text=True).stdout
        depends = {d.split()[0] for d in re.search(r"^Depends: (.*)$", fields, re.M)[1].split(", ")}
        # From the files' own libraries: the C and C++ runtimes, the window module's X libraries, the archive
        # library of kalibrex-pack; FLTK is inside the window module.
        self.assertLessEqual({"libc6", "libstdc++6", "libx11-6", "libarchive13"}, depends)
        self.assertFalse([d for d in depends if d.startswith("libfltk")], depends)

        listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
        files = ["/" + os.path.normpath(line.split()[-1]) for line in listing.splitlines() if not line.startswith("d")]
        self.assertIn("/usr/lib/kalibrex/libaspi-sg.so", files)
        self.assertIn("/usr/lib/kalibrex/libkalibrex-fltk.so", files)
        self.assertIn("/usr/share/man/man1/kalibrex.1.gz", files)

        installed = dpkg(root, "-i", deb)
        self.assertEqual(0, installed.returncode, installed.stdout + installed.stderr)
        try:
            self.assertEqual("install ok installed", installed_status())
            for path in files:
                self.assertTrue(os.path.isfile(path), path)
            work = fresh_dir(self, "kx-run-")
            result = subprocess.run(["/usr/bin/kalibrex-demo"],
                                    env=program_env(work, layer="/usr/lib/kalibrex/libaspi-sim.so"), cwd=work,
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
            self.assertEqual(0, result.returncode, result.stderr)
            self.assertIn("drives: ZEB     DVD-RW KX-20    D205", result.stderr)
            # Without a layer named, the installed program finds the installed layer for real drives.
            work = fresh_dir(self, "kx-run-")
            result = run_without_real_drives(self, ["/usr/bin/kalibrex-demo"],
                                             program_env(work, extra={"LD_DEBUG": "files"}), work)
            self.assertEqual(["/usr/lib/kalibrex/libaspi-sg.so"], loaded_layers(result.stderr))
        finally:
            removed = dpkg(root, "-r", PACKAGE)
        self.assertEqual(0, removed.returncode, removed.stdout + removed.stderr)
        self.assertEqual([], [path for path in files if os.path.lexists(path)])
        self.assertFalse(os.path.exists("/usr/lib/kalibrex"))
        # CPack gives a package with libraries under /usr/lib an ldconfig call in its postrm, and dpkg keeps the
        # record of a removed package that has a postrm until it is purged. Nothing of it is on disk any more.
        self.assertIn(installed_status(), ("deinstall ok config-files", "unknown ok not-installed", "not known"))
        purged = dpkg(root, "-P", PACKAGE)
        self.assertEqual(0, purged.returncode, purged.stdout + purged.stderr)
        self.assertIn(installed_status(), ("unknown ok not-installed", "not known"))


if __name__ == "__main__":
    unittest.main()
