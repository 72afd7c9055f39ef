"""The window is a module (libkalibrex-fltk.so) that the program loads only when it wants a window, from
$KALIBREX_WINDOW_MODULE (an absolute path), else from beside itself or from its installation's lib/kalibrex,
never from the current directory. Without it, or with one that
cannot be used, the program says why and goes on in the terminal; when the window is demanded
(KALIBREX_UI=fltk) it stops before touching a drive. Linux only: the Windows program has its window built in."""
import os
import re
import shutil
import unittest

import kx

MODULE = "libkalibrex-fltk.so"
DEMO_PROGRAM = os.path.join(kx.BUILD_DIR, "kalibrex-demo")  # starts the update by itself
REAL_MODULE = os.path.join(kx.BUILD_DIR, MODULE)
# An ELF library that lacks the module's entry point.
FOREIGN_LIBRARY = os.path.join(kx.BUILD_DIR, "test-layers", "libkx-layer-empty.so")
NO_DISPLAY = ":no-such-display"

# (name, program's place in the run folder, where a module lies and what it is, KALIBREX_UI, DISPLAY,
#  the module file the dynamic loader is asked to open (None: none), a line expected on stderr, whether the update runs)
CASES = [
    ("beside the program, asked for by a display", "kalibrex", {MODULE: REAL_MODULE}, "", NO_DISPLAY,
     MODULE, 'Cannot open the X display ":no-such-display"', True),
    ("in the installation's lib/kalibrex", "inst/bin/kalibrex", {"inst/lib/kalibrex/" + MODULE: REAL_MODULE}, "",
     NO_DISPLAY, "inst/lib/kalibrex/" + MODULE, 'Cannot open the X display ":no-such-display"', True),
    ("only in the current directory: never loaded", "bin/kalibrex", {MODULE: REAL_MODULE}, "", NO_DISPLAY, None,
     "The window module libkalibrex-fltk.so is neither beside the program nor in its installation's "
     "lib/kalibrex", True),
    ("no display: not even looked at", "kalibrex", {MODULE: REAL_MODULE}, "", None, None, None, True),
    ("headless asked for: not even looked at", "kalibrex", {MODULE: REAL_MODULE}, "headless", NO_DISPLAY, None,
     None, True),
    ("a library without the module's entry", "kalibrex", {MODULE: FOREIGN_LIBRARY}, "", NO_DISPLAY, MODULE,
     "/" + MODULE + " does not fit this program", True),
    ("a file that is no library", "kalibrex", {MODULE: b"not a library"}, "", NO_DISPLAY, MODULE,
     "/" + MODULE + " cannot be loaded (", True),
    ("the window demanded, no module", "kalibrex", {}, "fltk", NO_DISPLAY, None,
     "The window module libkalibrex-fltk.so is neither beside", False),
]
# The same with KALIBREX_WINDOW_MODULE naming the module: (name, value, module file opened, line on stderr)
CHOSEN = [
    ("an absolute path", "elsewhere/" + MODULE, "elsewhere/" + MODULE,
     'Cannot open the X display ":no-such-display"'),
    ("a relative path: refused", "./" + MODULE, None, "KALIBREX_WINDOW_MODULE must be an absolute path, not ./" + MODULE),
]


def opened_modules(ld_debug_output):
    return re.findall(r"file=(\S*libkalibrex-fltk\.so) \[0\];\s+dynamically loaded", ld_debug_output)


class WindowModule(kx.ProgramTest):
    def test_where_the_module_is_looked_for_and_what_happens_without_it(self):
        for name, program_at, files, ui, display, loaded, says, updates in CASES:
            with self.subTest(name):
                wd = kx.Workdir(self)
                program = wd.file(program_at)
                os.makedirs(os.path.dirname(program), exist_ok=True)
                shutil.copy(DEMO_PROGRAM, program)
                for relative, source in files.items():
                    target = wd.file(relative)
                    os.makedirs(os.path.dirname(target), exist_ok=True)
                    if isinstance(source, bytes):
                        with open(target, "wb") as f:
                            f.write(source)
                    else:
                        shutil.copy(source, target)
                extra = {"KALIBREX_UI": ui, "LD_DEBUG": "files", "KALIBREX_WINDOW_MODULE": ""}
                if display:
                    extra["DISPLAY"] = display
                result = kx.run(self, program, None, extra_env=extra, workdir=wd)
                self.assertEqual([wd.file(loaded)] if loaded else [], opened_modules(result.stderr))
                if says:
                    self.assertIn(says, result.stderr)
                if updates:
                    self.assertExit(result, kx.EXIT_ALL_DONE)
                    self.assertIn("status: Update Successful", result.stderr)
                    if says:
                        self.assertIn("(going on without a window)", result.stderr)
                else:
                    self.assertEqual([], result.execs())

    def test_the_variable_names_the_module_by_its_absolute_path_only(self):
        for name, value, opened, says in CHOSEN:
            with self.subTest(name):
                wd = kx.Workdir(self)
                program = shutil.copy(DEMO_PROGRAM, wd.file("kalibrex"))
                os.makedirs(wd.file("elsewhere"))
                for folder in (wd.path, wd.file("elsewhere")):
                    shutil.copy(REAL_MODULE, folder)
                chosen = value if value.startswith(".") else wd.file(value)
                result = kx.run(self, program, None, workdir=wd, extra_env={
                    "KALIBREX_UI": "", "DISPLAY": NO_DISPLAY, "LD_DEBUG": "files", "KALIBREX_WINDOW_MODULE": chosen})
                self.assertEqual([wd.file(opened)] if opened else [], opened_modules(result.stderr))
                self.assertIn(says, result.stderr)
                self.assertExit(result, kx.EXIT_ALL_DONE)


if __name__ == "__main__":
    unittest.main()
