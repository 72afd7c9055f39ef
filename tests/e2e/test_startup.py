"""Start-up: single instance, run mode, switches, exit-code files, the package check."""
import ctypes
import os
import unittest

from kx import (EXIT_ALL_DONE, EXIT_BAD_PACKAGE, EXIT_NOTHING_FITS, NO_DRIVE, Package, ProgramTest, Workdir, drive,
                exit_line, kill, put_running_copy_out_of_sight, read_text, run, running_copy_came_forward, scenario,
                start, wait_for)

ONE_DRIVE = scenario(drive())


def without_file_access_override():
    """Runs in the child: root reads any file whatever its mode; dropping the two override capabilities from the
    bounding set makes the program that is started next obey file modes like any user."""
    if os.geteuid() != 0:
        return
    libc = ctypes.CDLL(None, use_errno=True)
    pr_capbset_drop, cap_dac_override, cap_dac_read_search = 24, 1, 2
    for capability in (cap_dac_override, cap_dac_read_search):
        if libc.prctl(pr_capbset_drop, capability, 0, 0, 0) != 0:
            os._exit(125)  # the case cannot be set up: let the test fail, not pass


def slow_drive(seconds=8):
    return scenario(drive(commit={"result": "success", "delay_s": seconds, "revision_after": "D205"}))


class Switches(ProgramTest):
    def window_shown(self, result):
        return True in result.sets("Form1", "Visible")

    def test_silent_switches_hide_the_window_in_any_case(self):
        for switch in ["/s", "/S", "/au", "/Au", "/sm", "/SM", "/sM"]:
            with self.subTest(switch=switch):
                result = run(self, Package(silent=False), ONE_DRIVE, args=[switch])
                self.assertExit(result, EXIT_ALL_DONE)
                self.assertFalse(self.window_shown(result))
                self.assertIn(False, result.sets("bbFlash", "Visible"))
                self.assertIn(False, result.sets("btnExit", "Enabled"))

    def test_look_alikes_are_ignored(self):
        for switch in ["-s", "/silent", "/s ", "s", "/lfo2"]:
            with self.subTest(switch=switch):
                result = run(self, Package(silent=True), ONE_DRIVE, args=[switch])
                self.assertExit(result, EXIT_ALL_DONE)
                self.assertTrue(self.window_shown(result))
                self.assertFalse(os.path.exists(os.path.join(result.workdir, "outfile")))

    def test_silent_by_default_keeps_the_window_but_hides_update(self):
        result = run(self, Package(silent=True), ONE_DRIVE)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertTrue(self.window_shown(result))
        self.assertEqual([False], result.sets("bbFlash", "Visible"))
        self.assertIn(False, result.sets("btnExit", "Enabled"))


class ExitCodeFiles(ProgramTest):
    def test_lfo_holds_the_exit_code_when_the_log_file_is_off(self):
        result = run(self, Package(exit_code_file=False), NO_DRIVE, args=["/lfo"])
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual(exit_line(259), result.exit_file("outfile"))
        self.assertIsNone(result.exit_file())

    def test_lfo_stays_empty_when_the_log_file_is_on(self):
        result = run(self, Package(exit_code_file=True), NO_DRIVE, args=["/LFO"])
        self.assertEqual(b"", result.exit_file("outfile"))
        self.assertEqual(exit_line(259), result.exit_file())

    def test_lfo_twice_and_an_existing_outfile(self):
        wd = Workdir(self)
        with open(wd.file("outfile"), "w") as f:
            f.write("old contents\n")
        result = run(self, Package(), NO_DRIVE, args=["/lfo", "/lfo"], workdir=wd)
        self.assertEqual(exit_line(259), result.exit_file("outfile"))

    def test_lfo_writes_an_outfile_it_may_not_read(self):
        # "r" fails on a write-only file, so the file is opened with "w" (the mode that needs no read access).
        wd = Workdir(self)
        with open(wd.file("outfile"), "w") as f:
            f.write("old contents\n")
        os.chmod(wd.file("outfile"), 0o200)
        result = run(self, Package(), NO_DRIVE, args=["/lfo"], workdir=wd, preexec_fn=without_file_access_override)
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual(exit_line(259), result.exit_file("outfile"))

    def test_success_writes_zero(self):
        result = run(self, Package(exit_code_file=True), ONE_DRIVE)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(exit_line(0), result.exit_file())

    def test_log_directory_that_cannot_be_made_returns_zero_at_once(self):
        wd = Workdir(self)
        with open(wd.file("not-a-directory"), "w") as f:
            f.write("x")
        result = run(self, Package(exit_code_file=True), ONE_DRIVE, args=["/lfo"], workdir=wd,
                     extra_env={"KALIBREX_DRIVE_C": wd.file("not-a-directory")})
        self.assertExit(result, 0)
        self.assertEqual([], result.transcript)  # no drive touched
        self.assertFalse(any(u.get("control") == "Form1" for u in result.ui))  # no window
        self.assertEqual(b"", result.exit_file("outfile"))

    def test_existing_log_file_is_emptied_at_start_and_stays_empty_if_killed(self):
        wd = Workdir(self)
        logs = os.path.join(wd.path, "c", "kv", "bin", "logs")
        os.makedirs(logs)
        with open(os.path.join(logs, "zvtExitCode.txt"), "w") as f:
            f.write("123 \n")
        proc, _ = start(self, Package(exit_code_file=True), slow_drive(), workdir=wd)
        # "Update..." shows while the slow flash command runs.
        self.assertTrue(wait_for(lambda: "Update..." in read_text(wd.file("ui.jsonl"))))
        self.assertIsNone(proc.poll())
        self.assertEqual("", read_text(os.path.join(logs, "zvtExitCode.txt")))
        kill(proc)
        self.assertEqual("", read_text(os.path.join(logs, "zvtExitCode.txt")))


class SingleInstance(ProgramTest):
    # On Windows the running copy is its window, found by title: both copies run with their windows.
    def test_second_start_activates_the_first_and_touches_nothing(self):
        first_dir = Workdir(self)
        # Long enough to look at its window from outside before and after the second start.
        proc, _ = start(self, Package(), slow_drive(seconds=20), workdir=first_dir, window=True)
        ui_log = first_dir.file("ui.jsonl")
        self.assertTrue(wait_for(lambda: "Title" in read_text(ui_log)))
        put_running_copy_out_of_sight(first_dir)

        second = Workdir(self)
        # The second copy is started as the same user in the same session as the first.
        result = run(self, Package(exit_code_file=True), ONE_DRIVE, args=["/lfo"], workdir=second,
                     instance_of=first_dir)
        self.assertExit(result, 0)
        self.assertEqual([], result.transcript)
        self.assertEqual([], result.ui)
        self.assertIsNone(result.exit_file("outfile"))
        self.assertIsNone(result.exit_file())
        self.assertTrue(running_copy_came_forward(first_dir))
        proc.wait(timeout=60)
        self.assertEqual(0, proc.returncode)

    def test_a_killed_copy_does_not_block_the_next_start(self):
        first_dir = Workdir(self)
        proc, _ = start(self, Package(), slow_drive(), workdir=first_dir, window=True)
        self.assertTrue(wait_for(lambda: os.path.exists(first_dir.file("transcript.jsonl"))))
        kill(proc)
        result = run(self, Package(), ONE_DRIVE, instance_of=first_dir)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertTrue(result.execs())


class PackageCheck(ProgramTest):
    def test_unusable_packages_are_refused_before_any_drive_command(self):
        cases = {
            "chunk size 0": Package(chunk_size=0),
            "identity past the image": Package(identity_offset=0x1FFC01),
            "download past the image": Package(download_start=0x8000, download_length=0x200000),
            "write-buffer range past the image": Package(model="MRT-301", download_start=0xFFFF,
                                                          download_length=0x1FF000),
        }
        for name, package in cases.items():
            with self.subTest(name):
                result = run(self, package, ONE_DRIVE, args=["/lfo"])
                self.assertExit(result, EXIT_BAD_PACKAGE)
                self.assertEqual([], result.execs())
                self.assertEqual(exit_line(998), result.exit_file("outfile"))
                [text] = result.box_texts()
                self.assertTrue(text.startswith("The firmware package in this program cannot be used: "), text)

    def test_an_unstamped_program_refuses_to_run(self):
        from kx import PROGRAM
        result = run(self, PROGRAM, ONE_DRIVE)
        self.assertExit(result, EXIT_BAD_PACKAGE)
        self.assertEqual([], result.execs())
        # Not a fault in values nobody set: the program says that nothing was stamped, and where to read how.
        [text] = result.box_texts()
        self.assertTrue(text.startswith("This program carries no firmware package: none has been stamped into it"),
                        text)
        self.assertIn("see kalibrex-pack(1)", text)


if __name__ == "__main__":
    unittest.main()
