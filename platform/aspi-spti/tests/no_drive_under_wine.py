"""The Windows program with the pass-through wnaspi32.dll beside it, on a machine without drives, under Wine.

Environment: KALIBREX_WINDOWS_BUILD_DIR names the Windows build tree and WINEPREFIX its Wine prefix (set by CTest).
"""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["KALIBREX_WINDOWS_BUILD_DIR"]
PROGRAM = os.path.join(BUILD_DIR, "kalibrex-demo.exe")
REAL_LAYER = os.path.join(BUILD_DIR, "real", "wnaspi32.dll")

EXIT_NO_DRIVE = 259


def wine_path(path):
    """Wine's Z: drive is the Unix root."""
    return "Z:" + path.replace("/", "\\")


def ui_events(path):
    import json
    with open(path, encoding="utf-8") as log:
        return [json.loads(line) for line in log if line.strip()]


class NoDriveWithTheRealLayer(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="kalibrex-spti-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        shutil.copy(PROGRAM, self.folder)
        shutil.copy(REAL_LAYER, self.folder)

    def run_program(self):
        env = dict(os.environ)
        # The file beside the program, not Wine's own ASPI layer. +loaddll and +file show what was loaded and
        # which devices the layer tried.
        env["WINEDLLOVERRIDES"] = "wnaspi32=n;mscoree,mshtml="
        env["WINEDEBUG"] = "-all,+loaddll,+file"
        env["KALIBREX_UI_LOG"] = wine_path(os.path.join(self.folder, "ui.jsonl"))
        result = subprocess.run(
            ["xvfb-run", "-a", "wine", os.path.join(self.folder, "kalibrex-demo.exe"), "/lfo"],
            cwd=self.folder, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=180)
        return result.returncode, result.stderr.decode("utf-8", "replace")

    def test_reports_no_drive_as_the_program_does(self):
        code, trace = self.run_program()

        # The layer in the program's folder was loaded, and it looked for every CD-ROM device it scans.
        loaded = re.findall(r'Loaded L"([^"]*wnaspi32\.dll)" at \w+: (\w+)', trace)
        self.assertEqual(loaded, [(wine_path(os.path.join(self.folder, "wnaspi32.dll")).replace("\\", "\\\\"),
                                   "native")])
        tried = set(re.findall(r'CreateFileW L"\\\\\\\\\.\\\\(CdRom\d+)"', trace))
        self.assertEqual(tried, {"CdRom%d" % n for n in range(32)})
        self.assertNotIn("Unhandled exception", trace)

        # No drive: exit code 259 (Wine passes on its low 8 bits; the file holds it whole), the drive list and the
        # buttons hidden so that "Can't recognize device!" shows, no message box, termination.
        self.assertEqual(code, EXIT_NO_DRIVE % 256)
        with open(os.path.join(self.folder, "outfile"), "rb") as exit_file:
            self.assertEqual(exit_file.read().replace(b"\r\n", b"\n"), b"259 \n")
        events = ui_events(os.path.join(self.folder, "ui.jsonl"))
        hidden = {e["control"] for e in events if e.get("property") == "Visible" and e.get("value") is False}
        self.assertLessEqual({"cbDrv", "pCtrl"}, hidden)
        self.assertEqual([e for e in events if e["event"] == "message_box"], [])
        self.assertEqual(events[-1]["event"], "terminate")


if __name__ == "__main__":
    unittest.main()
