"""The Debian packages: CPack makes `kalibrex` (the program, its demo, the drive layers) and `kalibrex-pack` (the
vendor's tool) from the install rules, with their dependencies read from the shared libraries of their files;
lintian finds no error and no warning in them; they install with dpkg -i, the installed demo updates the
installed simulated drive, the installed tool bundles it, and dpkg -r takes every file away again.

Installing needs root. CI runs as root; elsewhere the test uses `sudo -n` when that works without a password
and fails with the reason otherwise. It never touches a kalibrex package it did not install itself.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from shipping import BUILD_DIR, fresh_dir, loaded_layers, program_env, run_without_real_drives

PACKAGES = ("kalibrex", "kalibrex-pack")


def privileged():
    """The prefix that runs a command as root, or None."""
    if os.geteuid() == 0:
        return []
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode == 0:
        return ["sudo", "-n"]
    return None


def installed_status(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else "not known"


def dpkg(root, *args):
    """dpkg as root; waits while another package tool holds the dpkg lock."""
    deadline = time.monotonic() + 600
    while True:
        result = subprocess.run(root + ["dpkg", *args], capture_output=True, text=True)
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            return result
        time.sleep(2)


def make_packages(testcase, out):
    """Runs CPack on the build tree into the folder `out`; returns {package name: .deb path}."""
    made = subprocess.run([os.environ.get("KALIBREX_CPACK", "cpack"), "-G", "DEB", "--config",
                           os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out], capture_output=True, text=True)
    testcase.assertEqual(0, made.returncode, made.stdout + made.stderr)
    debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
    testcase.assertEqual(["kalibrex-pack_1.0_amd64.deb", "kalibrex_1.0_amd64.deb"], debs)
    return {name.split("_")[0]: os.path.join(out, name) for name in debs}


def field(deb, name):
    """One control field's value (dpkg-deb prints a single field without its name)."""
    return subprocess.run(["dpkg-deb", "-f", deb, name], check=True, capture_output=True, text=True).stdout


def depends(deb):
    return {d.split()[0] for d in field(deb, "Depends").strip().split(", ")}


def files_of(deb):
    listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True, text=True).stdout
    return ["/" + os.path.normpath(line.split()[5]) for line in listing.splitlines() if not line.startswith("d")]


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = tempfile.mkdtemp(prefix="kx-deb-")
        cls.addClassCleanup(shutil.rmtree, out, True)
        cls.debs = make_packages(unittest.TestCase(), out)

    def test_the_program_and_the_vendor_tool_are_two_packages(self):
        program, tool = self.debs["kalibrex"], self.debs["kalibrex-pack"]
        self.assertEqual(["/usr/bin/kalibrex", "/usr/bin/kalibrex-demo", "/usr/lib/kalibrex/libaspi-sg.so",
                          "/usr/lib/kalibrex/libaspi-sim.so", "/usr/lib/kalibrex/libkalibrex-fltk.so",
                          "/usr/share/doc/kalibrex/changelog.gz",
                          "/usr/share/doc/kalibrex/copyright", "/usr/share/man/man1/kalibrex-demo.1.gz",
                          "/usr/share/man/man1/kalibrex.1.gz"], sorted(files_of(program)))
        self.assertEqual(["/usr/bin/kalibrex-pack", "/usr/share/doc/kalibrex-pack/changelog.gz",
                          "/usr/share/doc/kalibrex-pack/copyright", "/usr/share/man/man1/kalibrex-pack.1.gz"],
                         sorted(files_of(tool)))
        # The program's dependencies are read from its files: the C and C++ runtimes and the window module's X
        # libraries; FLTK is inside the window module, and nothing of the vendor tool's is pulled in.
        self.assertLessEqual({"libc6", "libstdc++6", "libx11-6"}, depends(program))
        self.assertFalse([d for d in depends(program) if d.startswith(("libfltk", "libarchive", "binutils"))],
                         depends(program))
        # The tool stamps the installed program, ships its layer, writes archives and strips what it bundles.
        self.assertLessEqual({"kalibrex", "libarchive13", "binutils", "libc6"}, depends(tool))
        self.assertIn("kalibrex (= 1.0)", field(tool, "Depends"))

    def test_lintian_finds_no_error_and_no_warning(self):
        # The drive layers sit in the private folder /usr/lib/kalibrex: no maintainer script, no ldconfig call.
        for deb in self.debs.values():
            control = subprocess.run(["dpkg-deb", "-I", deb], check=True, capture_output=True, text=True).stdout
            self.assertNotRegex(control, r"\b(postinst|postrm|preinst|prerm)\b", deb)
        result = subprocess.run(["lintian", "--no-cfg", "--fail-on", "error,warning", *self.debs.values()],
                                capture_output=True, text=True)
        # A tag kept on purpose is overridden, with the reason, in cmake/debian/<package>.lintian-overrides.
        self.assertEqual([], [line for line in result.stdout.splitlines() if line.startswith(("E:", "W:"))],
                         result.stdout)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        for deb in self.debs.values():
            text = field(deb, "Description")
            self.assertGreater(len(text.splitlines()), 2, text)
            self.assertLessEqual(max(len(line) for line in text.splitlines()), 80, text)

    def test_they_install_run_and_remove_cleanly(self):
        root = privileged()
        self.assertIsNotNone(root, "installing the packages needs root (or sudo without a password): run this test "
                                   "as root, as CI does, or leave it out with ctest -LE package")
        for package in PACKAGES:
            self.assertNotIn("install ok installed", installed_status(package),
                             f"a {package} package is installed already; the test will not replace it")
        files = files_of(self.debs["kalibrex"]) + files_of(self.debs["kalibrex-pack"])

        installed = dpkg(root, "-i", self.debs["kalibrex"], self.debs["kalibrex-pack"])
        self.assertEqual(0, installed.returncode, installed.stdout + installed.stderr)
        try:
            for package in PACKAGES:
                self.assertEqual("install ok installed", installed_status(package))
            for path in files:
                self.assertTrue(os.path.lexists(path), path)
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
            # The installed tool bundles the installed demo with the installed layer.
            out = os.path.join(fresh_dir(self, "kx-bundle-"), "demo")
            bundled = subprocess.run(["/usr/bin/kalibrex-pack", "bundle", "/usr/bin/kalibrex-demo", "--out", out],
                                     capture_output=True, text=True)
            self.assertEqual(0, bundled.returncode, bundled.stderr)
            for layer in ("libaspi-sg.so", "libaspi-sim.so"):
                self.assertTrue(os.path.isfile(os.path.join(out, layer)), layer)
        finally:
            removed = dpkg(root, "-r", "kalibrex-pack", "kalibrex")
        self.assertEqual(0, removed.returncode, removed.stdout + removed.stderr)
        self.assertEqual([], [path for path in files if os.path.lexists(path)])
        self.assertFalse(os.path.exists("/usr/lib/kalibrex"))
        # Neither package has a maintainer script or a configuration file: dpkg keeps no record of them.
        for package in PACKAGES:
            self.assertIn(installed_status(package), ("unknown ok not-installed", "not known"))


if __name__ == "__main__":
    unittest.main()
