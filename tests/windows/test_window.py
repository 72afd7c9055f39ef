"""The native window under Wine, looked at from outside (kx-look) on the session's X display: title, frame,
client size, the controls as the layout places them, a run's message boxes answered, and a screenshot of
the window (gui/window-win32.png in the build tree)."""
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "e2e"))

import wine_run  # noqa: E402
from kx import (APPLICATION_TITLE, BUILD_DIR, EXIT_ALL_DONE, EXIT_NOTHING_FITS, FORM_CAPTION, Package,  # noqa: E402
                ProgramTest, Run, Workdir, drive, kill, look_at, low8, read_text, run, scenario, start, wait_for)

CHUNK = "f30f82"
SCREENSHOT = os.path.join(BUILD_DIR, "gui", "window-win32.png")
SCREENSHOT_DESKTOP = "kalibrex-shot"  # a virtual desktop with a frame drawn round the window (wine_session.py)
ERROR_979 = "Error 979!!!\nPlease contact your vendor immediately!"

LAYOUT_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "form_layout.json")
# The window class that shows each kind of control.
WINDOW_CLASS = {"ComboBox": "ComboBox", "Panel": "KalibrexPanel", "GlyphButton": "Button", "Button": "Button",
                "Edit": "Edit", "Label": "Static", "ProgressBar": "msctls_progress32",
                "StatusBar": "msctls_statusbar32"}
FIRST_ID = 100  # the controls' child-window ids count from here, in declaration order


def layout_table():
    """The main window's reference layout: the form, and its controls (timers left out) in declaration order."""
    with open(LAYOUT_TABLE) as f:
        table = json.load(f)
    return table["form"], [row for row in table["controls"] if row["kind"] != "Timer"]


def slow_commit_drive():
    """A drive whose flash programming outlasts a command time-out of 2 s, on a layer that lets it."""
    late = drive(commit={"result": "success", "delay_s": 4.5})
    return scenario(adapters=[{"name": "SLOW", "max_targets": 8, "enforces_timeouts": False, "devices": [late]}])


def screenshot(box, path):
    """The window as the X display shows it: Wine draws the frame itself on its virtual desktop."""
    x, y, width, height = box
    os.makedirs(os.path.dirname(path), exist_ok=True)
    display = wine_run.session_display()
    if shutil.which("import"):
        command = ["import", "-display", display, "-window", "root", "-crop", f"{width}x{height}+{x}+{y}",
                   "+repage", path]
    else:
        command = ["sh", "-c", f"xwd -display {display} -root -silent | /usr/bin/convert xwd:- -crop "
                               f"{width}x{height}+{x}+{y} +repage {path}"]
    subprocess.run(command, check=True, timeout=60)


class Window(ProgramTest):
    def test_the_window_its_controls_and_a_runs_message_boxes(self):
        wd = Workdir(self)
        wd.desktop = SCREENSHOT_DESKTOP
        proc, _ = start(self, Package(silent=False, timeout=2), slow_commit_drive(), workdir=wd, window=True)
        form = look_at(wd, "form", FORM_CAPTION, "30000")
        self.assertIsNotNone(form, "the window did not show")

        design, controls_table = layout_table()
        self.assertEqual([design["client_width"], design["client_height"]], form["client"])
        self.assertEqual(APPLICATION_TITLE, form["owner"])
        self.assertEqual((True, True, False, False, True),
                         (form["system_menu"], form["minimize_box"], form["maximize_box"], form["sizable"],
                          form["topmost"]))
        id_of = {row["name"]: FIRST_ID + i for i, row in enumerate(controls_table)}
        controls = {c["id"]: c for c in form["controls"]}
        self.assertEqual(sorted(id_of.values()), sorted(controls))
        # As the program logged them when it built the window, read back from its own windows.
        logged = {u["control"]: u for u in Run(wd.path, 0, "").ui if u["event"] == "layout"}
        self.assertEqual([row["name"] for row in controls_table], list(logged))
        for row in controls_table:
            with self.subTest(row["name"]):
                place = [row["left"], row["top"], row["width"], row["height"]]
                # From outside.
                control = controls[id_of[row["name"]]]
                self.assertEqual(WINDOW_CLASS[row["kind"]].lower(), control["class"].lower())
                self.assertEqual(id_of.get(row["parent"], 0), control["parent_id"])
                self.assertEqual(place, control["rect"])
                # From the program's log, as the window was built (before creation changed anything).
                event = logged[row["name"]]
                self.assertEqual((row["kind"], row["parent"], place, row["caption"], row["enabled"], row["visible"],
                                  row["font"]["height"], row["font"]["bold"]),
                                 (event["kind"], event["parent"], [event[k] for k in ("left", "top", "width", "height")],
                                  event["caption"], event["enabled"], event["visible"], event["font_height"],
                                  event["bold"]))
                self.assertTrue(event["font"])  # the face drawn with: Verdana, or what Wine puts in its place
        texts = {name: controls[id_of[name]]["text"] for name in ("bbFlash", "btnExit", "Label2", "eUpdate", "cbDrv")}
        self.assertEqual({"bbFlash": "Update", "btnExit": "Exit", "Label2": "Update F/W to ", "eUpdate": "D205",
                          "cbDrv": "ZEB     DVD-RW KX-20    D104"}, texts)
        # The drive was recognized: the Update panel shows, over the caption panel.
        self.assertTrue(controls[id_of["pCtrl"]]["visible"])
        self.assertTrue(controls[id_of["bbFlash"]]["enabled"])
        self.assertEqual(1, controls[id_of["cbDrv"]]["lines"])

        screenshot(form["window"], SCREENSHOT)
        self.assertGreater(os.path.getsize(SCREENSHOT), 0)

        self.assertIsNotNone(look_at(wd, "click", FORM_CAPTION, str(id_of["bbFlash"])))
        time_out = look_at(wd, "box", "60000")
        self.assertEqual({"caption": "OK", "text": "Time Out", "icon": False, "owner": FORM_CAPTION}, time_out)
        # Still in the run: its window has no system menu, the one box is over it.
        self.assertFalse(look_at(wd, "form", FORM_CAPTION, "5000")["system_menu"])
        error = look_at(wd, "box", "60000")
        self.assertEqual({"caption": APPLICATION_TITLE, "text": ERROR_979, "icon": False, "owner": FORM_CAPTION}, error)

        proc.wait(timeout=60)
        self.assertEqual(low8(EXIT_NOTHING_FITS), proc.returncode)
        logged = [(u["text"], u["caption"], u["icon"]) for u in Run(wd.path, proc.returncode, "").boxes()]
        self.assertEqual([("Time Out", "OK", "none"), (ERROR_979, "", "none")], logged)

    def test_a_silent_package_starts_the_run_from_its_timer(self):
        result = run(self, Package(silent=True), scenario(drive()), window=True)
        self.assertExit(result, EXIT_ALL_DONE)
        self.assertIn(True, result.sets("Form1", "Visible"))
        self.assertEqual(1, result.sets("Timer3", "Tag")[0])
        self.assertEqual(52, len(result.execs_of(CHUNK)))


class EndOfSession(ProgramTest):
    """Shutdown and log-off do not end a flash: while a drive is being written the program declines the end of
    the session (with a reason Windows shows); otherwise it lets the session end."""

    def test_the_session_may_not_end_while_a_drive_is_written(self):
        cases = [
            # (name, package, drive, what shows once the moment has come, allowed)
            ("waiting for the Update button", Package(silent=False), drive(), "layout", True),
            ("during the commit", Package(silent=True), drive(commit={"result": "success", "delay_s": 6}),
             "Update...", False),
        ]
        for name, package, the_drive, moment, allowed in cases:
            with self.subTest(name):
                wd = Workdir(self)
                proc, _ = start(self, package, scenario(the_drive), workdir=wd, window=True)
                self.assertTrue(wait_for(lambda: moment in read_text(wd.file("ui.jsonl")), timeout=60), moment)
                self.assertEqual({"allowed": allowed}, look_at(wd, "endsession", APPLICATION_TITLE))
                if allowed:
                    continue
                proc.wait(timeout=120)
                self.assertEqual(0, proc.returncode, "declining the end of the session does not disturb the run")
                self.assertIn("Update Successful", Run(wd.path, 0, "").sets("StatusBar1", "SimpleText"))

    # One run per test: a run that writes c:\\kv holds it until its test ends.
    def test_a_session_that_ends_all_the_same_during_the_commit_leaves_259_written(self):
        self.end_the_session_all_the_same(Package(silent=True, exit_code_file=True),
                                          drive(commit={"result": "success", "delay_s": 6}), "Update...", "259")

    def test_a_session_that_ends_all_the_same_before_the_update_leaves_its_code_written(self):
        self.end_the_session_all_the_same(Package(silent=False, exit_code_file=True), drive(), "layout", "0")

    def end_the_session_all_the_same(self, package, the_drive, moment, code):
        wd = Workdir(self)
        proc, _ = start(self, package, scenario(the_drive), workdir=wd, window=True)
        self.assertTrue(wait_for(lambda: moment in read_text(wd.file("ui.jsonl")), timeout=60), moment)
        look_at(wd, "endsession", APPLICATION_TITLE, "force")
        # Windows may end the process as soon as it has been told; so does the test.
        kill(proc)
        written = read_text(wd.file(os.path.join("c", "kv", "bin", "logs", "zvtExitCode.txt")))
        self.assertEqual(f"{code} \n", written.replace("\r", ""))

if __name__ == "__main__":
    unittest.main()
