"""The sleep inhibitor: while the update runs, the program holds a "block" inhibitor lock of the login manager,
taken over D-Bus, and lets it go when the run ends, however it ends. A private bus with a stand-in login manager
(fake_logind.py) records each Inhibit call, its caller and the closing of the caller's descriptor.

Where no login manager answers (no bus, nobody owning its name, or a manager that hangs) the update goes on and
the program says nothing about it.
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from kx import (EXIT_ALL_DONE, EXIT_DOWNLOAD_FAILED, EXIT_NOTHING_FITS, Package, ProgramTest, Run, drive, read_text,
                scenario, start, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
# The stand-in runs on the system's Python, where python3-dbus and python3-gi are installed.
SYSTEM_PYTHON = "/usr/bin/python3"

EXPECTED_CALL = {"what": "sleep:shutdown:idle", "who": "ZEB Kalibrex", "why": "Updating drive firmware",
                 "mode": "block"}


class PrivateBus:
    """A dbus-daemon of our own, optionally with the stand-in login manager on it."""

    def __init__(self, testcase, login_manager=True, never_answer=False):
        self.dir = tempfile.mkdtemp(prefix="kx-bus-")
        testcase.addCleanup(shutil.rmtree, self.dir, True)
        self.records = os.path.join(self.dir, "inhibit.jsonl")
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        testcase.addCleanup(self._stop, self.daemon)
        self.address = self.daemon.stdout.readline().strip()
        testcase.assertTrue(self.address.startswith("unix:"), "dbus-daemon gave no address")
        if login_manager:
            args = [SYSTEM_PYTHON, os.path.join(HERE, "fake_logind.py"), self.address, self.records]
            if never_answer:
                args.append("--never-answer")
            self.fake = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
            testcase.addCleanup(self._stop, self.fake)
            testcase.assertEqual("ready", self.fake.stdout.readline().strip(), "the stand-in login manager did not start")

    @staticmethod
    def _stop(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.stdout:
            proc.stdout.close()

    def entries(self):
        return [json.loads(line) for line in read_text(self.records).splitlines() if line.strip()]


def run_with_pid(testcase, package, sim, bus_address):
    """Runs the program to its end; returns the Run and the process id the login manager should have seen."""
    proc, wd = start(testcase, package, sim, extra_env={"KALIBREX_INHIBIT_BUS_ADDRESS": bus_address})
    _, stderr = proc.communicate(timeout=120)
    return Run(wd.path, proc.returncode, stderr.decode("utf-8", "replace")), proc.pid


def failing_chunk_drive():
    return drive(faults=[{"kind": "download_chunk", "nth": 5, "sense_key": 3, "asc": "0x0c", "ascq": 0}])


def failing_commit_drive():
    return drive(commit={"result": "failure", "sense_key": 4, "asc": "0x44", "ascq": 0})


class HeldForTheRun(ProgramTest):
    def test_every_ending_takes_one_lock_and_gives_it_back(self):
        bus = PrivateBus(self)
        cases = [
            ("success", drive(), EXIT_ALL_DONE),
            ("download failure", failing_chunk_drive(), EXIT_DOWNLOAD_FAILED),
            ("commit failure", failing_commit_drive(), EXIT_NOTHING_FITS),
        ]
        for name, device, code in cases:
            with self.subTest(name):
                result, pid = run_with_pid(self, Package(), scenario(device), bus.address)
                self.assertExit(result, code)
                calls = [e for e in bus.entries() if e["event"] == "inhibit" and e["pid"] == pid]
                self.assertEqual(1, len(calls), bus.entries())
                call = calls[0]
                self.assertEqual(EXPECTED_CALL, {k: call[k] for k in EXPECTED_CALL})
                self.assertTrue(
                    wait_for(lambda: any(e["event"] == "released" and e["n"] == call["n"] for e in bus.entries()),
                             timeout=10), f"the lock of run {name} was never given back")


class GoesOnWithoutALoginManager(ProgramTest):
    def assertQuietSuccess(self, result):
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertIn("Update Successful", result.stderr)
        for word in ("inhibit", "d-bus", "dbus", "logind", "login1"):
            self.assertNotIn(word, result.stderr.lower())

    def test_no_bus_at_all(self):
        result, _ = run_with_pid(self, Package(), scenario(drive()), "unix:path=/nonexistent/kalibrex-test-bus")
        self.assertQuietSuccess(result)

    def test_a_bus_where_nobody_answers_for_the_login_manager(self):
        bus = PrivateBus(self, login_manager=False)
        result, _ = run_with_pid(self, Package(), scenario(drive()), bus.address)
        self.assertQuietSuccess(result)

    def test_a_login_manager_that_never_answers_holds_the_update_up_briefly(self):
        bus = PrivateBus(self, never_answer=True)
        began = time.monotonic()
        result, pid = run_with_pid(self, Package(), scenario(drive()), bus.address)
        self.assertQuietSuccess(result)
        self.assertEqual([pid], [e["pid"] for e in bus.entries() if e["event"] == "inhibit"])
        # The demo drive's run takes about five seconds; the call gives up after two.
        self.assertLess(time.monotonic() - began, 30)


if __name__ == "__main__":
    unittest.main()
