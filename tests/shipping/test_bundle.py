"""kalibrex-pack bundle: the folder and archives a vendor hands to users, and whether what is in them runs where
the user unpacks it, on a Debian 12 system that has runtime libraries only."""
import os
import re
import shutil
import subprocess
import tarfile
import unittest
import zipfile

from shipping import (BUILD_DIR, DEMO_PROGRAM, MINIMAL_DEBIAN_12, PACK_TOOL, SIM_LAYER, X_CLIENT, fresh_dir,
                      loaded_layers, minimal_root, needed_libraries, package_of_library, program_env, run_in_root,
                      run_without_real_drives)
# After shipping, which makes the end-to-end helpers importable.
from kx import MARKER, STAMP_SIZE, Package, stamp_program

PROGRAM_NAME = "kalibrex-demo"
WINDOW_MODULE = "libkalibrex-fltk.so"


def package_block(data):
    at = data.find(MARKER)
    assert at >= 0 and data.find(MARKER, at + 1) < 0
    return data[at + len(MARKER):at + len(MARKER) + STAMP_SIZE]


SIM_DLL = b"MZ simulated drives KALIBREX_SIM_SCENARIO" + bytes(64)


def fake_windows_build(directory):
    """What the bundle takes from a Windows build: kalibrex.exe with its (empty) package block, wnaspi32.dll,
    and the simulated drives in sim/wnaspi32.dll."""
    os.makedirs(os.path.join(directory, "sim"))
    with open(os.path.join(directory, "sim", "wnaspi32.dll"), "wb") as f:
        f.write(SIM_DLL)
    exe = b"MZ" + bytes(range(256)) * 16 + MARKER + bytes(STAMP_SIZE) + b"PE tail"
    with open(os.path.join(directory, "kalibrex.exe"), "wb") as f:
        f.write(exe)
    with open(os.path.join(directory, "wnaspi32.dll"), "wb") as f:
        f.write(b"MZ" + b"real drives over SCSI pass-through" + bytes(64))
    return exe


def sections(path):
    """The section names of an ELF file."""
    out = subprocess.run(["readelf", "-S", "--wide", path], check=True, capture_output=True, text=True).stdout
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def assert_stripped(testcase, path):
    testcase.assertEqual(set(), {s for s in sections(path) if s == ".symtab" or s.startswith(".debug")}, path)


def bundle(testcase, *extra, program=DEMO_PROGRAM, tool=PACK_TOOL):
    out = os.path.join(fresh_dir(testcase, "kx-bundle-"), "demo-D205")
    result = subprocess.run([tool, "bundle", program, "--out", out, *extra], capture_output=True, text=True)
    return out, result


class Bundle(unittest.TestCase):
    def test_folder_archive_and_zip(self):
        windows = os.path.join(fresh_dir(self, "kx-windows-"), "build-windows")
        exe = fake_windows_build(windows)
        out, result = bundle(self, "--windows-dir", windows)
        self.assertEqual(0, result.returncode, result.stderr)

        with open(DEMO_PROGRAM, "rb") as f:
            program = f.read()
        with open(os.path.join(BUILD_DIR, "libaspi-sg.so"), "rb") as f:
            layer = f.read()
        with open(os.path.join(BUILD_DIR, WINDOW_MODULE), "rb") as f:
            window = f.read()
        self.assertEqual(["README.txt", PROGRAM_NAME, "libaspi-sg.so", "libaspi-sim.so", WINDOW_MODULE],
                         sorted(os.listdir(out)))
        # Shipped stripped, the package block as it was.
        with open(os.path.join(out, PROGRAM_NAME), "rb") as f:
            shipped = f.read()
        self.assertEqual(package_block(program), package_block(shipped))
        self.assertLess(len(shipped), len(program) * 0.8)
        assert_stripped(self, os.path.join(out, PROGRAM_NAME))
        assert_stripped(self, os.path.join(out, "libaspi-sg.so"))
        assert_stripped(self, os.path.join(out, "libaspi-sim.so"))
        self.assertTrue(os.access(os.path.join(out, PROGRAM_NAME), os.X_OK))
        with open(os.path.join(out, "libaspi-sg.so"), "rb") as f:
            shipped_layer = f.read()
        self.assertLess(len(shipped_layer), len(layer))
        with open(os.path.join(out, WINDOW_MODULE), "rb") as f:
            shipped_window = f.read()
        self.assertLess(len(shipped_window), len(window))
        assert_stripped(self, os.path.join(out, WINDOW_MODULE))
        with open(os.path.join(out, "libaspi-sim.so"), "rb") as f:
            shipped_sim = f.read()
        self.assertLess(len(shipped_sim), os.path.getsize(SIM_LAYER))

        with tarfile.open(out + ".tar.gz") as tar:
            members = {m.name: m for m in tar.getmembers()}
            self.assertEqual({"demo-D205", "demo-D205/" + PROGRAM_NAME, "demo-D205/libaspi-sg.so",
                              "demo-D205/libaspi-sim.so", "demo-D205/" + WINDOW_MODULE, "demo-D205/README.txt"},
                             set(members))
            self.assertEqual(0o755, members["demo-D205/" + PROGRAM_NAME].mode & 0o777)
            self.assertEqual(shipped, tar.extractfile("demo-D205/" + PROGRAM_NAME).read())
            self.assertEqual(shipped_layer, tar.extractfile("demo-D205/libaspi-sg.so").read())
            self.assertEqual(shipped_sim, tar.extractfile("demo-D205/libaspi-sim.so").read())
            self.assertEqual(shipped_window, tar.extractfile("demo-D205/" + WINDOW_MODULE).read())
            linux_readme = tar.extractfile("demo-D205/README.txt").read().decode()

        with zipfile.ZipFile(out + "-windows.zip") as z:
            self.assertEqual(["demo-D205/", "demo-D205/README.txt", "demo-D205/kalibrex-demo.exe",
                              "demo-D205/sim/", "demo-D205/sim/wnaspi32.dll", "demo-D205/wnaspi32.dll"],
                             sorted(z.namelist()))
            self.assertEqual(SIM_DLL, z.read("demo-D205/sim/wnaspi32.dll"))
            stamped = z.read("demo-D205/kalibrex-demo.exe")
            windows_readme = z.read("demo-D205/README.txt").decode()
        # The Windows program carries the same package; nothing else of it changed.
        self.assertEqual(package_block(program), package_block(stamped))
        self.assertEqual(len(exe), len(stamped))
        start = exe.find(MARKER) + len(MARKER)
        self.assertEqual(exe[:start] + exe[start + STAMP_SIZE:], stamped[:start] + stamped[start + STAMP_SIZE:])

        for readme, codes in ((linux_readme, ["0", "5", "259 (3)", "998 (230)", "999 (231)"]),
                              (windows_readme, ["0", "5", "259", "998", "999"])):
            self.assertIn("LVA-101", readme)
            self.assertIn("D205", readme)
            for code in codes:
                self.assertRegex(readme, r"(?m)^    " + re.escape(code) + r" ")
        self.assertIn("--dry-run rehearses the update on the simulated drives (libaspi-sim.so)", linux_readme)
        self.assertIn("--dry-run rehearses the update on the simulated drives (sim\\wnaspi32.dll)", windows_readme)
        self.assertIn("cdrom group", linux_readme)
        self.assertIn("sudo ./" + PROGRAM_NAME, linux_readme)
        self.assertIn("administrator", windows_readme)
        self.assertNotIn("\r", linux_readme)
        self.assertEqual(windows_readme.count("\n"), windows_readme.count("\r\n"))

    def test_no_zip_without_a_windows_build(self):
        out, result = bundle(self)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(["SHA256SUMS", os.path.basename(out), os.path.basename(out) + ".tar.gz"],
                         sorted(os.listdir(os.path.dirname(out))))

    def test_sha256sums_beside_the_archives_lists_every_bundle_made_there(self):
        windows = os.path.join(fresh_dir(self, "kx-windows-"), "build-windows")
        fake_windows_build(windows)
        dist = os.path.join(fresh_dir(self, "kx-dist-"), "dist")  # made by the first bundle
        for name, extra in (("first", ["--windows-dir", windows]), ("second", [])):
            made = subprocess.run([PACK_TOOL, "bundle", DEMO_PROGRAM, "--out", os.path.join(dist, name), *extra],
                                  capture_output=True, text=True)
            self.assertEqual(0, made.returncode, made.stderr)
        with open(os.path.join(dist, "SHA256SUMS")) as f:
            self.assertEqual(["first.tar.gz", "first-windows.zip", "second.tar.gz"],
                             [line.split("  ")[1] for line in f.read().splitlines()])
        checked = subprocess.run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=dist, capture_output=True,
                                 text=True)
        self.assertEqual(0, checked.returncode, checked.stdout + checked.stderr)

    def test_no_strip_ships_the_files_as_they_are(self):
        out, result = bundle(self, "--no-strip")
        self.assertEqual(0, result.returncode, result.stderr)
        for shipped, original in ((PROGRAM_NAME, DEMO_PROGRAM),
                                  ("libaspi-sg.so", os.path.join(BUILD_DIR, "libaspi-sg.so")),
                                  ("libaspi-sim.so", SIM_LAYER),
                                  (WINDOW_MODULE, os.path.join(BUILD_DIR, WINDOW_MODULE))):
            with open(os.path.join(out, shipped), "rb") as a, open(original, "rb") as b:
                self.assertEqual(b.read(), a.read(), shipped)

    def test_the_layer_for_real_drives_is_found_where_the_windows_build_puts_it(self):
        # build-windows/real/wnaspi32.dll reaches real drives, build-windows/sim/wnaspi32.dll is the simulated one.
        windows = os.path.join(fresh_dir(self, "kx-windows-"), "build-windows")
        fake_windows_build(windows)
        os.makedirs(os.path.join(windows, "real"))
        os.rename(os.path.join(windows, "wnaspi32.dll"), os.path.join(windows, "real", "wnaspi32.dll"))
        out, result = bundle(self, "--windows-dir", windows)
        self.assertEqual(0, result.returncode, result.stderr)
        with zipfile.ZipFile(out + "-windows.zip") as z, open(os.path.join(windows, "real", "wnaspi32.dll"),
                                                              "rb") as real:
            self.assertEqual(real.read(), z.read("demo-D205/wnaspi32.dll"))
            self.assertEqual(SIM_DLL, z.read("demo-D205/sim/wnaspi32.dll"))

    def test_the_readme_shows_control_bytes_of_model_and_version_escaped(self):
        work = fresh_dir(self, "kx-escape-")
        program = stamp_program(Package(model="\x1b[2J", version="\x1b]0;"), os.path.join(work, "escapes"))
        out, result = bundle(self, program=program)
        self.assertEqual(0, result.returncode, result.stderr)
        with open(os.path.join(out, "README.txt"), "rb") as f:
            readme = f.read()
        self.assertNotIn(b"\x1b", readme)
        self.assertIn(b"updates the firmware of \\x1b[2J CD/DVD drives to version \\x1b]0;", readme)

    def test_refusals_leave_nothing_behind(self):
        windows = os.path.join(fresh_dir(self, "kx-windows-"), "build-windows")
        fake_windows_build(windows)
        unmarked = os.path.join(os.path.dirname(windows), "unmarked")
        fake_windows_build(unmarked)
        with open(os.path.join(unmarked, "kalibrex.exe"), "wb") as f:
            f.write(b"MZ" + bytes(1000))
        # A simulated layer that reaches real drives would have a dry run flash them.
        real_as_sim = os.path.join(os.path.dirname(windows), "real-as-sim")
        fake_windows_build(real_as_sim)
        shutil.copyfile(os.path.join(windows, "wnaspi32.dll"), os.path.join(real_as_sim, "sim", "wnaspi32.dll"))
        no_sim = os.path.join(os.path.dirname(windows), "no-sim")
        fake_windows_build(no_sim)
        os.remove(os.path.join(no_sim, "sim", "wnaspi32.dll"))
        # kalibrex-pack finds the Linux simulated layer beside itself.
        tools = {}
        for name, sim in (("real layer as the simulated one", os.path.join(BUILD_DIR, "libaspi-sg.so")),
                          ("no simulated layer", None)):
            tools[name] = os.path.join(fresh_dir(self, "kx-tool-"), "kalibrex-pack")
            shutil.copy2(PACK_TOOL, tools[name])
            shutil.copy2(os.path.join(BUILD_DIR, "libaspi-sg.so"), os.path.dirname(tools[name]))
            if sim:
                shutil.copyfile(sim, os.path.join(os.path.dirname(tools[name]), "libaspi-sim.so"))
        cases = [
            ("an unstamped program", [], os.path.join(BUILD_DIR, "kalibrex"), "stamp it first"),
            ("the simulated layer", ["--layer", SIM_LAYER], DEMO_PROGRAM, "simulated drive layer"),
            ("a layer that is no library", ["--layer", os.path.join(windows, "wnaspi32.dll")], DEMO_PROGRAM,
             "not an ELF"),
            ("a Windows build without its program", ["--windows-dir", os.path.dirname(windows)], DEMO_PROGRAM,
             "kalibrex.exe"),
            ("a Windows program without a package block", ["--windows-dir", unmarked], DEMO_PROGRAM,
             os.path.join(unmarked, "kalibrex.exe")),
            ("a Windows layer that is no Windows library",
             ["--windows-dir", windows, "--windows-layer", os.path.join(BUILD_DIR, "libaspi-sg.so")], DEMO_PROGRAM,
             "not a Windows library"),
            ("a Windows simulated layer that is the layer for real drives", ["--windows-dir", real_as_sim],
             DEMO_PROGRAM, "not the simulated drive layer"),
            ("a Windows build without its simulated layer", ["--windows-dir", no_sim], DEMO_PROGRAM,
             os.path.join(no_sim, "sim", "wnaspi32.dll")),
        ]
        cases += [(name, [], DEMO_PROGRAM, why, tools[name]) for name, why in (
            ("real layer as the simulated one", "not the simulated drive layer"),
            ("no simulated layer", "no libaspi-sim.so beside kalibrex-pack"))]
        for name, extra, program, why, *tool in cases:
            with self.subTest(name):
                out, result = bundle(self, *extra, program=program, tool=(tool or [PACK_TOOL])[0])
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn(why, result.stderr)
                self.assertEqual([], os.listdir(os.path.dirname(out)))

    def test_a_program_with_a_window_is_not_bundled_without_its_window_module(self):
        for name, module, why in (("no module", None, "no libkalibrex-fltk.so (the program's window)"),
                                  ("another library in its place", SIM_LAYER, "not the program's window module")):
            with self.subTest(name):
                tool_dir = fresh_dir(self, "kx-tool-")
                tool = shutil.copy(PACK_TOOL, tool_dir)
                shutil.copy(os.path.join(BUILD_DIR, "libaspi-sg.so"), tool_dir)
                shutil.copy(SIM_LAYER, os.path.join(tool_dir, "libaspi-sim.so"))
                if module:
                    shutil.copy(module, os.path.join(tool_dir, WINDOW_MODULE))
                out = os.path.join(fresh_dir(self, "kx-bundle-"), "demo-D205")
                result = subprocess.run([tool, "bundle", DEMO_PROGRAM, "--out", out], capture_output=True,
                                        text=True)
                self.assertEqual(1, result.returncode, result.stderr)
                self.assertIn(why, result.stderr)
                self.assertEqual([], os.listdir(os.path.dirname(out)))

    def test_existing_outputs_are_never_overwritten(self):
        out, first = bundle(self)
        self.assertEqual(0, first.returncode, first.stderr)
        before = os.path.getmtime(out + ".tar.gz")
        second = subprocess.run([PACK_TOOL, "bundle", DEMO_PROGRAM, "--out", out], capture_output=True, text=True)
        self.assertEqual(1, second.returncode)
        self.assertIn("already exists", second.stderr)
        self.assertEqual(before, os.path.getmtime(out + ".tar.gz"))


class BundleRunsWhereItIsUnpacked(unittest.TestCase):
    def setUp(self):
        out, result = bundle(self)
        self.assertEqual(0, result.returncode, result.stderr)
        self.unpacked = fresh_dir(self, "kx-unpacked-")
        subprocess.run(["tar", "-xzf", out + ".tar.gz", "-C", self.unpacked], check=True)
        self.program = os.path.join(self.unpacked, "demo-D205", PROGRAM_NAME)

    def test_the_headless_demo_runs_from_a_fresh_folder(self):
        work = fresh_dir(self, "kx-run-")
        result = subprocess.run([self.program], env=program_env(work, layer=SIM_LAYER), cwd=work,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("drives: ZEB     DVD-RW KX-20    D205", result.stderr)

    def test_the_program_loads_the_layer_beside_it(self):
        work = fresh_dir(self, "kx-run-")
        result = run_without_real_drives(self, [self.program], program_env(work, extra={"LD_DEBUG": "files"}), work)
        self.assertEqual([os.path.join(self.unpacked, "demo-D205", "libaspi-sg.so")], loaded_layers(result.stderr))

    def test_the_dry_run_rehearses_on_the_simulated_layer_shipped_beside_the_program(self):
        folder = os.path.join(self.unpacked, "demo-D205")
        cases = [
            # (name, layer the capture reads, exit code as Linux reports it, words of the plan)
            ("the simulated drive captured", os.path.join(folder, "libaspi-sim.so"), 0,
             ["would be updated with the raw image, revision D104 -> D205", "predicted ending: exit code 0"]),
            ("no real drive found by the layer beside it", None, 3, ["predicted ending: exit code 259"]),
        ]
        for name, layer, code, words in cases:
            with self.subTest(name):
                work = fresh_dir(self, "kx-run-")
                env = program_env(work, layer=layer)
                command = [self.program, "--dry-run"]
                result = (subprocess.run(command, env=env, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                                         text=True, timeout=120)
                          if layer else run_without_real_drives(self, command, env, work))
                self.assertEqual(code, result.returncode, result.stdout + result.stderr)
                self.assertNotIn("simulated", result.stderr)
                self.assertIn("dry run: nothing was written to any drive", result.stdout)
                for word in words:
                    self.assertIn(word, result.stdout)

    def test_it_needs_only_libraries_of_a_minimal_system_and_the_x_client_libraries_the_readme_names(self):
        with open(os.path.join(self.unpacked, "demo-D205", "README.txt")) as f:
            readme = f.read()
        apt_line = re.search(r"sudo apt-get install (.*)", readme)[1].split()
        window = os.path.join(self.unpacked, "demo-D205", WINDOW_MODULE)
        for path in (self.program, os.path.join(self.unpacked, "demo-D205", "libaspi-sg.so"),
                     os.path.join(self.unpacked, "demo-D205", "libaspi-sim.so"), window):
            for library in needed_libraries(path):
                with self.subTest(file=os.path.basename(path), library=library):
                    if library in MINIMAL_DEBIAN_12:
                        continue
                    # FLTK and everything else not on every system is linked in; only the window module needs
                    # the X client libraries, and the user README says how to install them.
                    self.assertRegex(library, X_CLIENT)
                    self.assertEqual(window, path, "only the window module needs X")
                    self.assertIn(package_of_library(library), apt_line)


class BundleRunsOnAMinimalSystem(unittest.TestCase):
    """The unpacked bundle in a minbase Debian 12 root, which has no X client library: the program starts, runs
    a headless update against the simulated layer, and says why it has no window when one is asked for."""

    @classmethod
    def setUpClass(cls):
        cls.root = minimal_root()

    def setUp(self):
        out, result = bundle(self)
        self.assertEqual(0, result.returncode, result.stderr)
        self.mounted = fresh_dir(self, "kx-minimal-")
        os.chmod(self.mounted, 0o755)
        subprocess.run(["tar", "-xzf", out + ".tar.gz", "-C", self.mounted], check=True)
        shutil.copy(SIM_LAYER, self.mounted)

    def run_demo(self, inside, extra):
        """The bundled demo, run in the root (inside=True, its folder at /mnt) or on this computer."""
        top = "/mnt" if inside else self.mounted
        work = os.path.join(self.mounted, "work-" + ("root" if inside else "host"))
        os.makedirs(os.path.join(work, "run"), mode=0o700)
        seen = os.path.join(top, os.path.basename(work))
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "KALIBREX_UI": "headless",
               "KALIBREX_ASPI_LAYER": os.path.join(top, "libaspi-sim.so"),
               "KALIBREX_DRIVE_C": os.path.join(seen, "c"), "XDG_RUNTIME_DIR": os.path.join(seen, "run"),
               "KALIBREX_SIM_TRANSCRIPT": os.path.join(seen, "transcript.jsonl"),
               "KALIBREX_INHIBIT_BUS_ADDRESS": "unix:path=" + os.path.join(seen, "no-bus")}
        env.update(extra)
        command = [os.path.join(top, "demo-D205", PROGRAM_NAME)]
        result = run_in_root(self.root, self.mounted, command, env) if inside else subprocess.run(
            command, env=env, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        with open(os.path.join(work, "transcript.jsonl")) as f:
            return result, f.read().splitlines()

    def test_the_root_has_no_x_client_library(self):
        libraries = set()
        for folder in ("usr/lib/x86_64-linux-gnu", "lib/x86_64-linux-gnu", "usr/lib"):
            path = os.path.join(self.root, folder)
            libraries.update(os.listdir(path) if os.path.isdir(path) else [])
        self.assertEqual([], sorted(l for l in libraries if re.match(r"lib(X[a-z0-9]*|fontconfig)\.so", l)))
        self.assertIn("libstdc++.so.6", libraries)

    def test_a_headless_update_runs_there_as_it_runs_here(self):
        result, transcript = self.run_demo(True, {})
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("drives: ZEB     DVD-RW KX-20    D205", result.stderr)
        here, expected = self.run_demo(False, {})
        self.assertEqual(0, here.returncode, here.stderr)
        self.assertGreater(len(expected), 60)
        self.assertEqual(expected, transcript)

    def test_asked_for_a_window_it_says_why_there_is_none_and_goes_on_in_the_terminal(self):
        result, transcript = self.run_demo(True, {"KALIBREX_UI": "", "DISPLAY": ":99"})
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertRegex(result.stderr, r"kalibrex: The window module /mnt/demo-D205/" + re.escape(WINDOW_MODULE) +
                         r" cannot be loaded \(lib\w+\.so\.\d+: cannot open shared object file.*\(going on "
                         r"without a window\)")
        self.assertIn("drives: ZEB     DVD-RW KX-20    D205", result.stderr)
        self.assertTrue(transcript)


if __name__ == "__main__":
    unittest.main()
