"""Every command of every family's flow fails in turn, with and without sense data.

For each failure the run must end at once with the family's message and exit code (the process status holds the
low 8 bits, the exit-code file the whole value), send nothing more than the flow says (a failed final commit is
followed by the INQUIRY of the version check, nothing else), and never commit what a failed download left
behind. The matrix is printed to stderr as a table.
"""
import sys
import unittest

from kx import (CHUNK, COMMIT, EXIT_DOWNLOAD_FAILED, EXIT_NOTHING_FITS, EXIT_SAVE_FAILED, INQUIRY_CDB, PREPARE_CDB,
                Package, ProgramTest, chunk_cdb, command_label, commit_cdb, drive, exit_line, low8, run_many, scenario,
                test_image, write_buffer_cdb)

ERROR_911 = "Error 911!\nPlease contact your vendor!"
ERROR_972 = "Error 972!!!\nPlease contact your vendor immediately!"
ERROR_979 = "Error 979!!!\nPlease contact your vendor immediately!"
ERROR_981 = "Error 981!!!\nPlease contact your vendor immediately!"
WB_911 = "Write buffer command error Error 911!\nPlease contact your vendor!"
WB_912 = "Write buffer command error Error 912!\nPlease contact your vendor!"
WB_913 = "Write buffer command error Error 913!\nPlease contact your vendor!"

SENSE_KEY = 3  # MEDIUM ERROR: what the failing command reports when it has sense data
ZK = (ord("Z"), ord("K"))  # the marker code of MRW-502's upper range

# How a failure ends: (message or None, exit code, commands sent after the failed one, window closed)
DOWNLOAD = (ERROR_911, EXIT_DOWNLOAD_FAILED, [], False)
UPPER_COMMIT = (ERROR_972, EXIT_NOTHING_FITS, [], False)
VERIFIED_COMMIT = {1: (ERROR_979, EXIT_NOTHING_FITS, [INQUIRY_CDB], True),
                   2: (None, EXIT_NOTHING_FITS, [INQUIRY_CDB], True),
                   3: (ERROR_981, EXIT_NOTHING_FITS, [INQUIRY_CDB], True),
                   4: (ERROR_981, EXIT_NOTHING_FITS, [INQUIRY_CDB], True)}
FAMILY4_PREPARATION = (ERROR_979, EXIT_NOTHING_FITS, [], False)
WB_OPEN = (WB_911, EXIT_DOWNLOAD_FAILED, [], False)
WB_CHUNK = (WB_912, EXIT_DOWNLOAD_FAILED, [], False)
WB_SAVE = (WB_913, EXIT_SAVE_FAILED, [], False)

# One representative package per family.
PACKAGES = {
    1: dict(model="LVA-101", update_flags=0x04),                      # 52 chunks, commit 0x04
    2: dict(model="KVA-109", update_flags=0x04),                      # 8 upper, commit 0x0C, 52 pieces, commit 0x00
    3: dict(model="MRW-502", update_flags=0x04),                      # 16 upper, 0x0C, 46 pieces, 0x00
    4: dict(model="KXA-201", update_flags=0x25),                      # 49 pre, 0x0A, prepare, 12 upper, 0x05, 51, 0x01
    5: dict(model="MRT-301", update_flags=0x03),                      # boot open/chunk/save, open, 52 chunks, save
}


def chunk(n):
    return {"kind": "download_chunk", "nth": n}


def commit(n):
    return {"kind": "commit", "nth": n}


def wb(mode, n):
    return {"kind": "write_buffer", "mode": mode, "nth": n}


# (family, failing command, fault, its CDB, ending). `nth` counts the commands of that kind the drive received.
MATRIX = [
    (1, "first chunk", chunk(1), chunk_cdb(0, 0x8000), DOWNLOAD),
    (1, "middle chunk", chunk(26), chunk_cdb(0xC8000, 0x8000), DOWNLOAD),
    (1, "last chunk", chunk(52), chunk_cdb(0x198000, 0x8000), DOWNLOAD),
    (1, "commit", commit(1), commit_cdb(0x04), VERIFIED_COMMIT[1]),

    (2, "first upper chunk", chunk(1), chunk_cdb(0, 0x8000), DOWNLOAD),
    (2, "middle upper chunk", chunk(4), chunk_cdb(0x18000, 0x8000), DOWNLOAD),
    (2, "last upper chunk", chunk(8), chunk_cdb(0x38000, 0x8000), DOWNLOAD),
    (2, "upper commit", commit(1), commit_cdb(0x0C), UPPER_COMMIT),
    (2, "first main piece", chunk(9), chunk_cdb(0, 0x8000), DOWNLOAD),
    (2, "middle main piece", chunk(35), chunk_cdb(0xD0000, 0x8000), DOWNLOAD),
    (2, "last main piece", chunk(60), chunk_cdb(0x198000, 0x8000), DOWNLOAD),
    (2, "main commit", commit(2), commit_cdb(0x00), VERIFIED_COMMIT[2]),

    (3, "first upper chunk", chunk(1), chunk_cdb(0, 0x8000, *ZK), DOWNLOAD),
    (3, "middle upper chunk", chunk(9), chunk_cdb(0x40000, 0x8000, *ZK), DOWNLOAD),
    (3, "last upper chunk", chunk(16), chunk_cdb(0x78000, 0x8000, *ZK), DOWNLOAD),
    (3, "upper commit", commit(1), commit_cdb(0x0C), UPPER_COMMIT),
    (3, "first main piece", chunk(17), chunk_cdb(0, 0x8000), DOWNLOAD),
    (3, "middle main piece", chunk(40), chunk_cdb(0xB8000, 0x8000), DOWNLOAD),
    (3, "last main piece", chunk(62), chunk_cdb(0x168000, 0x8000), DOWNLOAD),
    (3, "main commit", commit(2), commit_cdb(0x00), VERIFIED_COMMIT[3]),

    (4, "first pre-range piece", chunk(1), chunk_cdb(0, 0x8000), DOWNLOAD),
    (4, "middle pre-range piece", chunk(25), chunk_cdb(0xC0000, 0x8000), DOWNLOAD),
    (4, "last (short) pre-range piece", chunk(49), chunk_cdb(0x180000, 0x7000), DOWNLOAD),
    (4, "pre-range commit", commit(1), commit_cdb(0x0A), FAMILY4_PREPARATION),
    (4, "PrepareDownload", {"kind": "prepare_download", "nth": 1}, PREPARE_CDB, FAMILY4_PREPARATION),
    (4, "first upper chunk", chunk(50), chunk_cdb(0x1A0000, 0x8000), DOWNLOAD),
    (4, "middle upper chunk", chunk(55), chunk_cdb(0x1C8000, 0x8000), DOWNLOAD),
    (4, "last upper chunk", chunk(61), chunk_cdb(0x1F8000, 0x8000), DOWNLOAD),
    (4, "upper commit", commit(2), commit_cdb(0x05), UPPER_COMMIT),
    (4, "first main piece", chunk(62), chunk_cdb(0, 0x8000), DOWNLOAD),
    (4, "middle main piece", chunk(87), chunk_cdb(0xC8000, 0x8000), DOWNLOAD),
    (4, "last (short) main piece", chunk(112), chunk_cdb(0x190000, 0x7000), DOWNLOAD),
    (4, "main commit", commit(3), commit_cdb(0x01), VERIFIED_COMMIT[4]),

    (5, "boot open", wb(1, 1), write_buffer_cdb(1, 1, 0, 0, 0), WB_OPEN),
    (5, "boot chunk", wb(6, 1), write_buffer_cdb(6, 0, 0, 0x8000, 0x40), WB_CHUNK),
    (5, "boot save", wb(7, 1), write_buffer_cdb(7, 0, 0, 0, 0x40), WB_SAVE),
    (5, "main open", wb(1, 2), write_buffer_cdb(1, 1, 0, 0, 0), WB_OPEN),
    (5, "first main chunk", wb(6, 2), write_buffer_cdb(6, 0, 0, 0x8000, 0x80), WB_CHUNK),
    (5, "middle main chunk", wb(6, 27), write_buffer_cdb(6, 0, 0xC8000, 0x8000, 0x80), WB_CHUNK),
    (5, "last main chunk", wb(6, 53), write_buffer_cdb(6, 0, 0x198000, 0x8000, 0x80), WB_CHUNK),
    (5, "main save", wb(7, 2), write_buffer_cdb(7, 0, 0, 0, 0x80), WB_SAVE),
]

SENSE_VARIANTS = [("sense", {"sense_key": SENSE_KEY}), ("no sense", {"sense": False})]


def is_download(cdb):
    return cdb.startswith(CHUNK) or cdb.startswith("3b06")


def is_commit(cdb):
    return cdb.startswith(COMMIT) or cdb.startswith("3b07")


def commands_after_failure(result):
    """The CDBs sent after the first failed command."""
    execs = result.execs()
    failed = next((i for i, t in enumerate(execs) if t["status"] != 1), len(execs))
    return [t["cdb"] for t in execs[failed + 1:]]


def one_line(text):
    return "(none)" if text is None else text.replace("\n", " / ")


def print_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = lambda r: " | ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip()
    out = ["", "Fault matrix", line(header), "-+-".join("-" * w for w in widths)] + [line(r) for r in rows]
    sys.stderr.write("\n".join(out) + "\n")
    sys.stderr.flush()


class FaultMatrix(ProgramTest):
    def test_every_command_of_every_flow_fails_in_turn(self):
        images = {family: test_image(seed=family) for family in PACKAGES}
        cases = [(row, sense_name, sense) for row in MATRIX for sense_name, sense in SENSE_VARIANTS]
        jobs = []
        for (family, _, fault, _, _), _, sense in cases:
            package = Package(image=images[family], **PACKAGES[family])
            # The drive keeps its old revision whatever is committed, so that a failed final commit is not
            # taken for a successful one by the version check.
            the_drive = drive(commit={"result": "success"}, faults=[{**fault, **sense}])
            jobs.append((package, scenario(the_drive), ["/lfo"]))
        results = run_many(self, jobs)

        table = []
        for ((family, position, _, cdb, _), sense_name, _), result in zip(cases, results):
            after = commands_after_failure(result)
            table.append((family, f"{position}: {command_label(cdb)}", sense_name,
                          one_line(result.box_texts()[0] if result.box_texts() else None),
                          f"{result.returncode} / {(result.exit_file('outfile') or b'?').decode().strip()}",
                          ", ".join(command_label(c) for c in after) or "-"))
        print_table(("family", "failing command", "sense", "message", "exit (status / file)", "commands after"),
                    table)

        for ((family, position, _, cdb, ending), sense_name, _), result in zip(cases, results):
            message, exit_code, expected_after, closed = ending
            with self.subTest(family=family, failing=position, sense=sense_name):
                failed = result.failed_execs()
                self.assertEqual([cdb], [t["cdb"] for t in failed], "exactly the chosen command fails")
                self.assertEqual(SENSE_KEY if sense_name == "sense" else 0, failed[0]["sense_key"])
                after = commands_after_failure(result)
                self.assertEqual(expected_after, after, "commands after the failure")
                if is_download(cdb):
                    self.assertFalse(any(is_commit(c) for c in after), "a commit followed a failed download")
                self.assertEqual([message] if message else [], result.box_texts())
                self.assertEqual(low8(exit_code), result.returncode)
                self.assertEqual(exit_line(exit_code), result.exit_file("outfile"))
                self.assertEqual(closed, result.window_closed())
                self.assertTrue(result.system_menu_restored())
                self.assertTrue(result.terminated())


if __name__ == "__main__":
    unittest.main()
