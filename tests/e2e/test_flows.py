"""The download flows end to end: what each family sends, where, in which order and from which image.

Each case states the drive commands of the update run from the run's INQUIRY (the one right before the flow)
to the end of the transcript, CDB byte for byte, with the length and SHA-256 of every data block and the thread
each command came from; the flashed image the simulated drive keeps is compared with the same expectation.
"""
import os
import random
import struct
import subprocess
import unittest

from kx import (CHUNK, COMMIT, Command, EMPTY_SHA256, EXIT_ALL_DONE, EXIT_NOTHING_FITS, FLOW_PREFIXES, IMAGE_SIZE,
                INQUIRY_CDB, PACK_TOOL, PREPARE_CDB, PROGRAM, PROGRAM_NAME, Package, ProgramTest, READ_PAGE_CDB, SIGNATURE, TUR_CDB,
                WRITE_PAGE_CDB, Workdir, chunk_cdb, command_label, commit_cdb, drive, exit_line, run, run_many,
                scenario, sha256, stamp_program, test_image, write_buffer_cdb)

# The marker code "MRW-502" drives require on the chunks of their upper range.
MRW502_MARKERS = b"ZK"
NO_MARKERS = b"\0\0"

ERROR_972 = "Error 972!!!\nPlease contact your vendor immediately!"
ERROR_978 = "Error 978!\nPlease contact your vendor!"
ERROR_979 = "Error 979!!!\nPlease contact your vendor immediately!"
ERROR_980 = "Error 980!\nPlease contact your vendor!"
ERROR_981 = "Error 981!!!\nPlease contact your vendor immediately!"
NO_MATCH = "The device does not match with this FW !!! "
CHECKSUM_ERROR = "Checksum error!"

FLASH = "flash.bin"


class Expect:
    """The commands a run should send, built step by step as the flow goes.

    Commands after a commit come from the long-command worker until the reload wait; `writes` remembers what
    each download put where, so that the drive's flash can be predicted.
    """

    def __init__(self, chunk_size=0x8000, target=1):
        self.chunk_size = chunk_size
        self.target = target
        self.worker = False
        self.commands = []
        self.writes = []

    def _add(self, cdb, data_len=0, digest=EMPTY_SHA256):
        self.commands.append(Command(self.target, cdb, data_len, digest, self.worker))
        return self

    # the update run around the flow
    def start(self, target=None, patch=False):
        """A drive's turn in the run: the page patch (read, write) when asked for, then the run's INQUIRY."""
        if target is not None:
            self.target = target
        if patch:
            self._add(READ_PAGE_CDB, 128, None)._add(WRITE_PAGE_CDB, 128, None)
        return self._add(INQUIRY_CDB, 36, None)

    def reload(self, turs=1, refresh=True):
        """The reload wait (TEST UNIT READY until no UNIT ATTENTION), back on the UI thread, then the INQUIRY of
        the refreshed drive line (not inside the boot sequence of family 5)."""
        self.worker = False
        for _ in range(turs):
            self._add(TUR_CDB)
        return self._add(INQUIRY_CDB, 36, None) if refresh else self

    # vendor download and commit
    def page_read(self):
        return self._add(READ_PAGE_CDB, 128, None)

    def chunk(self, source, image_offset, drive_offset, length, markers=NO_MARKERS):
        data = source[image_offset:image_offset + length]
        assert len(data) == length
        self.writes.append((drive_offset, data))
        return self._add(chunk_cdb(drive_offset, length, *markers), length, sha256(data))

    def chunks(self, source, image_start, drive_start, count, markers=NO_MARKERS):
        """`count` whole chunks; whatever follows them in the range is not sent."""
        for i in range(count):
            step = i * self.chunk_size
            self.chunk(source, image_start + step, drive_start + step, self.chunk_size, markers)
        return self

    def pieces(self, source, start, whole, last=0):
        """`whole` pieces of the chunk size, then one shorter piece of `last` bytes (none when 0)."""
        self.chunks(source, start, start, whole)
        if last:
            offset = start + whole * self.chunk_size
            self.chunk(source, offset, offset, last)
        return self

    def commit(self, flags):
        self.worker = True
        return self._add(commit_cdb(flags))

    def verify(self, answered=True):
        """The INQUIRY that asks a drive whose commit failed for its revision."""
        return self._add(INQUIRY_CDB, 36, None) if answered else self._add(INQUIRY_CDB)

    def prepare(self):
        return self._add(PREPARE_CDB)

    # WRITE BUFFER
    def wb_open(self):
        return self._add(write_buffer_cdb(1, 1, 0, 0, 0))

    def wb_chunk(self, source, offset, control):
        data = source[offset:offset + self.chunk_size]
        self.writes.append((offset, data))
        return self._add(write_buffer_cdb(6, 0, offset, self.chunk_size, control), self.chunk_size, sha256(data))

    def wb_chunks(self, source, start, count, control):
        for i in range(count):
            self.wb_chunk(source, start + i * self.chunk_size, control)
        return self

    def wb_save(self, control):
        return self._add(write_buffer_cdb(7, 0, 0, 0, control))

    def flash(self):
        image = bytearray(b"\xff" * IMAGE_SIZE)  # erased flash
        for offset, data in self.writes:
            image[offset:offset + len(data)] = data
        return bytes(image)


def describe(command):
    if command is None:
        return "nothing"
    worker = {True: "worker", False: "UI thread", None: "?"}[command.on_worker]
    return f"target {command.target} {command_label(command.cdb)} ({command.data_len} bytes, {worker})"


class FlowTest(ProgramTest):
    def assertCommands(self, expected, actual):
        """The two lists of commands are equal, fields left None in `expected` aside."""
        normalised = [Command(*(a if e is not None else None for a, e in zip(act, exp)))
                      for act, exp in zip(actual, expected)]
        if normalised == list(expected) and len(actual) == len(expected):
            return
        at = next((i for i, (n, e) in enumerate(zip(normalised, expected)) if n != e),
                  min(len(actual), len(expected)))
        got = actual[at] if at < len(actual) else None
        want = expected[at] if at < len(expected) else None
        detail = ""
        if got and want and got.cdb == want.cdb:
            detail = f"\n  expected {want}\n  got      {got}"
        self.fail(f"command {at} of the run: expected {describe(want)}, got {describe(got)}"
                  f" ({len(expected)} commands expected, {len(actual)} sent){detail}")

    def assertRunTail(self, result, expected):
        """From the run's INQUIRY before the flow to the end, the transcript is exactly `expected`."""
        actual = result.commands()
        first_expected = next(i for i, c in enumerate(expected.commands) if c.cdb.startswith(FLOW_PREFIXES))
        first_actual = next((i for i, c in enumerate(actual) if c.cdb.startswith(FLOW_PREFIXES)), None)
        self.assertIsNotNone(first_actual, "no download command at all")
        start = first_actual - first_expected
        self.assertGreaterEqual(start, 0)
        self.assertCommands(expected.commands, actual[start:])

    def assertFlash(self, result, expected):
        flashed = result.flash(FLASH)
        want = expected.flash()
        if flashed != want:
            at = next(i for i in range(IMAGE_SIZE) if flashed[i] != want[i])
            self.fail(f"flashed image differs first at drive offset {at:#x}: "
                      f"{flashed[at:at + 8].hex()} instead of {want[at:at + 8].hex()}")

    def assertFlowStart(self, result, reset_position):
        """Bar range 0 .. CommandTimeout (and, for family 3, the bar at 0), then "Upload..." in the status line."""
        sets = [(u["control"], u["property"], u["value"]) for u in result.ui if u["event"] == "set"]
        upload = sets.index(("StatusBar1", "SimpleText", "Upload..."))
        start = max(i for i in range(upload) if sets[i][:2] == ("ProgressBar1", "Min"))
        expected = [("ProgressBar1", "Min", 0), ("ProgressBar1", "Max", 60)]
        if reset_position:
            expected.append(("ProgressBar1", "Position", 0))
        self.assertEqual(expected + [("StatusBar1", "SimpleText", "Upload...")], sets[start:upload + 1])

    def assertSucceeded(self, result):
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual([], result.box_texts())
        self.assertEqual("Update Successful", result.sets("StatusBar1", "SimpleText")[-1])

    def assertEndedWith(self, result, message, exit_code, closed=False, menu_restored=True):
        self.assertExit(result, exit_code)
        self.assertEqual(exit_line(exit_code), result.exit_file("outfile"))
        self.assertEqual([message] if message else [], result.box_texts())
        self.assertEqual(closed, result.window_closed())
        self.assertEqual(menu_restored, result.system_menu_restored())
        self.assertNotEqual("Update Successful", result.sets("StatusBar1", "SimpleText")[-1])


def flashing_drive(**extra):
    return drive(flash_file=FLASH, **extra)


class VendorDownloadFlows(FlowTest):
    """Families 1 to 4: ranges, drive offsets, lengths, markers, commit flags, and the checks between them."""

    def test_families_1_to_3(self):
        cases = [
            # (name, package, steps after the run's INQUIRY, given the image `m` and an Expect `e`)
            ("family 1: 52 chunks, commit with the package's flags",
             Package(model="LVA-101", update_flags=0x04),
             lambda e, m: e.chunks(m, 0, 0, 52).commit(0x04)),
            ("family 1: the range starts at DownloadStart, on the drive as in the image",
             Package(model="KVA-108", download_start=0x4000, download_length=0x18000, update_flags=0x31),
             lambda e, m: e.chunks(m, 0x4000, 0x4000, 3).commit(0x31)),
            ("family 1, chunk 0xFFFF, start 0x101, 26 chunks long: chunks at odd offsets",
             Package(model="LVA-101", chunk_size=0xFFFF, download_start=0x101, download_length=26 * 0xFFFF),
             lambda e, m: e.chunks(m, 0x101, 0x101, 26).commit(0x04)),
            ("family 1, chunk 0x7001, 59 chunks long",
             Package(model="LVA-101", chunk_size=0x7001, download_length=59 * 0x7001),
             lambda e, m: e.chunks(m, 0, 0, 59).commit(0x04)),
            ("family 2, length 0x40000 and flags 0: upper range alone at drive offset 0, commit 0x0C",
             Package(model="KVA-109", download_length=0x40000, update_flags=0x00),
             lambda e, m: e.chunks(m, 0x1A0000, 0, 8).commit(0x0C)),
            ("family 2, flags 0x04: upper range, commit 0x0C, main pieces from the worker, commit 0x00",
             Package(model="KVA-109", update_flags=0x04),
             lambda e, m: e.chunks(m, 0x1A0000, 0, 8).commit(0x0C).pieces(m, 0, 52).commit(0x00)),
            ("family 2, flags 0x02: no upper range, main commit 0x02",
             Package(model="KVA-109", update_flags=0x02),
             lambda e, m: e.pieces(m, 0, 52).commit(0x02)),
            # An upper range is sent in whole chunks only, so a chunk size that does not divide it is refused at
            # start (tests/hostile/packages.json); the main range's pieces take any chunk size.
            ("family 2, flags 0x0A, chunk 0x7000, start 0x1000: no upper range, 59 pieces and 0x3000, commit 0x02",
             Package(model="HVA-101", update_flags=0x0A, chunk_size=0x7000, download_start=0x1000),
             lambda e, m: e.pieces(m, 0x1000, 59, 0x3000).commit(0x02)),
            ("family 2, flags 0x0D, chunk 0x4000, start 0x1000: 16 upper chunks, 104 pieces, commit 0x01",
             Package(model="HVA-101", update_flags=0x0D, chunk_size=0x4000, download_start=0x1000),
             lambda e, m: e.chunks(m, 0x1A0000, 0, 16).commit(0x0C).pieces(m, 0x1000, 104).commit(0x01)),
            ("family 2, chunk 0xFFFF, flags 0x02: 26 pieces and one of 26 bytes",
             Package(model="KVA-109", update_flags=0x02, chunk_size=0xFFFF),
             lambda e, m: e.pieces(m, 0, 26, 26).commit(0x02)),
            ("family 2, chunk 0x7001, start 0x3, flags 0x02: 59 pieces and one of 0x2FC5 from 0x3",
             Package(model="KVA-109", update_flags=0x02, chunk_size=0x7001, download_start=0x3),
             lambda e, m: e.pieces(m, 0x3, 59, 0x2FC5).commit(0x02)),
            ("family 3, MRW-502, chunk 0x4000: 32 marked upper chunks, 92 pieces unmarked",
             Package(model="MRW-502", update_flags=0x04, chunk_size=0x4000),
             lambda e, m: e.chunks(m, 0x170000, 0, 32, MRW502_MARKERS).commit(0x0C)
             .pieces(m, 0, 92).commit(0x00)),
            ("family 3, MRW-501, chunk 0x4000: the same without markers",
             Package(model="MRW-501", update_flags=0x04, chunk_size=0x4000),
             lambda e, m: e.chunks(m, 0x170000, 0, 32).commit(0x0C).pieces(m, 0, 92).commit(0x00)),
            ("family 3, MRW-502, chunk 0x7000, flags 0x02: no upper range, 52 pieces and 0x4000 unmarked",
             Package(model="MRW-502", update_flags=0x02, chunk_size=0x7000),
             lambda e, m: e.pieces(m, 0, 52, 0x4000).commit(0x02)),
            ("family 3, MRW-502, chunk 0xFFFF, start 0xFFF, flags 0x02: 23 pieces and 23 bytes from 0xFFF",
             Package(model="MRW-502", update_flags=0x02, chunk_size=0xFFFF, download_start=0xFFF),
             lambda e, m: e.pieces(m, 0xFFF, 23, 23).commit(0x02)),
            ("family 3, MRW-501, chunk 0x7001, start 0x1001, flags 0x0A: 52 pieces and 0x3FCC, commit 0x02",
             Package(model="MRW-501", update_flags=0x0A, chunk_size=0x7001, download_start=0x1001),
             lambda e, m: e.pieces(m, 0x1001, 52, 0x3FCC).commit(0x02)),
            ("family 3, length 0x80000: upper range alone, marked, commit 0x0C",
             Package(model="MRW-502", download_length=0x80000, update_flags=0x00),
             lambda e, m: e.chunks(m, 0x170000, 0, 16, MRW502_MARKERS).commit(0x0C)),
            ("family 3, flags 0x0B: upper commit 0x0C, main commit 0x03",
             Package(model="MRW-501", update_flags=0x0B),
             lambda e, m: e.chunks(m, 0x170000, 0, 16).commit(0x0C).pieces(m, 0, 46).commit(0x03)),
        ]
        results = run_many(self, [(package, scenario(flashing_drive()), ()) for _, package, _ in cases])
        for (name, package, steps), result in zip(cases, results):
            with self.subTest(name):
                self.assertSucceeded(result)
                expected = Expect(package.chunk_size).start()
                steps(expected, package.image)
                expected.reload()
                self.assertRunTail(result, expected)
                self.assertFlash(result, expected)
                self.assertFlowStart(result, reset_position=package.model.startswith("MRW"))

    def test_upper_range_alone_stays_so_for_later_drives(self):
        # The first drive's flow finds a package of the upper range alone; the next drive of the run gets that
        # range alone too, although the working length no longer says so.
        cases = [
            ("family 2", Package(model="KVA-109", download_length=0x40000, update_flags=0x00),
             lambda e, m: e.chunks(m, 0x1A0000, 0, 8).commit(0x0C)),
            ("family 3", Package(model="MRW-501", download_length=0x80000, update_flags=0x00),
             lambda e, m: e.chunks(m, 0x170000, 0, 16).commit(0x0C)),
        ]
        sim = scenario(drive(target=0), drive(target=1))
        results = run_many(self, [(package, sim, ()) for _, package, _ in cases])
        for (name, package, steps), result in zip(cases, results):
            with self.subTest(name):
                self.assertSucceeded(result)
                expected = Expect(target=1).start()
                steps(expected, package.image)
                expected.reload().start(target=0, patch=True)
                steps(expected, package.image)
                expected.reload()
                self.assertRunTail(result, expected)

    def test_family_4(self):
        cases = [
            # (name, flags, more package values, drive variant, image upper/main variant bytes, steps,
            #  message or None for success)
            ("flags 0x25: pre-range, prepare, upper range at its own offsets, main range", 0x25, {}, "1", (1, 1),
             lambda e, m: e.pieces(m, 0, 48, 0x7000).commit(0x0A).prepare()
             .chunks(m, 0x1A0000, 0x1A0000, 12).commit(0x05).pieces(m, 0, 50, 0x7000).commit(0x01), None),
            ("flags 0x25, chunk 0xC000, start 0xFFF: 32 pre-range pieces and 0x7000, 8 upper chunks, 33 main "
             "pieces and 0xB000, both ranges from 0xFFF", 0x25,
             {"chunk_size": 0xC000, "download_start": 0xFFF}, "1", (1, 1),
             lambda e, m: e.pieces(m, 0xFFF, 32, 0x7000).commit(0x0A).prepare()
             .chunks(m, 0x1A0000, 0x1A0000, 8).commit(0x05).pieces(m, 0xFFF, 33, 0xB000).commit(0x01), None),
            ("flags 0x05, chunk 0x6000, start 0x2000: 16 upper chunks, 67 main pieces and 0x5000 from 0x2000", 0x05,
             {"chunk_size": 0x6000, "download_start": 0x2000}, "1", (1, 1),
             lambda e, m: e.prepare().chunks(m, 0x1A0000, 0x1A0000, 16).commit(0x05)
             .pieces(m, 0x2000, 67, 0x5000).commit(0x01), None),
            ("flags 0, chunk 0x7001, start 0x2000: no upper range, 58 main pieces and 0xFC6 from 0x2000", 0x00,
             {"chunk_size": 0x7001, "download_start": 0x2000}, "1", (1, 1),
             lambda e, m: e.prepare().pieces(m, 0x2000, 58, 0xFC6).commit(0x00), None),
            ("length 0x50000 and flags 0: upper range alone, flags become 0x04", 0x00,
             {"download_length": 0x50000}, "1", (1, 1),
             lambda e, m: e.prepare().chunks(m, 0x1A0000, 0x1A0000, 12).commit(0x04), None),
            ("length 0x50000 after a pre-range is no longer 0x50000: main range, no upper range", 0x20,
             {"download_length": 0x50000}, "1", (1, 1),
             lambda e, m: e.pieces(m, 0, 48, 0x7000).commit(0x0A).prepare().pieces(m, 0, 50, 0x7000).commit(0x00),
             None),
            ("upper range of another variant: 978 before any chunk", 0x05, {}, "2", (1, 2),
             lambda e, m: e.prepare(), ERROR_978),
            ("main range of another variant: upper range sent and committed, then 980", 0x05, {}, "3", (3, 2),
             lambda e, m: e.prepare().chunks(m, 0x1A0000, 0x1A0000, 12).commit(0x05), ERROR_980),
        ]
        jobs = []
        for name, flags, values, variant, (upper, main), _, _ in cases:
            package = Package(model="KXA-201", update_flags=flags,
                              image=test_image(variant_upper=upper, variant_main=main), **values)
            jobs.append((package, scenario(flashing_drive(variant=variant)), ["/lfo"]))
        results = run_many(self, jobs)
        for (name, _, _, _, _, steps, message), (package, _, _), result in zip(cases, jobs, results):
            with self.subTest(name):
                expected = Expect(package.chunk_size).start()
                steps(expected, package.image)
                if message is None:
                    self.assertSucceeded(result)
                    expected.reload()
                    self.assertFlash(result, expected)
                else:
                    # The variant errors neither close the window nor give the system menu back.
                    self.assertEndedWith(result, message, EXIT_NOTHING_FITS, closed=False, menu_restored=False)
                self.assertRunTail(result, expected)

    def test_family_4_later_drives_of_a_run(self):
        # Queue 0, 1, 2 is taken from its end. Drive 2 gets the pre-range, which clears bit 0x20 for the others.
        # Drive 1 shows its boot code: no page patch and no variant test, although neither variant fits.
        # Drive 0 is judged by its own variant digit, not by drive 2's (examined last by discovery).
        package = Package(model="KXA-201", update_flags=0x25)
        sim = scenario(drive(target=0, variant="2"),
                       drive(target=1, revision="BOOT", family="X", variant="7", identity="000000000000"),
                       drive(target=2, variant="1"))
        result = run(self, package, sim, args=["/lfo"])
        self.assertEndedWith(result, ERROR_978, EXIT_NOTHING_FITS, closed=False, menu_restored=False)
        m = package.image
        expected = (Expect(target=2).start()
                    .pieces(m, 0, 48, 0x7000).commit(0x0A).prepare()
                    .chunks(m, 0x1A0000, 0x1A0000, 12).commit(0x05).pieces(m, 0, 50, 0x7000).commit(0x01)
                    .reload()
                    .start(target=1)
                    .prepare().chunks(m, 0x1A0000, 0x1A0000, 12).commit(0x05).pieces(m, 0, 50, 0x7000)
                    .commit(0x01)
                    .reload()
                    .start(target=0, patch=True)
                    .prepare())
        self.assertRunTail(result, expected)


class CommitChecks(FlowTest):
    """A commit that reports failure: the drive's revision decides."""

    def test_failed_commit_with_the_target_version_afterwards_is_a_success(self):
        taken = {"result": "failure", "revision_after": "D205"}
        cases = [
            ("family 1 (waits processing messages)", Package(model="LVA-101"),
             lambda e, m: e.chunks(m, 0, 0, 52).commit(0x04).verify()),
            ("family 3 (plain sleep)", Package(model="MRW-501", update_flags=0x02),
             lambda e, m: e.pieces(m, 0, 46).commit(0x02).verify()),
        ]
        results = run_many(self, [(p, scenario(drive(commit=taken)), ["/lfo"]) for _, p, _ in cases])
        for (name, package, steps), result in zip(cases, results):
            with self.subTest(name):
                self.assertSucceeded(result)
                self.assertEqual(exit_line(0), result.exit_file("outfile"))
                self.assertFalse(result.window_closed())
                expected = Expect().start()
                steps(expected, package.image)
                expected.reload()
                self.assertRunTail(result, expected)

    def test_failed_commit_without_the_target_version_ends_the_run(self):
        other_version = {"result": "failure", "revision_after": "D204"}
        cases = [
            # (name, package, drive, steps, message)
            ("family 1", Package(model="LVA-101"), drive(commit=other_version),
             lambda e, m: e.chunks(m, 0, 0, 52).commit(0x04).verify(), ERROR_979),
            ("family 1, the INQUIRY after the commit fails", Package(model="LVA-101"),
             drive(commit={"result": "failure", "revision_after": "D205", "inquiry_failures": 1}),
             lambda e, m: e.chunks(m, 0, 0, 52).commit(0x04).verify(answered=False), ERROR_979),
            ("family 2 ends without a message", Package(model="KVA-109", update_flags=0x02),
             drive(commit=other_version), lambda e, m: e.pieces(m, 0, 52).commit(0x02).verify(), None),
            ("family 3", Package(model="MRW-502", update_flags=0x02), drive(commit=other_version),
             lambda e, m: e.pieces(m, 0, 46).commit(0x02).verify(), ERROR_981),
            ("family 4, the old revision stays", Package(model="KXA-201", update_flags=0x00),
             drive(commit={"result": "failure", "sense": False}),
             lambda e, m: e.prepare().pieces(m, 0, 50, 0x7000).commit(0x00).verify(), ERROR_981),
        ]
        results = run_many(self, [(p, scenario(d), ["/lfo"]) for _, p, d, _, _ in cases])
        for (name, package, _, steps, message), result in zip(cases, results):
            with self.subTest(name):
                self.assertEndedWith(result, message, EXIT_NOTHING_FITS, closed=True)
                self.assertIn(False, result.sets("Form1", "Visible"))
                expected = Expect().start()
                steps(expected, package.image)
                self.assertRunTail(result, expected)

    def test_a_short_inquiry_answer_never_takes_bytes_of_the_last_chunk(self):
        # The drive answers INQUIRY with 32 bytes, so its revision never arrives; the last chunk sent holds the
        # target version just where the revision would stand (bytes 32 to 35 of the transfer). Neither the
        # version check after a failed commit nor the refreshed drive line may read it.
        image = bytearray(test_image())
        image[0x198000 + 32:0x198000 + 36] = b"D205"
        package = Package(model="LVA-101", image=bytes(image))
        short = {"vendor": "ZEB", "product": "DVD-RW KX-20", "revision": "D104", "length": 32}
        cases = [
            ("failed commit, old firmware", drive(inquiry=short, commit={"result": "failure"})),
            ("commit taken", drive(inquiry=short, commit={"result": "success", "revision_after": "D205"})),
        ]
        results = run_many(self, [(package, scenario(d), ["/lfo"]) for _, d in cases])
        failed, taken = results
        with self.subTest(cases[0][0]):
            self.assertEndedWith(failed, ERROR_979, EXIT_NOTHING_FITS, closed=True)
            expected = Expect().start().chunks(package.image, 0, 0, 52).commit(0x04).verify()
            expected.commands = [c._replace(data_len=32) if c.cdb == INQUIRY_CDB else c for c in expected.commands]
            self.assertRunTail(failed, expected)
        with self.subTest(cases[1][0]):
            self.assertSucceeded(taken)
            self.assertEqual(["ZEB     DVD-RW KX-20    "], taken.sets("cbDrv", "Items")[-1])

    def test_a_commit_that_outlasts_the_command_time_out_fails(self):
        # The layer gives up on the command after CommandTimeout; whether the program's own count of seconds
        # also shows "Time Out" first depends on which of the two notices it first.
        package = Package(model="KVA-109", update_flags=0x04, timeout=1)
        slow = drive(commit={"result": "success", "delay_s": 3, "revision_after": "D205"})
        result = run(self, package, scenario(slow), args=["/lfo"])
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual(exit_line(259), result.exit_file("outfile"))
        self.assertEqual(ERROR_972, result.box_texts()[-1])
        self.assertLessEqual(set(result.box_texts()), {"Time Out", ERROR_972})
        self.assertEqual([commit_cdb(0x0C)], [t["cdb"] for t in result.failed_execs()])
        expected = Expect().start().chunks(package.image, 0x1A0000, 0, 8).commit(0x0C)
        self.assertRunTail(result, expected)


class WriteBufferFlow(FlowTest):
    """Family 5: WRITE BUFFER open (mode 1), chunks (mode 6), save (mode 7); the boot sequence for MRT-301."""

    def test_write_buffer_sequences(self):
        reloading = {"result": "success", "revision_after": "D205", "unit_attentions": 2}
        cases = [
            # (name, package, steps)
            ("MRT-301, flags 0x03: boot sequence, reload wait, then the main sequence with control 0x80",
             Package(model="MRT-301", update_flags=0x03),
             lambda e, m: e.wb_open().wb_chunk(m, 0, 0x40).wb_save(0x40).reload(3, refresh=False)
             .wb_open().wb_chunks(m, 0, 52, 0x80).wb_save(0x80)),
            ("MRT-302, flags 0x02: no boot sequence, control 0",
             Package(model="MRT-302", update_flags=0x02),
             lambda e, m: e.wb_open().wb_chunks(m, 0, 52, 0x00).wb_save(0x00)),
            ("PRT-301, flags 0x02: no boot sequence, control 0",
             Package(model="PRT-301", update_flags=0x02),
             lambda e, m: e.wb_open().wb_chunks(m, 0, 52, 0x00).wb_save(0x00)),
            ("MRT-301, flags 0x01: no boot sequence, control 0x80",
             Package(model="MRT-301", update_flags=0x01),
             lambda e, m: e.wb_open().wb_chunks(m, 0, 52, 0x80).wb_save(0x80)),
            ("MRT-302, start 0x100, length 0x18000: three chunks",
             Package(model="MRT-302", update_flags=0x01, download_start=0x100, download_length=0x18000),
             lambda e, m: e.wb_open().wb_chunks(m, 0x100, 3, 0x80).wb_save(0x80)),
            ("MRT-302, chunk 0xFFFF, start 0x101, 26 chunks long: chunks at odd offsets",
             Package(model="MRT-302", update_flags=0x01, chunk_size=0xFFFF, download_start=0x101,
                     download_length=26 * 0xFFFF),
             lambda e, m: e.wb_open().wb_chunks(m, 0x101, 26, 0x80).wb_save(0x80)),
        ]
        sim = scenario(flashing_drive(commit=reloading))
        results = run_many(self, [(package, sim, ()) for _, package, _ in cases])
        for (name, package, steps), result in zip(cases, results):
            with self.subTest(name):
                self.assertSucceeded(result)
                expected = Expect(package.chunk_size).start()
                steps(expected, package.image)
                expected.reload(turs=3)
                self.assertRunTail(result, expected)
                self.assertFlash(result, expected)
                # No command of this family runs as a long command.
                self.assertEqual([], [c for c in result.commands() if c.on_worker])
                if package.model == "MRT-301" and package.options[1] & 0x02:
                    # The boot chunk, written out by hand: mode 6, offset 0, 0x8000 bytes, control 0x40.
                    self.assertEqual("3b0600000000008000400000", result.execs_of("3b06")[0]["cdb"])


# ---- container packages ----

SEGMENT_1_TRIPLET = "12ed34cb56a9"
SEGMENT_2_TRIPLET = "21de43bc659a"


def segment_image(seed, good_checksum=True):
    """A 2 MB decoded segment: 4 KB pages of one random block, each page marked with its number and the seed,
    so that it compresses well yet every chunk differs. The check word at 0x19FFFA makes the words of
    0 .. 0x19FFFB sum to 0 modulo 65536, or miss by one."""
    rng = random.Random(seed)
    block = rng.getrandbits(8 * 4096).to_bytes(4096, "little")
    image = bytearray()
    for page in range(IMAGE_SIZE // 4096):
        image += struct.pack(">IB", page, seed) + block[5:]
    image[0x19FFFA:0x19FFFC] = b"\0\0"
    total = sum(struct.unpack(">%dH" % (0x19FFFC // 2), bytes(image[:0x19FFFC])))
    check = (-total + (0 if good_checksum else 1)) % 65536
    image[0x19FFFA:0x19FFFC] = check.to_bytes(2, "big")
    return bytes(image)


def pack_container(testcase, workdir, segment1, segment2, model="LVA-101", update_flags=0x04,
                   download_length=0x1A0000):
    """Stamps a container of the two segments into a copy of the program, with the packaging tool."""
    paths = []
    for n, data in ((1, segment1), (2, segment2)):
        path = workdir.file(f"segment{n}.bin")
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    out = workdir.file(PROGRAM_NAME)
    command = [PACK_TOOL, "build", "--program", PROGRAM, "--out", out,
               "--segment1", paths[0], "--triplet1", SEGMENT_1_TRIPLET,
               "--segment2", paths[1], "--triplet2", SEGMENT_2_TRIPLET,
               "--model", model, "--version", "D205", "--download-start", "0",
               "--download-length", hex(download_length), "--chunk-size", "0x8000", "--timeout", "60",
               "--silent", "--update-flags", hex(update_flags)]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    testcase.assertEqual(0, done.returncode, done.stdout.decode(errors="replace"))
    return out


def assemble_container(testcase, workdir, segment1, segment2, model="LVA-101", update_flags=0x04,
                       download_length=0x1A0000):
    """A container stamped without the packaging tool's checks, which refuse a segment that fails its checksum:
    the tool compresses each segment, the heads are written here."""
    image = bytearray()
    for n, (data, triplet) in enumerate(((segment1, SEGMENT_1_TRIPLET), (segment2, SEGMENT_2_TRIPLET)), start=1):
        raw, stream = workdir.file(f"segment{n}.bin"), workdir.file(f"segment{n}.lh4")
        with open(raw, "wb") as f:
            f.write(data)
        subprocess.run([PACK_TOOL, "compress", raw, "--out", stream], check=True, stdout=subprocess.DEVNULL)
        with open(stream, "rb") as f:
            compressed = f.read()
        lead = SIGNATURE if n == 1 else bytes(14)
        image += (lead + bytes.fromhex(triplet) + struct.pack(">I", len(data)) + bytes(2)
                  + struct.pack(">I", len(compressed)) + bytes(18) + compressed)
    testcase.assertLessEqual(len(image), IMAGE_SIZE)
    package = Package(image=bytes(image) + bytes(IMAGE_SIZE - len(image)), model=model, update_flags=update_flags,
                      download_length=download_length)
    return stamp_program(package, workdir.file(PROGRAM_NAME))


class ContainerPackages(FlowTest):
    """Families 1 and 2 send the decoded segment whose identity matches the drive."""

    @classmethod
    def setUpClass(cls):
        cls.segment1 = segment_image(1)
        cls.segment2 = segment_image(2)

    def run_container(self, segment1, segment2, the_drive, assemble=False, **package):
        wd = Workdir(self)
        program = (assemble_container if assemble else pack_container)(self, wd, segment1, segment2, **package)
        return run(self, program, scenario(the_drive), args=["/lfo"], workdir=wd)

    def test_the_segment_of_the_drive_is_decoded_and_sent(self):
        cases = [
            # (name, drive identity, package values, steps given the decoded segment `d`)
            ("family 1, segment 1", SEGMENT_1_TRIPLET, {},
             lambda e, d: e.chunks(d, 0, 0, 52).commit(0x04), 1),
            ("family 1, segment 2", SEGMENT_2_TRIPLET, {},
             lambda e, d: e.chunks(d, 0, 0, 52).commit(0x04), 2),
            ("family 2, segment 2: upper and main range from the decoded image", SEGMENT_2_TRIPLET,
             {"model": "KVA-109"},
             lambda e, d: e.chunks(d, 0x1A0000, 0, 8).commit(0x0C).pieces(d, 0, 52).commit(0x00), 2),
        ]
        for name, identity, package, steps, segment in cases:
            with self.subTest(name):
                result = self.run_container(self.segment1, self.segment2,
                                            flashing_drive(identity=identity), **package)
                self.assertSucceeded(result)
                decoded = self.segment1 if segment == 1 else self.segment2
                # The flow reads the drive's page 7 before anything is decoded or sent.
                expected = Expect().start().page_read()
                steps(expected, decoded)
                expected.reload()
                self.assertRunTail(result, expected)
                self.assertFlash(result, expected)

    def test_a_damaged_identity_is_repaired_from_the_segment_that_matched(self):
        # The drive's values match segment 2, one complement is damaged: the selection writes segment 2's
        # identity into page 7 and the run flashes segment 2.
        result = self.run_container(self.segment1, self.segment2, flashing_drive(identity="21de43bc6599"))
        self.assertSucceeded(result)
        page = bytearray(128)
        page[122:128] = bytes.fromhex(SEGMENT_2_TRIPLET)
        writes = result.execs_of(WRITE_PAGE_CDB)
        self.assertEqual(sha256(bytes(page)), writes[0]["data_sha256"])
        expected = Expect().start().page_read().chunks(self.segment2, 0, 0, 52).commit(0x04).reload()
        self.assertRunTail(result, expected)
        self.assertFlash(result, expected)

    def test_each_drive_of_a_run_gets_its_own_segment(self):
        wd = Workdir(self)
        program = pack_container(self, wd, self.segment1, self.segment2)
        sim = scenario(drive(target=0, identity=SEGMENT_1_TRIPLET), drive(target=1, identity=SEGMENT_2_TRIPLET))
        result = run(self, program, sim, workdir=wd)
        self.assertSucceeded(result)
        expected = (Expect(target=1).start().page_read().chunks(self.segment2, 0, 0, 52).commit(0x04).reload()
                    .start(target=0, patch=True).page_read().chunks(self.segment1, 0, 0, 52).commit(0x04).reload())
        self.assertRunTail(result, expected)

    def test_nothing_is_sent_without_a_fitting_good_segment(self):
        bad = segment_image(1, good_checksum=False)
        unreadable_in_flow = drive(identity=SEGMENT_1_TRIPLET, faults=[{"kind": "read_page", "nth": 3}])
        cases = [
            # (name, segment 1, drive, message, the run starts)
            ("the decoded segment fails its checksum", bad, drive(identity=SEGMENT_1_TRIPLET),
             CHECKSUM_ERROR, True, True),
            ("the flow cannot read the drive's page", self.segment1, unreadable_in_flow, NO_MATCH, True, False),
            ("neither segment fits: discovery ends", self.segment1, drive(identity="0af50bf40cf3"), None, False,
             False),
        ]
        for name, segment1, the_drive, message, run_started, assemble in cases:
            with self.subTest(name):
                result = self.run_container(segment1, self.segment2, the_drive, assemble=assemble)
                self.assertExit(result, EXIT_NOTHING_FITS)
                self.assertEqual(exit_line(259), result.exit_file("outfile"))
                self.assertEqual([message] if message else [], result.box_texts())
                cdbs = result.cdbs()
                self.assertEqual([], [c for c in cdbs if c.startswith((CHUNK, COMMIT))])
                if run_started:
                    # The run's patch and INQUIRY, then the flow's page read; nothing after it.
                    self.assertEqual([WRITE_PAGE_CDB, INQUIRY_CDB, READ_PAGE_CDB], cdbs[-3:])
                else:
                    self.assertEqual(READ_PAGE_CDB, cdbs[-1])
                    self.assertEqual([], result.execs_of(WRITE_PAGE_CDB))
                    self.assertEqual(1, cdbs.count(READ_PAGE_CDB))

    def test_a_segment_that_cannot_be_decoded_is_never_sent(self):
        # The first block names a single code-length symbol past the code's end: the decode stops at once and
        # leaves DecodedImage all zero, which on its own would pass the checksum.
        stream = bytes.fromhex("000107c0")
        image = bytearray(IMAGE_SIZE)
        image[0:14] = SIGNATURE
        image[14:20] = bytes.fromhex(SEGMENT_1_TRIPLET)
        image[20:24] = (0x1A0000).to_bytes(4, "big")
        image[26:30] = len(stream).to_bytes(4, "big")
        image[48:48 + len(stream)] = stream
        # Segment 2 (no compressed bytes) claims a full image too: a segment that decodes to nothing is refused
        # at start.
        second = 48 + len(stream)
        image[second + 20:second + 24] = (0x1A0000).to_bytes(4, "big")
        result = run(self, Package(image=bytes(image)), scenario(drive(identity=SEGMENT_1_TRIPLET)), args=["/lfo"])
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual([CHECKSUM_ERROR], result.box_texts())
        self.assertEqual([], [c for c in result.cdbs() if c.startswith((CHUNK, COMMIT))])


if __name__ == "__main__":
    unittest.main()
