"""One writer per drive: a drive the run may write is held for the program alone (the layer's hold request, shown
in the transcript as "hold_device") from the first command of its selection until its update has ended, and let
go at every ending; a drive only read is let go after its reads; a drive another program uses is sent nothing
after the drive list's reads."""
import unittest

from kx import (COMMIT, EXIT_ALL_DONE, EXIT_DOWNLOAD_FAILED, EXIT_NOTHING_FITS, Package, ProgramTest, drive, run,
                run_many, scenario)

READ_INFO = "f30e02"
SS_COMP = 1
SS_ERR = 4
OTHER_USER = "kalibrex: the drive at adapter 0, target %d is held exclusively by another program; close it and try again"
CHUNK_FAILS = [{"kind": "download_chunk", "nth": 3}]
OTHER_VERSION = {"result": "failure", "revision_after": "D204"}
TOO_SLOW = {"result": "success", "delay_s": 3, "revision_after": "D205"}
NO_ANSWER_AFTER_RELOAD = {"result": "success", "revision_after": "D205", "inquiry_failures": 5}
OTHER_IDENTITY = "0af50bf40cf3"


def events(result):
    """The transcript's holds, releases and commands, in order: (kind, target, status, cdb)."""
    out = []
    for line in result.transcript:
        if line["op"] == "hold_device":
            out.append(("hold" if line["hold"] else "release", line["target"], line["status"], None))
        elif line["op"] == "exec":
            out.append(("exec", line["target"], line["status"], line["cdb"]))
    return out


# Each case: name, package, drives, exit code, targets held and let go, targets refused, targets flashed.
CASES = [
    ("update", Package(), [drive(target=1)], EXIT_ALL_DONE, [1], [], [1]),
    ("two drives, the second first", Package(), [drive(target=1), drive(target=3)], EXIT_ALL_DONE, [1, 3], [],
     [3, 1]),
    ("boot code, queued untested", Package(), [drive(target=1, revision="BOOT", family="X")], EXIT_ALL_DONE, [1],
     [], [1]),
    ("download fails: Error 911", Package(), [drive(target=1, faults=CHUNK_FAILS)], EXIT_DOWNLOAD_FAILED, [1], [], []),
    ("commit fails, another version: Error 979", Package(), [drive(target=1, commit=OTHER_VERSION)],
     EXIT_NOTHING_FITS, [1], [], [1]),
    ("commit outlasts its time-out: Error 972", Package(model="KVA-109", update_flags=0x04, timeout=1),
     [drive(target=1, commit=TOO_SLOW)], EXIT_NOTHING_FITS, [1], [], [1]),
    ("no answer after the reload", Package(), [drive(target=1, commit=NO_ANSWER_AFTER_RELOAD)], EXIT_NOTHING_FITS,
     [1], [], [1]),
    ("identity differs: only read", Package(), [drive(target=1, identity=OTHER_IDENTITY), drive(target=2)],
     EXIT_ALL_DONE, [1, 2], [], [2]),
    ("family differs: only read", Package(), [drive(target=1, family="Q")], EXIT_NOTHING_FITS, [1], [], []),
    ("vendor probe refused in the selection", Package(),
     [drive(target=1), drive(target=2, faults=[{"kind": "probe_vendor", "nth": 2}])], EXIT_ALL_DONE, [1, 2], [],
     [1]),
    ("another program has it open", Package(), [drive(target=1, used_by_other="shared")], EXIT_NOTHING_FITS, [], [1],
     []),
    ("another program has one of two open", Package(), [drive(target=1, used_by_other="shared"), drive(target=2)],
     EXIT_ALL_DONE, [2], [1], [2]),
    ("another program holds it", Package(), [drive(target=1, used_by_other="exclusive"), drive(target=2)],
     EXIT_ALL_DONE, [2], [1], [2]),
]


class DriveHold(ProgramTest):
    def check_holds(self, result, held, refused):
        seen = events(result)
        holds = [(i, t) for i, (kind, t, status, _) in enumerate(seen) if kind == "hold" and status == SS_COMP]
        refusals = [(i, t) for i, (kind, t, status, _) in enumerate(seen) if kind == "hold" and status == SS_ERR]
        releases = [(i, t) for i, (kind, t, status, _) in enumerate(seen) if kind == "release"]
        self.assertEqual(sorted(held), sorted(t for _, t in holds), "drives held")
        self.assertEqual(sorted(refused), sorted(t for _, t in refusals), "drives refused")
        self.assertEqual(sorted(held), sorted(t for _, t in releases), "every held drive is let go once")
        self.assertTrue(all(seen[i][2] == SS_COMP for i, _ in releases))
        for at, target in holds:
            release = next(i for i, t in releases if t == target and i > at)
            commands = [i for i, (kind, t, _, _) in enumerate(seen) if kind == "exec" and t == target]
            # Before the hold: the drive list's reads only (INQUIRY, vendor probe), never a selection command.
            before = [seen[i][3] for i in commands if i < at]
            self.assertTrue(all(cdb[:2] == "12" or cdb.startswith("f30f00") for cdb in before), before)
            self.assertEqual([], [i for i in commands if i > release], "nothing sent after the release")
        for at, target in refusals:
            self.assertEqual([], [i for i, (kind, t, _, _) in enumerate(seen) if kind == "exec" and t == target
                                  and i > at], "a refused drive is sent nothing")

    def test_holds_and_releases(self):
        results = run_many(self, [(package, scenario(*drives), ["/s"]) for _, package, drives, *_ in CASES])
        for (name, _, drives, exit_code, held, refused, flashed), result in zip(CASES, results):
            with self.subTest(name):
                self.assertExit(result, exit_code)
                self.check_holds(result, held, refused)
                committed = [t["target"] for t in result.execs() if t["cdb"].startswith(COMMIT)]
                self.assertEqual(flashed, committed)

    def test_a_drive_only_read_is_let_go_before_the_next_is_examined(self):
        result = run(self, Package(), scenario(drive(target=1, identity=OTHER_IDENTITY), drive(target=2)), ["/s"])
        seen = events(result)
        kinds = [(kind, t) for kind, t, _, cdb in seen if kind != "exec" or cdb.startswith(READ_INFO)]
        self.assertEqual([("hold", 1), ("exec", 1), ("release", 1), ("hold", 2), ("exec", 2), ("release", 2)],
                         kinds)
        # Drive 2 is held from its first selection command to its refreshed line, the last command it receives.
        first = next(i for i, e in enumerate(seen) if e[0] == "exec" and e[1] == 2 and e[3].startswith(READ_INFO))
        self.assertEqual(("hold", 2), seen[first - 1][:2])
        self.assertEqual(("release", 2), seen[-1][:2])
        self.assertEqual(("exec", 2, SS_COMP, "120000002400000000000000"), seen[-2])

    def test_a_drive_in_use_elsewhere_says_why_once_and_is_sent_nothing_more(self):
        for use in ("shared", "exclusive"):
            with self.subTest(use):
                result = run(self, Package(), scenario(drive(target=1, used_by_other=use)), ["/s"])
                self.assertExit(result, EXIT_NOTHING_FITS)
                self.assertEqual(1, result.stderr.splitlines().count(OTHER_USER % 1), result.stderr)
                sent = [(t["cdb"][:6], t["status"]) for t in result.execs()]
                if use == "shared":
                    # The drive list's reads pass; the selection finds the drive taken and sends it nothing.
                    self.assertEqual([("120000", SS_COMP), ("f30f00", SS_COMP)], sent)
                else:
                    # Nothing reaches the drive at all.
                    self.assertTrue(all(status == SS_ERR for _, status in sent), sent)
                    self.assertEqual([], [t for t in result.execs() if t["data_len"] != 0])
                self.assertFalse(any(kind == "release" for kind, *_ in events(result)))


if __name__ == "__main__":
    unittest.main()
