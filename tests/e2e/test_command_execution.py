"""Command execution through the simulated layer: time-outs, long commands on the worker, progress, sense."""
import unittest

from kx import EXIT_ALL_DONE, EXIT_NOTHING_FITS, Package, ProgramTest, drive, run, scenario

COMMIT = "f30f80"
TIME_OUT = "Time Out"
WAIT_TEXT = "This may take as long as two minutes. Please wait for the process to complete"


def slow_commit(seconds, revision_after="D205"):
    commit = {"result": "success", "delay_s": seconds}
    if revision_after:
        commit["revision_after"] = revision_after
    return drive(commit=commit)


class Timeouts(ProgramTest):
    def test_first_command_gets_seven_seconds_and_long_commands_the_command_timeout(self):
        result = run(self, Package(timeout=45), scenario(drive()))
        self.assertExit(result, EXIT_ALL_DONE)
        ops = [t for t in result.transcript if t["op"] in ("set_timeouts", "exec")]
        self.assertEqual("set_timeouts", ops[0]["op"])
        self.assertEqual(14, ops[0]["timeout_half_s"])
        self.assertEqual("exec", ops[1]["op"])
        commit_at = next(i for i, t in enumerate(ops) if t["op"] == "exec" and t["cdb"].startswith(COMMIT))
        self.assertEqual(("set_timeouts", 90), (ops[commit_at - 1]["op"], ops[commit_at - 1]["timeout_half_s"]))
        # No other synchronous command asks for a time-out.
        self.assertEqual(2, sum(1 for t in ops if t["op"] == "set_timeouts"))

    def test_every_write_buffer_after_the_first_command_sets_the_command_timeout(self):
        package = Package(model="MRT-302", timeout=30, update_flags=0x00, download_length=0x10000)
        result = run(self, package, scenario(drive()))
        self.assertExit(result, EXIT_ALL_DONE)
        ops = [t for t in result.transcript if t["op"] in ("set_timeouts", "exec")]
        for i, t in enumerate(ops):
            if t["op"] == "exec" and t["cdb"].startswith("3b"):
                self.assertEqual(("set_timeouts", 60), (ops[i - 1]["op"], ops[i - 1]["timeout_half_s"]), i)
        self.assertEqual(4, len(result.execs_of("3b")))  # open, two chunks, save


class LongCommands(ProgramTest):
    def test_a_quick_long_command_shows_no_progress_step(self):
        result = run(self, Package(), scenario(drive()))
        self.assertExit(result, EXIT_ALL_DONE)
        texts = result.sets("StatusBar1", "SimpleText")
        self.assertEqual(["Upload...", "Update...", "Reload", "Update Successful"], texts)
        self.assertEqual([48, 60], result.sets("ProgressBar1", "Position"))
        self.assertIn(False, result.sets("ProgressBar1", "Enabled"))

    def test_commands_between_commit_and_reload_run_on_the_worker(self):
        # The commit fails; the version check's INQUIRY still runs the long way, then the reload wait is
        # synchronous again.
        failing = drive(commit={"result": "failure", "revision_after": "D205"})
        result = run(self, Package(), scenario(failing))
        self.assertExit(result, EXIT_ALL_DONE)
        execs = result.execs()
        commit_at = next(i for i, t in enumerate(execs) if t["cdb"].startswith(COMMIT))
        self.assertFalse(any(t["on_worker"] for t in execs[:commit_at]))
        self.assertTrue(execs[commit_at]["on_worker"])
        self.assertTrue(execs[commit_at + 1]["on_worker"])
        self.assertEqual("12", execs[commit_at + 1]["cdb"][:2])
        self.assertFalse(any(t["on_worker"] for t in execs[commit_at + 2:]))

    def test_a_command_past_the_timeout_fails_with_time_out(self):
        # A command time-out of 0 gives the layer's default limit (60 s) and an empty bar range: every one-second
        # step puts the bar back to its minimum, and one step is already past the time-out.
        cases = [
            # (name, revision after the slow commit, exit code, message boxes)
            ("the drive still reports the new version", "D205", EXIT_ALL_DONE, [TIME_OUT]),
            ("the drive does not", None, EXIT_NOTHING_FITS,
             [TIME_OUT, "Error 979!!!\nPlease contact your vendor immediately!"]),
        ]
        for name, revision, code, boxes in cases:
            with self.subTest(name):
                result = run(self, Package(timeout=0), scenario(slow_commit(1.5, revision)))
                self.assertExit(result, code)
                self.assertEqual(boxes, result.box_texts())
                self.assertEqual("OK", result.boxes()[0]["caption"])
                self.assertEqual(0, result.sets("ProgressBar1", "Position")[0])
                texts = result.sets("StatusBar1", "SimpleText")
                self.assertEqual(["Upload...", "Update...", "Reload"], texts[:3])


    def test_time_out_boundary(self):
        # CommandTimeout 1 on a layer that does not end the command itself: a commit that takes 1.5 s ends after one
        # unfinished one-second wait and keeps the drive's success; one that takes 2.5 s ends after two and gets
        # "Time Out" (the drive then reports the new version, so the run still succeeds).
        cases = [
            # (commit seconds, one-second steps, message boxes)
            (1.5, 1, []),
            (2.5, 2, [TIME_OUT]),
        ]
        for seconds, steps, boxes in cases:
            with self.subTest(seconds=seconds):
                adapter = {"name": "SLOW", "max_targets": 8, "enforces_timeouts": False,
                           "devices": [slow_commit(seconds)]}
                result = run(self, Package(timeout=1), scenario(adapters=[adapter]))
                self.assertExit(result, EXIT_ALL_DONE)
                sets = [(u["control"], u["property"], u["value"]) for u in result.ui if u["event"] == "set"]
                update = sets.index(("StatusBar1", "SimpleText", "Update..."))
                reload = sets.index(("StatusBar1", "SimpleText", "Reload"))
                made = sum(1 for c, p, _ in sets[update:reload] if (c, p) == ("ProgressBar1", "Position"))
                self.assertEqual(steps, made, "the commit did not end within the step it was meant to")
                self.assertEqual(boxes, result.box_texts())

    def test_progress_wraps_at_its_maximum_and_a_late_command_times_out(self):
        # A layer that does not keep time-outs lets a 4.5 s commit run past a command time-out of 2 s.
        adapter = {"name": "SLOW", "max_targets": 8, "enforces_timeouts": False,
                   "devices": [slow_commit(4.5, None)]}
        result = run(self, Package(timeout=2), scenario(adapters=[adapter]))
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual([TIME_OUT, "Error 979!!!\nPlease contact your vendor immediately!"], result.box_texts())
        self.assertEqual("OK", result.boxes()[0]["caption"])
        # Max 2: one, two, back to the minimum, one...; the wait text is written on every step but those that wrap.
        # The run ends in the version check, so every position set comes from a one-second step.
        positions = result.sets("ProgressBar1", "Position")
        self.assertEqual([1, 2, 0, 1], positions[:4])
        texts = result.sets("StatusBar1", "SimpleText")
        reload_at = texts.index("Reload")
        self.assertEqual(["Upload...", "Update..."], texts[:2])
        self.assertEqual([WAIT_TEXT] * sum(1 for p in positions if p != 0), texts[2:reload_at])


if __name__ == "__main__":
    unittest.main()
