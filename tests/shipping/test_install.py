"""`cmake --install`: the programs, the two drive layers and the window module where the program looks for them,
and the manual pages
(which say what the programs say)."""
import gzip
import os
import re
import subprocess
import unittest

from shipping import (BUILD_DIR, DEMO_PROGRAM, PACK_TOOL, SIM_LAYER, SOURCE_DIR, fresh_dir, loaded_layers,
                      program_env, run_without_real_drives)

EXPECTED_FILES = [
    "bin/kalibrex", "bin/kalibrex-demo", "bin/kalibrex-pack",
    "lib/kalibrex/libaspi-sg.so", "lib/kalibrex/libaspi-sim.so", "lib/kalibrex/libkalibrex-fltk.so",
    "share/man/man1/kalibrex.1.gz", "share/man/man1/kalibrex-pack.1.gz", "share/man/man1/kalibrex-demo.1.gz",
]


class InstallTree(unittest.TestCase):
    def setUp(self):
        self.prefix = os.path.join(fresh_dir(self, "kx-install-"), "usr")
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", self.prefix, "--strip"], check=True,
                       capture_output=True)

    def installed(self):
        found = []
        for top, _, files in os.walk(self.prefix):
            found += [os.path.relpath(os.path.join(top, f), self.prefix) for f in files]
        return sorted(found)

    def test_layout_and_the_installed_demo_runs_against_the_installed_simulated_layer(self):
        self.assertEqual(sorted(EXPECTED_FILES), self.installed())
        for program in ("bin/kalibrex", "bin/kalibrex-demo", "bin/kalibrex-pack"):
            self.assertTrue(os.access(os.path.join(self.prefix, program), os.X_OK), program)
        work = fresh_dir(self, "kx-run-")
        env = program_env(work, layer=os.path.join(self.prefix, "lib/kalibrex/libaspi-sim.so"))
        result = subprocess.run([os.path.join(self.prefix, "bin/kalibrex-demo")], env=env, cwd=work,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertIn("status: Update Successful", result.stderr)
        self.assertIn("drives: ZEB     DVD-RW KX-20    D205", result.stderr)

    def test_without_a_layer_named_the_program_loads_the_installed_one_for_real_drives(self):
        work = fresh_dir(self, "kx-run-")
        env = program_env(work, extra={"LD_DEBUG": "files"})
        result = run_without_real_drives(self, [os.path.join(self.prefix, "bin/kalibrex-demo")], env, work)
        self.assertEqual([os.path.join(self.prefix, "lib/kalibrex/libaspi-sg.so")], loaded_layers(result.stderr))
        self.assertEqual(259 & 0xFF, result.returncode)  # no drive found

    def test_asked_for_a_window_the_program_loads_the_installed_window_module(self):
        work = fresh_dir(self, "kx-run-")
        env = program_env(work, layer=os.path.join(self.prefix, "lib/kalibrex/libaspi-sim.so"),
                          extra={"LD_DEBUG": "files", "KALIBREX_UI": "", "DISPLAY": ":no-such-display"})
        result = subprocess.run([os.path.join(self.prefix, "bin/kalibrex-demo")], env=env, cwd=work,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual([os.path.join(self.prefix, "lib/kalibrex/libkalibrex-fltk.so")],
                         re.findall(r"file=(\S*libkalibrex-fltk\.so) \[0\];\s+dynamically loaded", result.stderr))
        self.assertIn('Cannot open the X display ":no-such-display"', result.stderr)
        self.assertIn("drives: ZEB     DVD-RW KX-20    D205", result.stderr)

    def test_the_installed_tool_bundles_with_the_installed_layer(self):
        out = os.path.join(fresh_dir(self, "kx-bundle-"), "demo")
        subprocess.run([os.path.join(self.prefix, "bin/kalibrex-pack"), "bundle",
                        os.path.join(self.prefix, "bin/kalibrex-demo"), "--out", out], check=True,
                       capture_output=True)
        for name in ("libaspi-sg.so", "libaspi-sim.so", "libkalibrex-fltk.so"):
            with open(os.path.join(out, name), "rb") as a, \
                    open(os.path.join(self.prefix, "lib/kalibrex", name), "rb") as b:
                self.assertEqual(b.read(), a.read(), name)


class ManualPages(unittest.TestCase):
    def page(self, name):
        with gzip.open(os.path.join(BUILD_DIR, "man", name + ".1.gz"), "rt") as f:
            return f.read()

    def test_they_render_without_warnings(self):
        for name in ("kalibrex", "kalibrex-pack"):
            with self.subTest(name):
                result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=self.page(name),
                                        capture_output=True, text=True)
                self.assertEqual(("", 0), (result.stderr, result.returncode))

    def test_kalibrex_pack_page_describes_every_command_and_option_the_tool_has(self):
        usage = subprocess.run([PACK_TOOL, "--help"], check=True, capture_output=True, text=True).stdout
        commands = re.findall(r"^  ([a-z-]+)\s{2,}", usage, re.M)
        self.assertIn("bundle", commands)
        page = self.page("kalibrex-pack").replace("\\-", "-")
        for command in commands:
            self.assertRegex(page, r"(?m)^\.B " + re.escape(command) + r"\b", command)
            help_text = subprocess.run([PACK_TOOL, command, "--help"], capture_output=True, text=True).stdout
            for option in set(re.findall(r"--([a-z0-9-]+)", help_text)) - {"help"}:
                self.assertRegex(page, r"--" + re.escape(option) + r"\b", f"{command} --{option}")

    def test_kalibrex_page_lists_the_readme_variables_and_exit_codes(self):
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        page = self.page("kalibrex")
        variables = set(re.findall(r"^\| `((?:KALIBREX|XDG)_[A-Z_]+)` \|", readme, re.M))
        self.assertTrue(variables)
        for variable in variables:
            self.assertIn(".B " + variable, page)
        codes = re.findall(r"^\| (\d+) \| (\d+) \|", readme, re.M)
        self.assertTrue(codes)
        for code, low in codes:
            self.assertRegex(page, r"(?m)^\.BR? " + code + (r' "? ?\(' + low + r"\)" if code != low else r"$"))


    def rendered(self, name):
        return subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou"], input=self.page(name), capture_output=True,
                              text=True, check=True).stdout

    def test_kalibrex_page_gives_the_exit_code_file_as_the_program_writes_it(self):
        text = " ".join(self.rendered("kalibrex").split())
        written_as = re.search(r'the exit-code files hold the whole value, written as "([^"]*)"', text)
        self.assertIsNotNone(written_as, text)
        page_format = written_as[1].replace("\\n", "\n")
        work = fresh_dir(self, "kx-run-")
        result = subprocess.run([DEMO_PROGRAM, "/lfo"], env=program_env(work, layer=SIM_LAYER), cwd=work,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        self.assertEqual(0, result.returncode, result.stderr)
        with open(os.path.join(work, "outfile"), "rb") as f:
            self.assertEqual((page_format % 0).encode(), f.read())

    def test_kalibrex_page_lists_every_variable_the_program_and_its_layers_read(self):
        read = set()
        for folder in ("app", "update", "drive", "package", "frontend", "platform"):
            for top, _, files in os.walk(os.path.join(SOURCE_DIR, folder)):
                for name in files:
                    if name.endswith((".cpp", ".h")):
                        with open(os.path.join(top, name), errors="replace") as f:
                            read |= set(re.findall(r'"(KALIBREX_[A-Z_]+)"', f.read()))
        self.assertIn("KALIBREX_SG_TRANSCRIPT", read)
        page = self.page("kalibrex")
        self.assertEqual([], sorted(v for v in read if ".B " + v not in page))


if __name__ == "__main__":
    unittest.main()
