"""A run in company: one copy at a time however the copies are started, signals that never cut a run short, and a
window whose display goes away. Each case reads what the program sent (transcript), its exit code and its
exit-code file."""
import os
import pty
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from kx import (COMMIT, EXIT_ALL_DONE, EXIT_NOTHING_FITS, INQUIRY_CDB, SIM_LAYER, TUR_CDB, Package, ProgramTest, Run,
                Workdir, drive, environment, exit_line, kill, program_in, read_text, scenario, start, wait_for)


def slow_commit(seconds, target=1):
    return drive(target=target, commit={"result": "success", "delay_s": seconds, "revision_after": "D205"})


def writes(run, target=None):
    """Commands that change a drive: data out, or a vendor command without data (commit, prepare)."""
    return [t for t in run.execs() if (target is None or t["target"] == target)
            and (t["flags"] == 0x10 or (t["flags"] == 0 and t["cdb"] != TUR_CDB))]


def commit_running(wd):
    """The long flash command has started: the status line says so."""
    return lambda: "Update..." in read_text(wd.file("ui.jsonl"))


def finish(proc, wd, timeout=60):
    """Waits for a program started with kx.start and returns its Run."""
    _, stderr = proc.communicate(timeout=timeout)
    return Run(wd.path, proc.returncode, stderr.decode("utf-8", "replace"))


class Xvfb:
    """A virtual X server of this test's own, which the test can take away."""

    def __init__(self, testcase):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0",
                                      "800x600x24"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_end)
        testcase.addCleanup(self.stop)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n"):
                byte = pipe.read(1)
                if not byte:
                    break
                number += byte
        if not number.strip():
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class OneCopyAtATime(ProgramTest):
    def start_together(self, jobs):
        """Starts every (Workdir, env, args) at the same instant: each copy waits at a FIFO of its own until all
        of them exist, and the FIFOs are opened one right after the other."""
        procs, gates = [], []
        for wd, env, args in jobs:
            gate = wd.file("gate")
            os.mkfifo(gate)
            gates.append(gate)
            procs.append(subprocess.Popen(["sh", "-c", ': < "$0"; exec "$@"', gate, wd.file("kalibrex"), *args],
                                          cwd=wd.path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.PIPE, start_new_session=True))
        opened = [os.open(gate, os.O_WRONLY) for gate in gates]
        for fd in opened:
            os.close(fd)
        runs = []
        for (wd, _, _), proc in zip(jobs, procs):
            self.addCleanup(kill, proc)
            _, stderr = proc.communicate(timeout=120)
            runs.append(Run(wd.path, proc.returncode, stderr.decode("utf-8", "replace")))
        return runs

    def test_copies_started_at_once_flash_once(self):
        # With the window the time from start to the title is longest: the display is opened first.
        xvfb = Xvfb(self)
        package = Package()
        stamped = None
        for trial in range(12):
            with self.subTest(trial=trial):
                jobs = []
                lock_dir = None
                for _ in range(2):
                    wd = Workdir(self)
                    if stamped is None:
                        stamped = program_in(wd, package)
                    else:
                        shutil.copy(stamped, wd.file("kalibrex"))
                    lock_dir = lock_dir or wd.file("run")
                    env = environment(wd.path, scenario(drive()), ui="fltk",
                                      extra={"DISPLAY": xvfb.display, "XDG_RUNTIME_DIR": lock_dir})
                    jobs.append((wd, env, ["/s", "/lfo"]))
                runs = self.start_together(jobs)
                flashed = [r for r in runs if r.execs_of(COMMIT)]
                self.assertEqual(1, len(flashed), [r.stderr[-500:] for r in runs])
                [other] = [r for r in runs if r is not flashed[0]]
                # The copy without the lock never loaded the drive layer: not even the layer's first call.
                self.assertEqual([], other.transcript)
                self.assertEqual(0, other.returncode)
                self.assertIsNone(other.exit_file("outfile"))
                self.assertEqual(exit_line(0), flashed[0].exit_file("outfile"))

    def test_a_directory_planted_in_tmp_does_not_switch_the_lock_off(self):
        # Another account makes /tmp/kalibrex-<uid> before this one does. A private mount namespace puts the
        # planted directory there for the two copies of this case only.
        if os.geteuid() != 0:
            self.fail("this case plants a directory as another account and needs root")
        uid = os.geteuid()
        planted = tempfile.mkdtemp(prefix="kx-planted-")
        self.addCleanup(shutil.rmtree, planted, True)
        os.chown(planted, 65534, 65534)
        os.chmod(planted, 0o755)
        tmp_name = "/tmp/kalibrex-%d" % uid
        holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             "mkdir -p %s && mount --bind %s %s && echo ready && exec sleep 300" % (tmp_name, planted, tmp_name)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(kill, holder)
        self.assertEqual(b"ready\n", holder.stdout.readline(), holder.stderr.read1(4000) if holder.poll() else "")
        enter = ["nsenter", "--mount=/proc/%d/ns/mnt" % holder.pid, "--"]
        check = subprocess.run(enter + ["stat", "-c", "%u", tmp_name], stdout=subprocess.PIPE, check=True)
        self.assertEqual(b"65534\n", check.stdout)

        home = tempfile.mkdtemp(prefix="kx-home-")
        self.addCleanup(shutil.rmtree, home, True)

        def launch(wd, sim, args):
            env = environment(wd.path, sim)
            env.pop("XDG_RUNTIME_DIR")
            env["HOME"] = home
            program = program_in(wd, Package())
            return subprocess.Popen(enter + [program, *args], cwd=wd.path, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)

        first_wd = Workdir(self)
        first = launch(first_wd, scenario(slow_commit(6)), ["/s"])
        self.addCleanup(kill, first)
        self.assertTrue(wait_for(commit_running(first_wd)))
        second_wd = Workdir(self)
        second = launch(second_wd, scenario(drive()), ["/s", "/lfo"])
        self.addCleanup(kill, second)
        later = finish(second, second_wd)
        self.assertEqual(0, later.returncode, later.stderr)
        self.assertEqual([], later.transcript)
        self.assertIsNone(later.exit_file("outfile"))
        self.assertEqual(0, finish(first, first_wd).returncode)


class Signals(ProgramTest):
    def test_output_through_a_pipe_that_closes_early(self):
        wd = Workdir(self)
        proc, _ = start(self, Package(), scenario(drive()), args=["/lfo"], workdir=wd)
        # The reader takes one byte of the terminal lines and goes away; everything later meets a closed pipe.
        self.assertTrue(proc.stderr.read(1))
        proc.stderr.close()
        proc.wait(timeout=60)
        self.assertEqual(0, proc.returncode)
        self.assertEqual(exit_line(0), Run(wd.path, 0, "").exit_file("outfile"))
        self.assertEqual(1, len(Run(wd.path, 0, "").execs_of(COMMIT)))

    def test_hangup_during_a_commit_does_not_stop_the_run(self):
        wd = Workdir(self)
        proc, _ = start(self, Package(), scenario(slow_commit(4)), args=["/lfo"], workdir=wd)
        self.assertTrue(wait_for(commit_running(wd)))
        proc.send_signal(signal.SIGHUP)
        result = finish(proc, wd)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(exit_line(0), result.exit_file("outfile"))
        self.assertIn(TUR_CDB, result.cdbs()[result.cdbs().index(result.execs_of(COMMIT)[0]["cdb"]):])

    def test_plain_come_forward_signal_during_a_run(self):
        wd = Workdir(self)
        proc, _ = start(self, Package(), scenario(slow_commit(4)), args=["/lfo"], workdir=wd)
        self.assertTrue(wait_for(commit_running(wd)))
        proc.send_signal(signal.SIGUSR1)
        result = finish(proc, wd)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertIn("activate", [u["event"] for u in result.ui])
        self.assertEqual(1, len(result.execs_of(COMMIT)))

    def test_stop_before_any_drive_is_written_ends_at_once(self):
        for name, signo in (("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM)):
            with self.subTest(name):
                wd = Workdir(self)
                # Without the silent switch the program asks at the terminal whether to update, and nobody
                # answers: nothing is written.
                master, slave = pty.openpty()
                self.addCleanup(os.close, master)
                proc, _ = start(self, Package(silent=False, exit_code_file=True), scenario(drive()),
                                args=["/lfo"], workdir=wd, stdin=slave)
                os.close(slave)
                self.assertTrue(wait_for(lambda: '"add_item"' in read_text(wd.file("ui.jsonl"))))
                time.sleep(0.3)
                proc.send_signal(signo)
                result = finish(proc, wd, timeout=10)
                self.assertExit(result, 128 + signo)
                self.assertEqual(exit_line(128 + signo), result.exit_file())
                self.assertEqual([], writes(result))
                self.assertTrue(result.execs())

    def test_stop_while_a_drive_is_written_finishes_that_drive_and_starts_no_other(self):
        wd = Workdir(self)
        # The queue is taken from its end: target 2 first, then target 1.
        proc, _ = start(self, Package(), scenario(drive(target=1), slow_commit(4, target=2)), args=["/lfo"],
                        workdir=wd)
        self.assertTrue(wait_for(commit_running(wd)))
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
        proc.send_signal(signal.SIGTERM)
        result = finish(proc, wd)
        self.assertExit(result, 128 + signal.SIGINT)
        self.assertEqual(exit_line(128 + signal.SIGINT), result.exit_file("outfile"))
        # Drive 2 was finished: its commit, its reload wait and the fresh INQUIRY of its line.
        cdbs = [(t["target"], t["cdb"]) for t in result.execs()]
        after_commit = cdbs[cdbs.index((2, result.execs_of(COMMIT)[0]["cdb"])) + 1:]
        self.assertIn((2, TUR_CDB), after_commit)
        self.assertEqual((2, INQUIRY_CDB), after_commit[-1])
        # Drive 1 was never started.
        self.assertEqual([], writes(result, target=1))
        self.assertEqual(1, result.stderr.count("the update of this drive goes on to its end"), result.stderr)

    def test_stop_during_the_last_drive_ends_as_a_complete_run(self):
        wd = Workdir(self)
        proc, _ = start(self, Package(), scenario(slow_commit(3)), args=["/lfo"], workdir=wd)
        self.assertTrue(wait_for(commit_running(wd)))
        proc.send_signal(signal.SIGTERM)
        result = finish(proc, wd)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(exit_line(0), result.exit_file("outfile"))
        self.assertIn("Update Successful", result.sets("StatusBar1", "SimpleText"))


class LostDisplay(ProgramTest):
    def start_with_window(self, xvfb, package, sim, args=("/lfo",)):
        wd = Workdir(self)
        program = program_in(wd, package)
        env = environment(wd.path, sim, ui="fltk", extra={"DISPLAY": xvfb.display})
        proc = subprocess.Popen([program, *args], cwd=wd.path, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(kill, proc)
        return proc, wd

    def test_a_run_goes_on_without_its_display(self):
        xvfb = Xvfb(self)
        proc, wd = self.start_with_window(xvfb, Package(), scenario(slow_commit(4)))
        self.assertTrue(wait_for(commit_running(wd)))
        time.sleep(0.5)
        xvfb.stop()
        result = finish(proc, wd)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertEqual(exit_line(0), result.exit_file("outfile"))
        cdbs = result.cdbs()
        self.assertIn(TUR_CDB, cdbs[cdbs.index(result.execs_of(COMMIT)[0]["cdb"]):])
        self.assertIn("went away", result.stderr)

    def test_a_display_lost_before_the_run_ends_the_program_non_zero(self):
        xvfb = Xvfb(self)
        proc, wd = self.start_with_window(xvfb, Package(silent=False), scenario(drive()))
        self.assertTrue(wait_for(lambda: '"add_item"' in read_text(wd.file("ui.jsonl"))))
        time.sleep(0.5)
        xvfb.stop()
        result = finish(proc, wd, timeout=20)
        self.assertExit(result, EXIT_NOTHING_FITS)
        self.assertEqual(exit_line(EXIT_NOTHING_FITS), result.exit_file("outfile"))
        self.assertEqual([], writes(result))

    def test_a_window_that_cannot_be_made_ends_non_zero(self):
        wd = Workdir(self)
        program = program_in(wd, Package())
        for display in (None, ":99999"):
            with self.subTest(display=display):
                extra = {"DISPLAY": display} if display else None
                env = environment(wd.path, scenario(drive()), ui="fltk", extra=extra)
                proc = subprocess.run([program, "/lfo"], cwd=wd.path, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=30)
                self.assertEqual(EXIT_NOTHING_FITS & 0xFF, proc.returncode, proc.stderr)
                self.assertEqual(exit_line(EXIT_NOTHING_FITS), Run(wd.path, 0, "").exit_file("outfile"))
                self.assertEqual([], Run(wd.path, 0, "").execs())


if __name__ == "__main__":
    unittest.main()
