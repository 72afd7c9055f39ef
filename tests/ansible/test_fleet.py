"""contrib/ansible: the playbook an admin runs, against three inventory hosts on this machine (local connections,
each with its own folder and simulated drive): one is updated, one fails a download chunk, one has no drive the
package fits. The summary, the fetched reports, the failed host and Ansible's exit status are checked.

Environment: KALIBREX_BUILD_DIR (set by CTest).
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import kx

HERE = os.path.dirname(os.path.abspath(__file__))
PLAYBOOK = os.path.join(HERE, "..", "..", "contrib", "ansible", "update-drives.yml")
SCENARIOS = os.path.join(HERE, "..", "scenarios", "sim")
DEMO_PROGRAM = os.path.join(kx.BUILD_DIR, "kalibrex-demo")
SIM_LAYER = os.path.join(kx.BUILD_DIR, "libaspi-sim.so")

# host: (scenario file, or None for the demo drive; status; exit code; the summary's message; drive outcomes)
HOSTS = {
    "pc-updates": (None, "updated", 0, "ZEB DVD-RW KX-20 D104: updated to D205", ["updated"]),
    "pc-chunk-fails": (os.path.join(SCENARIOS, "download-faults.json"), "failed", 999,
                       "Error 911!\nPlease contact your vendor!", ["failed"]),
    "pc-no-fitting-drive": (os.path.join(HERE, "scenarios", "no-fitting-drive.json"), "nothing to do", 259,
                            "no drive fits this package (model LVA-101, version D205): nothing to update",
                            ["not-fitting"]),
}


def host_entry(name, scenario, top):
    """One inventory host: a local connection with its own folder, lock directory, c:\\ and simulated drive."""
    home = os.path.join(top, name)
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    environment = {
        "KALIBREX_UI": "headless",
        "KALIBREX_ASPI_LAYER": SIM_LAYER,
        "KALIBREX_SIM_TRANSCRIPT": os.path.join(home, "transcript.jsonl"),
        "KALIBREX_DRIVE_C": os.path.join(home, "c"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "KALIBREX_INHIBIT_BUS_ADDRESS": "unix:path=" + os.path.join(home, "no-bus"),
    }
    if scenario:
        environment["KALIBREX_SIM_SCENARIO"] = scenario
    return {"ansible_connection": "local", "ansible_python_interpreter": sys.executable,
            "kalibrex_remote_dir": os.path.join(home, "kalibrex"), "kalibrex_environment": environment}


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="kx-fleet-")
        bundle = os.path.join(cls.top, "dist", "demo-D205")
        os.makedirs(os.path.dirname(bundle))
        made = subprocess.run([os.path.join(kx.BUILD_DIR, "kalibrex-pack"), "bundle", DEMO_PROGRAM, "--out", bundle],
                              capture_output=True, text=True)
        assert made.returncode == 0, made.stderr
        cls.reports = os.path.join(cls.top, "reports")
        inventory = os.path.join(cls.top, "inventory.json")
        hosts = {name: host_entry(name, spec[0], cls.top) for name, spec in HOSTS.items()}
        with open(inventory, "w") as f:
            json.dump({"fleet": {"hosts": hosts, "vars": {"kalibrex_become": False}}}, f)
        control = os.path.join(cls.top, "control")
        os.makedirs(control)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("KALIBREX_", "ANSIBLE_")) and k != "DISPLAY"}
        env.update({"LC_ALL": "C.UTF-8", "ANSIBLE_NOCOLOR": "1", "ANSIBLE_RETRY_FILES_ENABLED": "0",
                    "ANSIBLE_LOCAL_TEMP": os.path.join(control, "tmp"),
                    "ANSIBLE_REMOTE_TMP": os.path.join(control, "remote-tmp"),
                    "ANSIBLE_HOME": os.path.join(control, "home")})
        # The one command of the README, with this test's inventory, bundle and reports folder.
        cls.playbook = subprocess.run(["ansible-playbook", "-i", inventory, PLAYBOOK,
                                  "-e", "kalibrex_bundle=" + bundle + ".tar.gz",
                                  "-e", "kalibrex_reports_dir=" + cls.reports],
                                 env=env, cwd=cls.top, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 timeout=500)
        cls.output = cls.playbook.stdout + cls.playbook.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def report(self, host):
        with open(os.path.join(self.reports, host + ".json")) as f:
            return json.load(f)

    def test_ansible_fails_only_the_host_whose_update_failed(self):
        self.assertEqual(2, self.playbook.returncode, self.output)  # Ansible's status when a host failed
        recap = dict(re.findall(r"^(pc-[a-z-]+)\s+: (ok=\d+\s+changed=\d+\s+unreachable=\d+\s+failed=\d+)",
                                self.output, re.M))
        self.assertEqual(set(HOSTS), set(recap), self.output)
        for host, (_, status, _, _, _) in HOSTS.items():
            with self.subTest(host):
                self.assertIn("unreachable=0", recap[host])
                self.assertIn("failed=1" if status == "failed" else "failed=0", recap[host])
        # The failed host is marked with its report's message.
        self.assertRegex(self.output, r'fatal: \[pc-chunk-fails\]: FAILED! => \{"changed": false, "msg": '
                                      r'"Error 911!\\nPlease contact your vendor! \(exit code 999\)"\}')

    def test_the_summary_counts_and_names_every_host(self):
        with open(os.path.join(self.reports, "summary.json")) as f:
            summary = json.load(f)
        self.assertEqual(["pc-updates"], summary["updated"])
        self.assertEqual(["pc-chunk-fails"], summary["failed"])
        self.assertEqual(["pc-no-fitting-drive"], summary["nothing_to_do"])
        for host, (_, status, code, message, _) in HOSTS.items():
            with self.subTest(host):
                row = summary["hosts"][host]
                self.assertEqual((status, code, message), (row["status"], row["exit_code"], row["message"]))
                # The report's message when it has one (a success has none).
                self.assertIn(self.report(host)["message"], ("", message))
        self.assertIn("Kalibrex: 1 updated, 1 failed, 1 nothing to do (reports in %s)" % self.reports, self.output)
        self.assertIn("pc-chunk-fails: failed (exit code 999): Error 911! Please contact your vendor!", self.output)
        self.assertIn("pc-updates: updated (exit code 0): ZEB DVD-RW KX-20 D104: updated to D205", self.output)

    def test_every_report_was_fetched_from_its_host(self):
        self.assertEqual(sorted([h + ".json" for h in HOSTS] + ["summary.json"]), sorted(os.listdir(self.reports)))
        for host, (_, _, code, _, outcomes) in HOSTS.items():
            with self.subTest(host):
                report = self.report(host)
                with open(os.path.join(self.top, host, "kalibrex", "report.json")) as f:
                    self.assertEqual(json.load(f), report)
                self.assertEqual(code, report["exit_code"])
                self.assertEqual(outcomes, [d["outcome"] for d in report["drives"]])
                self.assertEqual({"model": "LVA-101", "version": "D205"},
                                 {k: report["package"][k] for k in ("model", "version")})
        failure = self.report("pc-chunk-fails")["drives"][0]["failure"]
        self.assertEqual((3, 0x0C, 0), (failure["sense_key"], failure["asc"], failure["ascq"]))

    def test_each_host_ran_the_bundled_program_against_its_own_drive(self):
        for host, revisions in (("pc-updates", ("DVD-RW KX-20", "D104", "D205")),
                                ("pc-chunk-fails", ("DVD-RW KX-20", "D104", "")),
                                ("pc-no-fitting-drive", ("DVD-RW KX-30", "E101", ""))):
            with self.subTest(host):
                folder = os.path.join(self.top, host, "kalibrex", "demo-D205")
                self.assertLessEqual({"kalibrex-demo", "README.txt", "libaspi-sg.so"}, set(os.listdir(folder)))
                with open(os.path.join(self.top, host, "transcript.jsonl")) as f:
                    self.assertTrue(any(json.loads(line)["op"] == "exec" for line in f))
                drive = self.report(host)["drives"][0]
                self.assertEqual(revisions, (drive["product"], drive["revision_before"], drive["revision_after"]))


if __name__ == "__main__":
    unittest.main()
