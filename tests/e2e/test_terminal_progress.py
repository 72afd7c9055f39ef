"""Progress in the terminal: without a window the program shows each download range's progress on standard
error, with the share done and the time left; one line rewritten in place on a terminal, plain lines (one per
tenth of the range) in a pipe or a log file.
"""
import os
import re
import subprocess
import pty
import threading
import tty
import unittest

from kx import (EXIT_ALL_DONE, EXIT_DOWNLOAD_FAILED, Package, ProgramTest, Run, Workdir, drive, environment, run,
                scenario, stamp_program)

CHUNK_DELAY_S = 0.05
PROGRESS = re.compile(r"upload: (\d+) of (\d+) chunks \((\d+)%\)(?:, (?:about (\d+) s|less than a second) left)?$")


def slow_chunks(*faults):
    return scenario(drive(faults=[{"kind": "download_chunk", "count": 0, "fail": False, "delay_s": CHUNK_DELAY_S},
                                  *faults]))


def run_on_terminal(testcase, package, sim):
    """Runs the program with a terminal as its standard error; returns the Run with what the terminal got."""
    wd = Workdir(testcase)
    program = stamp_program(package, wd.file("kalibrex"))
    master, slave = pty.openpty()
    tty.setraw(slave)  # the bytes as the program wrote them, no line-end translation
    received = bytearray()

    def drain():
        while True:
            try:
                data = os.read(master, 4096)
            except OSError:  # the last writer is gone
                return
            if not data:
                return
            received.extend(data)

    reader = threading.Thread(target=drain)
    reader.start()
    proc = subprocess.Popen([program], cwd=wd.path, env=environment(wd.path, sim), stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    proc.wait(timeout=120)
    reader.join(timeout=30)
    os.close(master)
    return Run(wd.path, proc.returncode, received.decode("utf-8", "replace"))


class TerminalProgress(ProgramTest):
    def check_line(self, text, total=52):
        match = PROGRESS.match(text)
        self.assertIsNotNone(match, repr(text))
        done, of, percent = int(match[1]), int(match[2]), int(match[3])
        self.assertEqual(total, of)
        self.assertEqual(done * 100 // total, percent)
        if 0 < done < total:
            # The pace so far predicts the rest: about one chunk every CHUNK_DELAY_S seconds. A busy machine slows
            # some chunks down, so only the order of magnitude is held to (the arithmetic has its unit test).
            expected = (total - done) * CHUNK_DELAY_S
            left = int(match[4]) if match[4] else 0
            self.assertLessEqual(left, 4 * expected + 2, text)
        else:
            self.assertIsNone(match[4], text)
        return done

    def test_plain_lines_in_a_pipe(self):
        result = run(self, Package(), slow_chunks())
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertNotIn("\r", result.stderr)
        lines = [line for line in result.stderr.splitlines() if line.startswith("upload:")]
        done = [self.check_line(line) for line in lines]
        self.assertEqual([0, 6, 11, 16, 21, 26, 32, 37, 42, 47, 52], done)
        # The range is reported between "Upload..." and the commit's "Update...".
        order = result.stderr.splitlines()
        self.assertLess(order.index("status: Upload..."), order.index(lines[0]))
        self.assertLess(order.index(lines[-1]), order.index("status: Update..."))

    def test_one_rewritten_line_on_a_terminal(self):
        result = run_on_terminal(self, Package(), slow_chunks())
        self.assertExit(result, EXIT_ALL_DONE)
        lines = result.stderr.split("\n")
        progress = [line for line in lines if "upload:" in line]
        self.assertEqual(1, len(progress), lines)
        updates = progress[0].split("\r")
        self.assertEqual("", updates[0])
        done = [self.check_line(update.rstrip(" ")) for update in updates[1:]]
        self.assertEqual(list(range(53)), done)
        self.assertEqual("status: Update...", lines[lines.index(progress[0]) + 1])

    def test_a_failure_in_the_middle_of_a_range_starts_on_a_line_of_its_own(self):
        fault = {"kind": "download_chunk", "nth": 5, "sense_key": 3, "asc": "0x0c", "ascq": 0}
        result = run_on_terminal(self, Package(), slow_chunks(fault))
        self.assertExit(result, EXIT_DOWNLOAD_FAILED)
        lines = result.stderr.split("\n")
        progress = [line for line in lines if "upload:" in line]
        self.assertEqual(1, len(progress), lines)
        # Four chunks went down before the fifth failed; the message box comes after the line's end.
        self.assertEqual(4, self.check_line(progress[0].split("\r")[-1].rstrip(" ")))
        self.assertIn("Error 911!", result.stderr)


if __name__ == "__main__":
    unittest.main()
