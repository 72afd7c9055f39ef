"""Discovery and selection while the window is created, and the update run over the queued drives."""
import hashlib
import unittest

from kx import (EXIT_ALL_DONE, EXIT_NOTHING_FITS, INQUIRY_CDB, READ_PAGE_CDB, WRITE_PAGE_CDB, Package, ProgramTest,
                command_label, drive, exit_line, run, scenario, sha256, test_image)

READ_PAGE = "f30f02"
WRITE_PAGE = "f30f01"
READ_INFO = "f30e02"
PROBE = "f30f00"
CHUNK = "f30f82"
COMMIT = "f30f80"
INQUIRY = "12"
TUR = "000000000000000000000000"
NOT_SUPPORTED = "NOT support ZEB vendor-unique command!"
NOT_THIS_MODEL = "Not support this Model!\nPlease contact your vendor!"
READ_INFO_CDB = "f30e02000000000000000000"
PROBE_CDB = "f30f00000000000000000000"
LETTER_MESSAGE = "FW does not match with device or does not select proper update FW !!"
FLASH_MAY_ERROR = "Flash may error, please close this window and restart your system!"


def page7(identity="12ed34cb56a9", bytes_5_7=b"\0\0\0"):
    page = bytearray(128)
    page[5:8] = bytes_5_7
    page[122:128] = bytes.fromhex(identity)
    return bytes(page)


# Discovery's commands, whole: (target, CDB, bytes moved, SHA-256 of the bytes sent or None when not checked).
def inquiry(target):
    return (target, INQUIRY_CDB, 36, None)


def probe(target):
    return (target, PROBE_CDB, 0, None)


def drive_info(target):
    return (target, READ_INFO_CDB, 128, None)


def page_read(target):
    return (target, READ_PAGE_CDB, 128, None)


def repair_write(target, identity):
    return (target, WRITE_PAGE_CDB, 128, sha256(page7(identity)))


def discovery_line(target, cdb, data_len, digest):
    name = {READ_INFO_CDB: "ReadDriveInfo", PROBE_CDB: "ProbeVendorSupport(0)"}.get(cdb, command_label(cdb))
    return f"target {target}: {name} {cdb}, {data_len} bytes" + (f", sha256 {digest}" if digest else "")


def run_start(target):
    """The update run's first commands for a drive: the page patch (read, write back), then its INQUIRY."""
    return [page_read(target), (target, WRITE_PAGE_CDB, 128, None), inquiry(target)]


def targets_of(result, prefix):
    return [t["target"] for t in result.execs_of(prefix)]


class Selection(ProgramTest):
    def test_discovery_command_order(self):
        # Every command from the first to the update run's start (or to the end when nothing is queued): the
        # drive list's INQUIRYs, the probes, then per drive ReadDriveInfo, INQUIRY, the family-letter check (it
        # sends nothing, so a drive of another letter is left right after its INQUIRY), the probe, the page read
        # and, for a damaged identity, the repair write of page 7 with 128 bytes.
        cases = [
            # (name, package, drives, expected commands)
            ("another letter is left after its INQUIRY; a damaged identity is repaired", Package(),
             [drive(target=0, family="X"), drive(target=1, identity="12ed34cb56aa")],
             [inquiry(0), inquiry(1), probe(0), probe(1),
              drive_info(0), inquiry(0),
              drive_info(1), inquiry(1), probe(1), page_read(1), repair_write(1, "12ed34cb56a9"),
              *run_start(1)]),
            ("matching identities: queued without a write", Package(), [drive(target=2)],
             [inquiry(2), probe(2), drive_info(2), inquiry(2), probe(2), page_read(2), *run_start(2)]),
            ("a valid identity that differs: left out without a write", Package(), [drive(identity="12ed34cb57a8")],
             [inquiry(1), probe(1), drive_info(1), inquiry(1), probe(1), page_read(1)]),
            ("no drive information: left out at once", Package(),
             [drive(faults=[{"kind": "read_drive_info", "nth": 1}])],
             [inquiry(1), probe(1), (1, READ_INFO_CDB, 0, None)]),
            ("group three: no letter check", Package(model="MRW-501", update_flags=0x02), [drive(family="X")],
             [inquiry(1), probe(1), drive_info(1), inquiry(1), probe(1), page_read(1), *run_start(1)]),
            ("a drive showing its boot code is queued without a command", Package(),
             [drive(target=0, revision="BOOT", family="X"), drive(target=1)],
             [inquiry(0), inquiry(1), probe(0), probe(1),
              drive_info(1), inquiry(1), probe(1), page_read(1), *run_start(1)]),
            ("a probe refused in the selection ends it; the next drive is never examined", Package(),
             [drive(target=0), drive(target=1, faults=[{"kind": "probe_vendor", "nth": 2}]), drive(target=2)],
             [inquiry(0), inquiry(1), inquiry(2), probe(0), probe(1), probe(2),
              drive_info(0), inquiry(0), probe(0), page_read(0),
              drive_info(1), inquiry(1), probe(1),
              *run_start(0)]),
        ]
        for name, package, drives, expected in cases:
            with self.subTest(name):
                result = run(self, package, scenario(*drives), args=["/s"])
                sent = result.execs()
                if expected[-1][1] == INQUIRY_CDB:  # queued: the run's start ends the comparison
                    sent = sent[:len(expected)]
                digests = [e[3] is not None for e in expected] + [False] * len(sent)
                self.assertEqual([discovery_line(*e) for e in expected],
                                 [discovery_line(t["target"], t["cdb"], t["data_len"], t["data_sha256"] if d else None)
                                  for t, d in zip(sent, digests)])

    def test_one_matching_drive_is_queued_and_updated(self):
        result = run(self, Package(), scenario(drive()), args=["/lfo"])
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(exit_line(0), result.exit_file("outfile"))
        self.assertEqual(["ZEB     DVD-RW KX-20    D104"], result.items())
        self.assertEqual(0, result.sets("cbDrv", "ItemIndex")[0])
        self.assertEqual([True], result.sets("pCtrl", "Visible"))
        # The only page write is the run's patch write: discovery wrote nothing.
        self.assertEqual(1, len(result.execs_of(WRITE_PAGE)))
        self.assertEqual(52, len(result.execs_of(CHUNK)))
        self.assertEqual([], result.boxes())

    def test_line_of_the_last_drive_that_accepted_the_probe_is_selected(self):
        result = run(self, Package(), scenario(drive(target=0, family="X", probe=False), drive(target=1)))
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(1, result.sets("cbDrv", "ItemIndex")[0])
        self.assertEqual([1] * 52, targets_of(result, CHUNK))

    def test_no_drive_at_all(self):
        result = run(self, Package(), scenario(), args=["/lfo"])
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual(exit_line(259), result.exit_file("outfile"))
        self.assertEqual([False], result.sets("cbDrv", "Visible"))
        self.assertEqual([], result.execs())
        self.assertEqual([], result.boxes())

    def test_no_drive_recognized(self):
        result = run(self, Package(), scenario(drive(probe=False)))
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual([0], result.sets("cbDrv", "ItemIndex"))
        self.assertNotIn(True, result.sets("pCtrl", "Visible"))
        self.assertEqual([], result.execs_of(READ_INFO))

    def test_boot_code_drives_are_queued_without_tests(self):
        cases = [
            ("BOOT revision", Package(), drive(revision="BOOT", family="X", identity="000000000000")),
            ("SAFE product for KVA-101", Package(model="KVA-101"),
             drive(product="DVD SAFE", family="X", identity="000000000000")),
        ]
        for name, package, boot_drive in cases:
            with self.subTest(name):
                result = run(self, package, scenario(boot_drive), args=["/s"])
                self.assertEqual([], result.execs_of(READ_INFO))
                self.assertEqual([], result.execs_of(READ_PAGE))
                self.assertNotIn(LETTER_MESSAGE, result.box_texts())
                if package.model == "KVA-101":
                    self.assertExit(result, EXIT_NOTHING_FITS)
                    self.assertEqual([NOT_THIS_MODEL], result.box_texts())
                    self.assertEqual([], result.execs_of(CHUNK))
                else:
                    self.assertExit(result, EXIT_ALL_DONE)
                    self.assertEqual(52, len(result.execs_of(CHUNK)))

    def test_boot_in_the_revision_means_nothing_for_kva_101(self):
        # A drive that rejects the probe is recognized only by its boot code; for KVA-101 that is "SAFE".
        cases = [
            # (name, drive, recognized)
            ("BOOT revision", drive(revision="BOOT", probe=False), False),
            ("SAFE product", drive(product="DVD SAFE", probe=False), True),
        ]
        for name, the_drive, recognized in cases:
            with self.subTest(name):
                result = run(self, Package(model="KVA-101"), scenario(the_drive), args=["/s"])
                self.assertExit(result, EXIT_NOTHING_FITS)
                self.assertEqual([NOT_THIS_MODEL] if recognized else [], result.box_texts())
                self.assertEqual([], result.execs_of(READ_INFO))

    def test_only_a_drive_s_own_answer_shows_its_boot_code(self):
        # Drive 0 runs its boot code; drive 1 is another drive whose INQUIRY fails or stops short of the revision
        # bytes. It must not inherit drive 0's "BOOT": examined, its family letter leaves it out.
        cases = [
            ("INQUIRY fails", {"faults": [{"kind": "inquiry", "count": 0}]}),
            ("INQUIRY answers 32 bytes", {"inquiry": {"vendor": "ZEB", "product": "DVD-RW KX-20", "revision": "D104",
                                                      "length": 32}}),
        ]
        for name, answer in cases:
            with self.subTest(name):
                other = drive(target=1, family="X", identity="0af50bf40cf3", **answer)
                result = run(self, Package(), scenario(drive(target=0, revision="BOOT"), other), args=["/s"])
                self.assertExit(result, EXIT_ALL_DONE)
                self.assertEqual([1], targets_of(result, READ_INFO))
                self.assertEqual([0] * 52, targets_of(result, CHUNK))
                self.assertEqual([0], targets_of(result, COMMIT))

    def test_a_boot_drive_does_not_queue_the_others_untested(self):
        result = run(self, Package(), scenario(drive(target=0, revision="BOOT", family="X"),
                                               drive(target=1, family="X")))
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual([1], targets_of(result, READ_INFO))  # drive 1 examined, not queued
        self.assertEqual([0] * 52, targets_of(result, CHUNK))

    def test_family_letter(self):
        cases = [
            # (name, package, drive, queued)
            ("lower-case letters differ once the package's is upper-cased", Package(version="d205"),
             drive(family="d"), False),
            ("group three is not checked", Package(model="MRW-501", update_flags=0x02), drive(family="X"), True),
            ("other families are", Package(), drive(family="X"), False),
        ]
        for name, package, the_drive, queued in cases:
            with self.subTest(name):
                result = run(self, package, scenario(the_drive), args=["/s", "/lfo"])
                self.assertEqual([], result.boxes())
                if queued:
                    self.assertExit(result, EXIT_ALL_DONE)
                    self.assertTrue(result.execs_of(CHUNK))
                else:
                    # Nothing queued and no window to wait on: the program ends, reporting the mismatch.
                    self.assertExit(result, EXIT_NOTHING_FITS)
                    self.assertEqual(exit_line(259), result.exit_file("outfile"))
                    self.assertEqual([], result.execs_of(READ_PAGE))

    def test_identity_decision_table(self):
        image_valid = test_image()
        image_invalid = bytearray(test_image())
        image_invalid[0x190000 + 0x3FA:0x190000 + 0x400] = bytes.fromhex("12ed34cb5600")
        cases = [
            # (name, image, drive identity, repaired page written, queued)
            ("equal", image_valid, "12ed34cb56a9", None, True),
            ("different", image_valid, "12ed34cb57a8", None, False),
            ("damaged drive identity is repaired", image_valid, "12ed34cb56aa", "12ed34cb56a9", True),
            ("damaged package identity: queued, nothing written", bytes(image_invalid), "12ed34cb56a9", None, True),
            ("both damaged", bytes(image_invalid), "000000000000", None, True),
        ]
        for name, image, identity, repaired, queued in cases:
            with self.subTest(name):
                result = run(self, Package(image=image), scenario(drive(identity=identity)), args=["/s"])
                writes = result.execs_of(WRITE_PAGE)
                if repaired:
                    self.assertEqual(sha256(page7(repaired)), writes[0]["data_sha256"])
                    self.assertEqual(2, len(writes))  # the repair, then the run's patch
                if not queued:
                    self.assertExit(result, EXIT_NOTHING_FITS)
                    self.assertEqual([], writes)
                    continue
                self.assertExit(result, EXIT_ALL_DONE)
                self.assertEqual(2 if repaired else 1, len(writes))

    def test_probe_refused_in_the_selection_keeps_the_drives_queued_before(self):
        refusing = drive(target=1, faults=[{"kind": "probe_vendor", "nth": 2, "sense": False}])
        result = run(self, Package(), scenario(drive(target=0), refusing))
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual([NOT_SUPPORTED], result.box_texts())
        self.assertEqual([0] * 52, targets_of(result, CHUNK))
        self.assertEqual([], [t for t in result.execs_of(READ_PAGE) if t["target"] == 1])

    def test_drives_are_updated_from_the_end_of_the_queue(self):
        result = run(self, Package(), scenario(drive(target=0), drive(target=1, family="X"), drive(target=2)))
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual([2] * 52 + [0] * 52, targets_of(result, CHUNK))
        self.assertEqual([2, 0], [t["target"] for t in result.execs_of(COMMIT)])

    def test_every_drive_gets_a_line_even_without_an_inquiry_answer(self):
        silent_first = drive(target=0, faults=[{"kind": "inquiry", "nth": 1, "sense": False}], family="X")
        result = run(self, Package(), scenario(silent_first, drive(target=3)))
        self.assertExit(result, EXIT_ALL_DONE)
        items = result.items()
        self.assertEqual(2, len(items))
        self.assertIn("no answer", items[0])
        self.assertEqual("ZEB     DVD-RW KX-20    D104", items[1])
        self.assertEqual(1, result.sets("cbDrv", "ItemIndex")[0])
        self.assertEqual([3] * 52, targets_of(result, CHUNK))

    def test_a_page_that_could_not_be_read_keeps_the_drive_out(self):
        result = run(self, Package(), scenario(drive(faults=[{"kind": "read_page", "nth": 1}])), args=["/s"])
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual([], result.execs_of(WRITE_PAGE))


class UpdateRun(ProgramTest):
    def test_page_patches(self):
        cases = [
            # (name, patches 7/6/5, page bytes 5..7 before, commands, bytes 5..7 written last)
            ("no patches: read and write back", (0, 0, 0), b"\x01\x02\x03", [READ_PAGE, WRITE_PAGE], b"\x01\x02\x03"),
            ("patch 7: read, write, read, write", (0x77, 0, 0), b"\x01\x02\x03",
             [READ_PAGE, WRITE_PAGE, READ_PAGE, WRITE_PAGE], b"\x01\x02\x77"),
            ("patches 6 and 5", (0, 0x66, 0x55), b"\x01\x02\x03", [READ_PAGE, WRITE_PAGE], b"\x55\x66\x03"),
        ]
        for name, (p7, p6, p5), before, commands, after in cases:
            with self.subTest(name):
                the_drive = drive(page7={"identity": "12ed34cb56a9", "bytes_5_7": before.hex()})
                result = run(self, Package(page_patch7=p7, page_patch6=p6, page_patch5=p5), scenario(the_drive))
                self.assertExit(result, EXIT_ALL_DONE)
                prefixes = [c[:6] for c in result.cdbs()]
                run_commands = prefixes[prefixes.index(READ_PAGE) + 1:]  # after discovery's read
                self.assertEqual(commands, [c for c in run_commands if c in (READ_PAGE, WRITE_PAGE)])
                last_write = result.execs_of(WRITE_PAGE)[-1]
                self.assertEqual(sha256(page7(bytes_5_7=after)), last_write["data_sha256"])

    def test_an_unread_page_is_never_written_back(self):
        # Discovery reads first; the run's first read fails.
        the_drive = drive(faults=[{"kind": "read_page", "nth": 2, "sense": False}])
        result = run(self, Package(page_patch7=0x77), scenario(the_drive))
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(1, len(result.execs_of(WRITE_PAGE)))

    def test_each_drive_is_checked_with_its_own_family_letter(self):
        result = run(self, Package(), scenario(drive(target=0), drive(target=1, family="X")))
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertNotIn(LETTER_MESSAGE, result.box_texts())

    def test_unit_attention_loop(self):
        cases = [
            ("two unit attentions, then ready", {"unit_attentions": 2}, [], 3),
            ("not ready ends the wait", {}, [{"kind": "test_unit_ready", "nth": 1, "sense_key": 2}], 1),
            ("flag bits beside unit attention end it", {}, [{"kind": "test_unit_ready", "nth": 1, "sense_key": 0x26}], 1),
            ("failure without sense ends it", {}, [{"kind": "test_unit_ready", "nth": 1, "sense": False}], 1),
        ]
        for name, commit_extra, faults, expected in cases:
            with self.subTest(name):
                commit = {"result": "success", "revision_after": "D205", **commit_extra}
                result = run(self, Package(), scenario(drive(commit=commit, faults=faults)))
                self.assertExit(result, EXIT_ALL_DONE)
                self.assertEqual(expected, result.cdbs().count(TUR))

    def test_progress_bar_and_status_after_the_flash(self):
        result = run(self, Package(timeout=60), scenario(drive()))
        positions = result.sets("ProgressBar1", "Position")
        self.assertEqual([48, 60], positions[-2:])
        self.assertEqual("Update Successful", result.sets("StatusBar1", "SimpleText")[-1])
        self.assertIn("ZEB     DVD-RW KX-20    D205", result.sets("cbDrv", "Items")[-1])

    def test_refreshing_the_drive_line(self):
        cases = [
            # (name, INQUIRY failures after the flash, exit code, boxes, INQUIRYs sent after the commit)
            ("fails once: no message, old line kept", 1, EXIT_ALL_DONE, [], 2),
            ("fails four times", 4, EXIT_NOTHING_FITS, [FLASH_MAY_ERROR], 4),
        ]
        for name, failures, code, boxes, inquiries in cases:
            with self.subTest(name):
                commit = {"result": "success", "revision_after": "D205", "inquiry_failures": failures}
                result = run(self, Package(), scenario(drive(commit=commit)), args=["/lfo"])
                self.assertExit(result, code)
                self.assertEqual(boxes, result.box_texts())
                self.assertEqual([], result.sets("cbDrv", "Items"))
                self.assertEqual(exit_line(code), result.exit_file("outfile"))
                cdbs = result.cdbs()
                after_commit = cdbs[next(i for i, c in enumerate(cdbs) if c.startswith(COMMIT)):]
                self.assertEqual(inquiries, sum(1 for c in after_commit if c.startswith(INQUIRY)))

    def test_unsupported_model_ends_before_any_write(self):
        # A drive with a damaged identity would otherwise get its page 7 rewritten in the selection, and the run
        # would patch it, before the model code is found to fit no family.
        for args in (["/s", "/lfo"], ["/lfo"]):
            with self.subTest(args=args):
                result = run(self, Package(model="KVA-101", page_patch7=1, page_patch6=2, page_patch5=3),
                             scenario(drive(identity="12ee34cb56a9")), args=args)
                self.assertExit(result, EXIT_NOTHING_FITS)
                self.assertEqual([NOT_THIS_MODEL], result.box_texts())
                self.assertEqual([], result.execs_of(WRITE_PAGE))
                self.assertEqual([], result.execs_of(CHUNK))
                self.assertEqual([], result.execs_of(COMMIT))
                self.assertEqual(exit_line(259), result.exit_file("outfile"))

    def test_run_start_locks_the_window(self):
        result = run(self, Package(), scenario(drive()), args=["/s"])
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertIn(False, result.sets("Timer3", "Enabled"))
        self.assertIn(False, result.sets("Form1", "Visible"))
        self.assertIn(["biMinimize"], result.sets("Form1", "BorderIcons"))
        self.assertEqual([True, False], result.sets("Timer2", "Enabled"))


if __name__ == "__main__":
    unittest.main()
