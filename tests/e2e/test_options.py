"""The options beside the slash switches (--help, --version, --list, --report FILE), and the endings of a run
without a window: nothing waits for nobody, and every ending says why."""
import json
import os
import pty
import unittest

import test_flows

from kx import (CHUNK, EXIT_ALL_DONE, EXIT_BAD_PACKAGE, EXIT_DOWNLOAD_FAILED, EXIT_NOTHING_FITS, NO_DRIVE, WINDOWS,
                Package, ProgramTest, Workdir, drive, exit_line, run, run_many, scenario, sha256)

EXIT_USAGE = 2
ONE_DRIVE = scenario(drive())
WRITE_PAGE = "f30f01"
# What --list may send: INQUIRY, TEST UNIT READY, and the vendor commands that read (drive information, probe,
# parameter page). Nothing that moves data out.
READING_PREFIXES = ("12", "000000000000", "f30e02", "f30f00", "f30f02")
DATA_OUT = 0x10
REPORT = "report.json"


def report_of(result):
    with open(os.path.join(result.workdir, REPORT), encoding="utf-8") as f:
        return json.load(f)


def nine_drives():
    return scenario(*[drive(target=t) for t in range(8)],
                    adapters=[{"max_targets": 8, "devices": [drive(target=t) for t in range(8)]},
                              {"max_targets": 8, "devices": [drive(target=0)]}])


class HelpAndVersion(ProgramTest):
    def test_they_print_and_end_without_touching_anything(self):
        package = Package(model="LVA-101", version="D205", exit_code_file=True)
        cases = [
            # (name, arguments, text that must be on stdout)
            ("--help", ["--help"], "--list"),
            ("--version", ["--version"], "package: model LVA-101, version D205"),
            ("--help with the silent switch", ["/s", "--help"], "--dry-run"),
            ("--version with /lfo", ["--version", "/lfo"], "LVA-101"),
        ]
        results = run_many(self, [(package, ONE_DRIVE, args) for _, args, _ in cases])
        for (name, args, text), result in zip(cases, results):
            with self.subTest(name):
                self.assertExit(result, EXIT_ALL_DONE)
                self.assertIn(text, result.stdout)
                # No drive layer was loaded: not a single request reached it, and no exit-code file was made.
                self.assertEqual([], result.transcript)
                self.assertIsNone(result.exit_file("outfile"))
                self.assertIsNone(result.exit_file())
                self.assertEqual([], [u for u in result.ui if u["event"] != "open"])

    def test_a_command_line_it_cannot_use_does_nothing(self):
        cases = [
            ("an unknown option", ["--frobnicate"], "unknown option --frobnicate"),
            ("--report without a file", ["/s", "--report"], "--report needs a file name"),
            ("--twin without --dry-run", ["--twin", "t.json"], "--twin goes with --dry-run"),
            ("--list with --dry-run", ["--list", "--dry-run"], "cannot be combined"),
        ]
        results = run_many(self, [(Package(), ONE_DRIVE, ["/lfo"] + args) for _, args, _ in cases])
        for (name, _, text), result in zip(cases, results):
            with self.subTest(name):
                self.assertExit(result, EXIT_USAGE)
                self.assertIn(text, result.stderr)
                self.assertEqual([], result.transcript)
                self.assertIsNone(result.exit_file("outfile"))

    def test_slash_switches_keep_their_meaning_beside_the_options(self):
        # "/s" after "--report FILE" is still a switch; the file name itself never is one.
        wd = Workdir(self)
        result = run(self, Package(silent=False), ONE_DRIVE, args=["--report", REPORT, "/s", "/lfo"], workdir=wd)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(exit_line(0), result.exit_file("outfile"))
        self.assertEqual("updated", report_of(result)["drives"][0]["outcome"])


class Reports(ProgramTest):
    def test_a_report_at_every_ending(self):
        bad_package = Package(chunk_size=0)
        cases = [
            # (name, package, scenario, exit code, message, outcomes)
            ("updated", Package(), scenario(drive(target=0), drive(target=2)), EXIT_ALL_DONE, "",
             ["updated", "updated"]),
            ("a chunk fails: the drive failed, the one after it was never reached", Package(),
             scenario(drive(target=0), drive(target=1, faults=[{"kind": "download_chunk", "nth": 5,
                                                                 "sense_key": 3, "asc": "0x0c", "ascq": 2}])),
             EXIT_DOWNLOAD_FAILED, "Error 911!\nPlease contact your vendor!", ["not-reached", "failed"]),
            ("no drive", Package(), NO_DRIVE, EXIT_NOTHING_FITS, "no CD/DVD drive found", []),
            ("none fits", Package(), scenario(drive(family="X")), EXIT_NOTHING_FITS,
             "no drive fits this package (model LVA-101, version D205): nothing to update", ["not-fitting"]),
            ("the package is refused", bad_package, ONE_DRIVE, EXIT_BAD_PACKAGE, None, []),
        ]
        results = run_many(self, [(p, sim, ["/s", "--report", REPORT]) for _, p, sim, _, _, _ in cases])
        for (name, package, _, code, message, outcomes), result in zip(cases, results):
            with self.subTest(name):
                self.assertExit(result, code)
                report = report_of(result)
                self.assertEqual(1, report["report_version"])
                self.assertEqual(code, report["exit_code"])
                if message is not None:
                    self.assertEqual(message, report["message"])
                else:
                    self.assertIn("cannot be used", report["message"])
                self.assertEqual({"model": package.model, "version": package.version,
                                  "image_sha256": sha256(package.image)}, report["package"])
                self.assertRegex(report["started"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
                self.assertLessEqual(report["started"], report["ended"])
                self.assertEqual(outcomes, [d["outcome"] for d in report["drives"]])
                self.assertEqual("", report["layer_error"])

    def test_a_failure_names_its_command_and_sense(self):
        faulty = drive(faults=[{"kind": "download_chunk", "nth": 5, "sense_key": 3, "asc": "0x0c", "ascq": 2}])
        result = run(self, Package(), scenario(faulty), args=["/s", "--report", REPORT])
        self.assertExit(result, EXIT_DOWNLOAD_FAILED)
        failed = report_of(result)["drives"][0]
        self.assertEqual(("ZEB", "DVD-RW KX-20", "D104", ""),
                         (failed["vendor"], failed["product"], failed["revision_before"], failed["revision_after"]))
        chunk = result.execs_of(CHUNK)[-1]
        self.assertEqual({"opcode": 0xF3, "cdb": chunk["cdb"], "sense_key": 3, "asc": 0x0C, "ascq": 2,
                          "message": "Error 911!\nPlease contact your vendor!"}, failed["failure"])

    def test_the_updated_drive_reports_its_new_revision(self):
        result = run(self, Package(), ONE_DRIVE, args=["/s", "--report", REPORT])
        self.assertExit(result, EXIT_ALL_DONE)
        updated = report_of(result)["drives"][0]
        self.assertEqual(("D104", "D205", "updated"),
                         (updated["revision_before"], updated["revision_after"], updated["outcome"]))
        self.assertNotIn("failure", updated)

    def test_the_drive_layer_s_failure_is_in_the_report(self):
        wd = Workdir(self)
        extra = None
        if WINDOWS:
            # Something that is no library where the program loads its layer from.
            with open(wd.file("wnaspi32.dll"), "wb") as f:
                f.write(b"not a library")
        else:
            extra = {"KALIBREX_ASPI_LAYER": wd.file("missing-layer.so")}
        result = run(self, Package(), ONE_DRIVE, args=["/s", "--report", REPORT], extra_env=extra, workdir=wd)
        self.assertExit(result, EXIT_NOTHING_FITS)
        report = report_of(result)
        self.assertIn("cannot load the drive layer", report["layer_error"])
        self.assertIn("wnaspi32.dll" if WINDOWS else "missing-layer.so", report["layer_error"])
        self.assertEqual([], report["drives"])

    @unittest.skipIf(WINDOWS, "links are planted the POSIX way")
    def test_the_report_replaces_a_link_without_following_it(self):
        wd = Workdir(self)
        victim = wd.file("victim.txt")
        with open(victim, "w") as f:
            f.write("keep me\n")
        os.symlink(victim, wd.file(REPORT))
        result = run(self, Package(), ONE_DRIVE, args=["/s", "--report", REPORT], workdir=wd)
        self.assertExit(result, EXIT_ALL_DONE)
        with open(victim) as f:
            self.assertEqual("keep me\n", f.read())
        self.assertFalse(os.path.islink(wd.file(REPORT)))
        self.assertEqual(0, report_of(result)["exit_code"])
        self.assertEqual([REPORT, "victim.txt"], sorted(n for n in os.listdir(wd.path) if n.endswith((".json", ".txt"))
                                                         and n != "scenario.json"))


class WithoutAWindow(ProgramTest):
    def test_a_run_that_would_wait_for_update_ends_at_once(self):
        # No silent switch, the package not silent by default, no terminal to ask at: end with 259 and say so.
        result = run(self, Package(silent=False), ONE_DRIVE, args=["/lfo"], timeout=30)
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual(exit_line(259), result.exit_file("outfile"))
        self.assertIn("run with /s", result.stderr)
        self.assertEqual([], result.execs_of(CHUNK))
        self.assertEqual([], result.execs_of(WRITE_PAGE))

    @unittest.skipIf(WINDOWS, "the terminal is a POSIX pseudo-terminal")
    def test_at_a_terminal_it_asks(self):
        cases = [
            # (name, what the person types, exit code, chunks sent)
            ("Enter updates", b"\n", EXIT_ALL_DONE, 52),
            ("anything else ends, as the Exit button", b"no\n", EXIT_ALL_DONE, 0),
        ]
        for name, typed, code, chunks in cases:
            with self.subTest(name):
                master, slave = pty.openpty()
                self.addCleanup(os.close, master)
                os.write(master, typed)
                try:
                    result = run(self, Package(silent=False), ONE_DRIVE, stdin=slave, timeout=60)
                finally:
                    os.close(slave)
                self.assertExit(result, code)
                self.assertIn("Press Enter to update", result.stderr)
                self.assertEqual(chunks, len(result.execs_of(CHUNK)))

    def test_endings_that_say_why(self):
        cases = [
            # (name, package, scenario, args, exit code, line on stderr)
            ("no drive", Package(), NO_DRIVE, ["/s"], EXIT_NOTHING_FITS, "kalibrex: no CD/DVD drive found"),
            ("a drive of another family", Package(), scenario(drive(family="X")), ["/s"], EXIT_NOTHING_FITS,
             "a drive of another family: its family letter 'X' is not the package's 'D'"),
            ("another identity", Package(), scenario(drive(identity="12ed34cb57a8")), ["/s"], EXIT_NOTHING_FITS,
             "its identity 12ed34cb57a8 is not the package's 12ed34cb56a9"),
            ("none fits", Package(), scenario(drive(family="X")), ["/s"], EXIT_NOTHING_FITS,
             "kalibrex: no drive fits this package (model LVA-101, version D205): nothing to update"),
            ("nothing fits and the window is not hidden", Package(silent=True), scenario(drive(family="X")), [],
             EXIT_NOTHING_FITS, "no drive fits this package"),
            ("drives past the eighth", Package(), nine_drives(), ["/s"], EXIT_ALL_DONE,
             "kalibrex: 1 more CD/DVD drive(s) found past the eighth are ignored"),
        ]
        results = run_many(self, [(p, sim, args) for _, p, sim, args, _, _ in cases])
        for (name, _, _, _, code, line), result in zip(cases, results):
            with self.subTest(name):
                self.assertExit(result, code)
                self.assertIn(line, result.stderr)
                # The window's boxes are as they were: none of these endings shows one.
                self.assertEqual([], result.box_texts())
                # The UI log keeps the line as a notice, which no window shows.
                notices = [u["text"] for u in result.ui if u["event"] == "notice"]
                self.assertTrue(any(line.replace("kalibrex: ", "") in n for n in notices), notices)

    def test_a_container_without_a_fitting_segment_is_said(self):
        wd = Workdir(self)
        segments = test_flows.segment_image(1), test_flows.segment_image(2)
        program = test_flows.pack_container(self, wd, *segments)
        result = run(self, program, scenario(drive(identity="0af50bf40cf3")), args=["/s"], workdir=wd)
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertIn("its identity 0af50bf40cf3 fits neither segment of the package's container", result.stderr)
        self.assertIn("kalibrex: the package's container has no segment for drive", result.stderr)
        self.assertEqual([], result.box_texts())

    def test_a_log_directory_that_cannot_be_made_is_said(self):
        wd = Workdir(self)
        # A file where the c:\ directory should be: c:\kv\bin\logs can never be made.
        blocked = wd.file("c-is-a-file")
        with open(blocked, "w") as f:
            f.write("x")
        result = run(self, Package(exit_code_file=True), ONE_DRIVE, args=["/s", "--report", REPORT],
                     extra_env={"KALIBREX_DRIVE_C": blocked}, workdir=wd)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertIn("can neither be found nor made", result.stderr)
        self.assertEqual([], result.transcript)
        self.assertIn("can neither be found nor made", report_of(result)["message"])


class Listing(ProgramTest):
    def assertOnlyReads(self, result):
        for t in result.execs():
            self.assertTrue(t["cdb"].startswith(READING_PREFIXES), t["cdb"])
            self.assertNotEqual(DATA_OUT, t["flags"] & DATA_OUT, t["cdb"])

    def test_every_drive_one_line_and_why_it_does_not_fit(self):
        drives = scenario(
            drive(target=0),
            drive(target=1, family="X"),
            drive(target=2, identity="12ed34cb57a8"),
            drive(target=3, identity="12ed34cb56aa"),
            drive(target=4, faults=[{"kind": "read_page", "nth": 1}]),
            drive(target=5, faults=[{"kind": "inquiry", "count": 0}], family="X"))
        result = run(self, Package(), drives, args=["--list", "--report", REPORT])
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertOnlyReads(result)
        lines = result.stdout.splitlines()
        self.assertEqual(6, len(lines), result.stdout)
        expected = [
            "ZEB | DVD-RW KX-20 | D104: fits",
            "does not fit: a drive of another family: its family letter 'X' is not the package's 'D'",
            "does not fit: its identity 12ed34cb57a8 is not the package's 12ed34cb56a9",
            "fits: its damaged identity 12ed34cb56aa would be repaired",
            "does not fit: its parameter page 7 cannot be read",
            "(no INQUIRY answer): does not fit",
        ]
        for line, text in zip(lines, expected):
            self.assertIn(text, line)
        # The damaged identity is judged, never written.
        self.assertEqual([], result.execs_of(WRITE_PAGE))
        report = report_of(result)
        self.assertEqual("list", report["mode"])
        self.assertEqual([True, False, False, True, False, False], [d["fits"] for d in report["drives"]])

    def test_exit_code_and_the_endings_of_a_list(self):
        cases = [
            # (name, package, scenario, exit code, stdout lines, text on stderr)
            ("nothing fits", Package(), scenario(drive(family="X")), EXIT_NOTHING_FITS, 1, "no drive fits"),
            ("no drive", Package(), NO_DRIVE, EXIT_NOTHING_FITS, 0, "no CD/DVD drive found"),
            ("none accepts the probe", Package(), scenario(drive(probe=False)), EXIT_NOTHING_FITS, 1,
             "none fits"),
            ("a boot drive fits untested", Package(), scenario(drive(revision="BOOT", family="X")), EXIT_ALL_DONE, 1,
             ""),
            ("a model of no family", Package(model="KVA-101"), ONE_DRIVE, EXIT_NOTHING_FITS, 1,
             "Not support this Model!"),
            ("nine drives", Package(), nine_drives(), EXIT_ALL_DONE, 9, ""),
        ]
        results = run_many(self, [(p, sim, ["--list"]) for _, p, sim, _, _, _ in cases])
        for (name, _, _, code, count, text), result in zip(cases, results):
            with self.subTest(name):
                self.assertExit(result, code)
                self.assertOnlyReads(result)
                self.assertEqual(count, len(result.stdout.splitlines()), result.stdout)
                self.assertIn(text, result.stderr)
                self.assertEqual([], result.box_texts())
                self.assertEqual([], result.execs_of(WRITE_PAGE))

    def test_the_commands_of_a_list_are_discovery_s_reading_commands(self):
        # Discovery's order, word for word, for a drive the package fits: the drive list's INQUIRY, the probe,
        # then ReadDriveInfo, INQUIRY, probe and the page read; nothing after that.
        result = run(self, Package(), ONE_DRIVE, args=["--list"])
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(["120000002400000000000000", "f30f00000000000000000000", "f30e02000000000000000000",
                          "120000002400000000000000", "f30f00000000000000000000", "f30f02000000070080000000"],
                         result.cdbs())


if __name__ == "__main__":
    unittest.main()
