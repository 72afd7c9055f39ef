"""--dry-run: the twin captured with reading commands, the rehearsal, the plan and the predicted exit code.
The rehearsal's transcript against the real run's over the discovery and flow tables is e2e.rehearsal.*."""
import json
import os
import unittest

from kx import (CHUNK, EXIT_ALL_DONE, EXIT_NOTHING_FITS, NO_DRIVE, READING_PREFIXES, SIM_LAYER, WINDOWS, Package,
                ProgramTest, Workdir, drive, dry_run, low8, program_in, run, scenario, test_image, wine_run)

REPORT = "report.json"


class DryRun(ProgramTest):
    def test_plan_and_predicted_exit_code(self):
        cases = [
            # (name, package, scenario, exit code, words of the plan)
            ("one drive is updated", Package(), scenario(drive()), EXIT_ALL_DONE,
             ["would be updated with the raw image, revision D104 -> D205",
              "0x000000..0x1a0000 in 52 chunk(s), commit 04", "predicted ending: exit code 0"]),
            ("a drive of another family", Package(), scenario(drive(family="X")), EXIT_NOTHING_FITS,
             ["does not fit: a drive of another family", "predicted ending: exit code 259"]),
            ("no drive", Package(), NO_DRIVE, EXIT_NOTHING_FITS, ["predicted ending: exit code 259"]),
            ("family 4, another variant: Error 978 before any chunk",
             Package(model="KXA-201", update_flags=0x05, image=test_image(variant_upper=1, variant_main=2)),
             scenario(drive(variant="2")), EXIT_NOTHING_FITS,
             ["would fail", "Error 978!", "predicted ending: exit code 259"]),
        ]
        for name, package, sim, code, words in cases:
            with self.subTest(name):
                result, rehearsal = dry_run(self, package, sim)
                self.assertExit(result, code)
                for word in words:
                    self.assertIn(word, result.stdout)
                # Only reading commands reached the drive; the rehearsal went on without it.
                self.assertTrue(all(c.startswith(READING_PREFIXES) for c in result.cdbs()), result.cdbs())
                self.assertEqual([], result.execs_of(CHUNK))
                self.assertEqual(code != EXIT_ALL_DONE or not rehearsal,
                                 not any(t["cdb"].startswith(CHUNK) for t in rehearsal if t["op"] == "exec"))

    def test_the_twin_is_kept_and_is_a_scenario_of_the_simulated_drive(self):
        wd = Workdir(self)
        twin = wd.file("twin.json")
        extra = {"KALIBREX_REHEARSAL_TRANSCRIPT": wd.file("rehearsal.jsonl")}
        if WINDOWS:
            os.makedirs(wd.file("sim"))
            wine_run.place_beside(wd.file(os.path.join("sim", "kalibrex.exe")), SIM_LAYER)
        else:
            extra["KALIBREX_SIM_LAYER"] = SIM_LAYER
        sim = scenario(drive(target=0, identity="12ed34cb56aa"), drive(target=3, family="X"))
        result = run(self, Package(), sim, args=["--dry-run", "--twin", "twin.json", "--report", REPORT],
                     extra_env=extra, workdir=wd)
        self.assertExit(result, EXIT_ALL_DONE)
        with open(twin) as f:
            captured = json.load(f)
        devices = captured["adapters"][0]["devices"]
        self.assertEqual([0, 3], [d["target"] for d in devices])
        self.assertEqual("12ed34cb56aa", devices[0]["page7"]["raw"][-12:])
        self.assertEqual("D205", devices[0]["commit"]["revision_after"])
        # The damaged identity is repaired in the rehearsal only: the capture wrote nothing.
        self.assertEqual([], [t for t in result.execs() if not t["cdb"].startswith(READING_PREFIXES)])
        with open(wd.file(REPORT)) as f:
            report = json.load(f)
        self.assertEqual("dry-run", report["mode"])
        self.assertEqual(["updated", "not-fitting"], [d["outcome"] for d in report["drives"]])
        self.assertIn("would be updated", report["plan"])
        # The twin runs as any scenario does: the program against it sends what the rehearsal sent.
        again = run(self, Package(), captured, args=["/s"])
        self.assertExit(again, EXIT_ALL_DONE)
        with open(wd.file("rehearsal.jsonl")) as f:
            self.assertEqual([json.loads(line) for line in f], again.transcript)

    def test_a_layer_that_is_not_the_simulated_one_is_never_rehearsed_on(self):
        if WINDOWS:
            self.skipTest("on Windows the rehearsal's layer is sim\\wnaspi32.dll beside the program, nothing else")
        cases = [
            ("no simulated layer at all", {"KALIBREX_SIM_LAYER": "/nonexistent/libaspi-sim.so"},
             "the rehearsal did not end normally"),
            ("a layer without the simulated layer's reset", {"KALIBREX_SIM_LAYER": os.path.join(
                os.path.dirname(SIM_LAYER), "test-layers", "libkx-layer-support-only.so")},
             "the rehearsal did not end normally"),
        ]
        for name, extra, text in cases:
            with self.subTest(name):
                result = run(self, Package(), scenario(drive()), args=["--dry-run"], extra_env=extra)
                self.assertExit(result, EXIT_NOTHING_FITS)
                self.assertIn(text, result.stderr)
                self.assertEqual([], result.execs_of(CHUNK))


if __name__ == "__main__":
    unittest.main()
