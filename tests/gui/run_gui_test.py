#!/usr/bin/env python3
"""Real-window checks of the FLTK back-end on a virtual X server.

Scenarios:
  form-layout    the real program's main window, stamped with a package that does not start the update by
                 itself: every control's widget (kind, place in its parent, size, caption, face, enabled and
                 visible), as the back-end logs it when the window is built, equals the reference table
                 tests/data/form_layout.json; the window has the table's client size; the Update panel covers the
                 caption panel beneath it; Escape leaves the window open; a click on the version field reaches
                 the program; the Exit button, found from the table, ends it.
  nested-timers  a small form whose timer handler processes messages for a while, staying enabled: it is not
                 entered again, another timer keeps ticking meanwhile, and Return dismisses the message box.
  program        build/kalibrex: its main window (when it gets that far) is 384 x 169, and every message box
                 it shows is dismissed by Return. No real drive is touched: the simulated ASPI layer is used
                 when it is built, else a layer path that does not exist.
  program-demo   build/kalibrex-demo on the simulated layer: the main window must show, with a drive line.

Screenshots (PNG) go to --out. Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
The script starts itself again under `timeout ... xvfb-run -a`; all it needs is python3's standard library
and xvfb-run, xdotool, xwininfo, fc-list, and ImageMagick's import or xwd with convert.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

INNER = "KALIBREX_GUI_TEST_INNER"
MAIN_TITLE = r"^ Bexora3M v8\.3-Silent Mode$"
TIMER_FORM_TITLE = r"^Kalibrex timer form$"
TIMER_BOX_TITLE = r"^Kalibrex timers$"
CLIENT_SIZE = (384, 169)
LAYOUT_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "form_layout.json")
CONVERT = "/usr/bin/convert"  # another convert may come first on PATH


class Failure(Exception):
    pass


def log(text):
    print(text, flush=True)


def run(*command, check=False):
    result = subprocess.run(command, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(command)}: {result.stderr.strip()}")
    return result.stdout


def visible_windows(name_regex):
    return [int(w) for w in run("xdotool", "search", "--onlyvisible", "--name", name_regex).split()]


def geometry(window):
    info = {}
    for line in run("xwininfo", "-id", str(window)).splitlines():
        key, _, value = line.strip().partition(":")
        if key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            info[key] = int(value.strip())
    if len(info) < 4:
        return None
    return (info["Absolute upper-left X"], info["Absolute upper-left Y"], info["Width"], info["Height"])


def wait_for(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def union(*boxes):
    boxes = [b for b in boxes if b]
    left = min(b[0] for b in boxes)
    top = min(b[1] for b in boxes)
    right = max(b[0] + b[2] for b in boxes)
    bottom = max(b[1] + b[3] for b in boxes)
    return (left, top, right - left, bottom - top)


def screenshot(path, box):
    x, y, w, h = box
    crop = f"{w}x{h}+{x}+{y}"
    if shutil.which("import"):
        run("import", "-window", "root", "-crop", crop, "+repage", path, check=True)
    else:
        xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, check=True).stdout
        subprocess.run([CONVERT, "xwd:-", "-crop", crop, "+repage", path], input=xwd, check=True)
    log(f"screenshot: {path}")


def colours_in(path, box):
    x, y, w, h = box
    return int(run(CONVERT, path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%k", "info:",
                   check=True).strip())


def press(window, key):
    run("xdotool", "windowfocus", str(window))
    time.sleep(0.1)
    run("xdotool", "key", key)


def click(window, x, y):
    run("xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1")


def check_client_size(window):
    box = geometry(window)
    if not box or (box[2], box[3]) != CLIENT_SIZE:
        raise Failure(f"main window is {box and box[2:]} instead of {CLIENT_SIZE}")
    log(f"main window {window}: {box[2]} x {box[3]} at {box[0]},{box[1]}")
    return box


def dismiss_with_return(window, attempts=4, meanwhile=lambda: None):
    # On a loaded machine a box can be mapped before it takes keys: a Return that lands too early is lost, so
    # the key is sent again while that same box is still there. `meanwhile` runs on every look, so whatever
    # else the program shows while the box is open is not missed.
    def closed():
        meanwhile()
        return window not in visible_windows(".")

    for _ in range(attempts):
        press(window, "Return")
        if wait_for(closed, 3):
            return
    raise Failure(f"message box {window} is still open after Return")


def program_environment(work, layer):
    runtime = os.path.join(work, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = dict(os.environ, KALIBREX_UI="fltk", XDG_RUNTIME_DIR=runtime, KALIBREX_ASPI_LAYER=layer,
               KALIBREX_DRIVE_C=os.path.join(work, "drive_c"),
               KALIBREX_UI_LOG=os.path.join(work, "ui-log.jsonl"))
    env.pop(INNER, None)
    return env


def ui_events(path, event, control=None):
    """The UI log's events of one kind (and control), in order."""
    with open(path) as lines:
        return [e for e in map(json.loads, lines)
                if e["event"] == event and (control is None or e.get("control") == control)]


def read_layout_table():
    with open(LAYOUT_TABLE) as f:
        table = json.load(f)
    controls = [row for row in table["controls"] if row["kind"] != "Timer"]
    return table["form"], {row["name"]: row for row in controls}


def font_families():
    """The font families the X server offers through fontconfig, lower case."""
    families = set()
    for line in run("fc-list", ":", "family").splitlines():
        families.update(name.strip().lower() for name in line.split(","))
    return families


def face_for(name, families):
    """The face the back-end draws a font with: the named family when it is there, else DejaVu Sans, else
    FLTK's own sans."""
    if name.lower() in families:
        return name
    return "DejaVu Sans" if "dejavu sans" in families else "sans"


def layout_differences(events, table, families):
    """Compares the back-end's layout events with the table, field by field; returns what differs."""
    problems = []
    seen = {}
    for event in events:
        if event["control"] in seen:
            problems.append(f"{event['control']}: logged twice")
        seen[event["control"]] = event
    for name in sorted(set(seen) - set(table)):
        problems.append(f"{name}: a widget the table does not know")
    for name, row in table.items():
        event = seen.get(name)
        if event is None:
            problems.append(f"{name}: no layout event")
            continue
        want = {key: row[key] for key in ("kind", "parent", "left", "top", "width", "height", "caption", "enabled",
                                          "visible")}
        want.update(font=face_for(row["font"]["name"], families), font_height=row["font"]["height"],
                    bold=row["font"]["bold"])
        for key, value in want.items():
            if event.get(key) != value:
                problems.append(f"{name}.{key}: {event.get(key)!r} instead of {value!r}")
    return problems


def window_point(table, name):
    """The middle of a control in window coordinates, from the table."""
    row = table[name]
    x, y = row["left"] + row["width"] // 2, row["top"] + row["height"] // 2
    while row["parent"] in table:
        row = table[row["parent"]]
        x, y = x + row["left"], y + row["top"]
    return x, y


def stamp_window_program(build, work):
    """build/kalibrex with the demo image in a package that is not silent: the window stays up until Exit."""
    program = os.path.join(work, "kalibrex-window")
    image = os.path.join(build, "tools", "kalibrex-demo-image.bin")
    run(os.path.join(build, "kalibrex-pack"), "build", "--program", os.path.join(build, "kalibrex"),
        "--out", program, "--raw", image, "--model", "LVA-101", "--version", "D205", "--download-start", "0",
        "--download-length", "0x1A0000", "--chunk-size", "0x8000", "--identity-offset", "0x190000",
        "--timeout", "60", "--update-flags", "0x04", check=True)
    # The window is a module the program finds beside itself.
    shutil.copy(os.path.join(build, "libkalibrex-fltk.so"), work)
    return program


def form_layout(args):
    out = args.out
    form, table = read_layout_table()
    work = tempfile.mkdtemp(prefix="kalibrex-gui-")
    env = program_environment(work, os.path.join(args.build_dir, "libaspi-sim.so"))
    ui_log = env["KALIBREX_UI_LOG"]
    try:
        program = stamp_window_program(args.build_dir, work)
        proc = subprocess.Popen([program], env=env, cwd=work)
        try:
            windows = wait_for(lambda: visible_windows(MAIN_TITLE), 15)
            if not windows:
                raise Failure("the main window did not show")
            main = windows[0]
            box = check_client_size(main)
            if (box[2], box[3]) != (form["client_width"], form["client_height"]):
                raise Failure(f"main window is {box[2:]}, the table says {form['client_width']} x "
                              f"{form['client_height']}")

            events = ui_events(ui_log, "layout")
            problems = layout_differences(events, table, font_families())
            if problems:
                raise Failure("the window's widgets differ from tests/data/form_layout.json:\n  "
                              + "\n  ".join(problems))
            log(f"{len(events)} widgets laid out as the table says")

            time.sleep(0.3)  # let the first paint land
            shot = os.path.join(out, "form-layout.png")
            screenshot(shot, box)
            # Between the two buttons of the Update panel: plain panel face if it lies over the caption panel.
            panel, update, leave = table["pCtrl"], table["bbFlash"], table["btnExit"]
            gap = (panel["left"] + update["left"] + update["width"] + 8, panel["top"] + update["top"],
                   leave["left"] - update["left"] - update["width"] - 16, update["height"])
            if colours_in(shot, gap) != 1:
                raise Failure("the caption panel shows through the Update panel")

            press(main, "Escape")
            time.sleep(0.5)
            if main not in visible_windows(MAIN_TITLE) or proc.poll() is not None:
                raise Failure("Escape closed the window")

            click(main, *window_point(table, "eUpdate"))
            if not wait_for(lambda: ui_events(ui_log, "click", "eUpdate"), 5):
                raise Failure("a click on the version field did not reach the program")

            click(main, *window_point(table, "btnExit"))
            proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if os.path.exists(ui_log):
                shutil.copy(ui_log, os.path.join(out, "form-layout-ui-log.jsonl"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if proc.returncode != 0:
        raise Failure(f"the program ended with {proc.returncode} after Exit")


def nested_timers(args):
    out = args.out
    env = dict(os.environ, KALIBREX_UI="fltk", XDG_RUNTIME_DIR=tempfile.mkdtemp(prefix="kalibrex-gui-"))
    env.pop(INNER, None)
    proc = subprocess.Popen([args.program], stdout=subprocess.PIPE, text=True, env=env)
    try:
        boxes = wait_for(lambda: visible_windows(TIMER_BOX_TITLE), 15)
        if not boxes:
            raise Failure("no message box after the long timer handler")
        forms = visible_windows(TIMER_FORM_TITLE)
        screenshot(os.path.join(out, "timer-message-box.png"),
                   union(geometry(forms[0]) if forms else None, geometry(boxes[0])))
        dismiss_with_return(boxes[0])
        output, _ = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        shutil.rmtree(env["XDG_RUNTIME_DIR"], ignore_errors=True)
    log(output.strip())
    fields = dict(item.split("=") for item in output.split())
    if int(fields.get("timer1_ticks_during_handler", 0)) < 5:
        raise Failure("Timer1 stopped while Timer3's handler processed messages")
    if int(fields.get("timer3_entries", 0)) != 1:
        raise Failure("Timer3's handler was entered again while it ran")
    if proc.returncode != 0:
        raise Failure(f"the timer form exited with {proc.returncode}")


def boxes_announced(path):
    """How many message boxes the program has announced in its UI log: it logs each box before showing it."""
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        finished = f.read().split("\n")[:-1]  # the program may be writing the last line right now
    return sum(json.loads(line)["event"] in ("message_box", "exception") for line in finished)


def main_window_logged(path):
    """When the UI log says the program made its main window visible (ms from start), or None."""
    if not os.path.exists(path):
        return None
    shown = [e for e in ui_events(path, "set", "Form1") if e["property"] == "Visible" and e["value"] is True]
    return shown[0]["t_ms"] if shown else None


def drive_program(args, program, layer, need_main_window, prefix):
    """Runs the program until it ends: takes a screenshot of the main window when it shows, answers message
    boxes with Return, clicks Exit when the window has sat still for a while without a box.

    A window other than the main one is taken for a message box only once the UI log has announced more boxes
    than were answered: the main window, mapped between two looks, is never answered as a box."""
    out = args.out
    work = tempfile.mkdtemp(prefix="kalibrex-gui-")
    env = program_environment(work, layer)
    ui_log_path = env["KALIBREX_UI_LOG"]
    log(f"running {program} with KALIBREX_ASPI_LAYER={layer}")
    proc = subprocess.Popen([program], env=env, cwd=work)
    seen = {"main": None, "box": None, "since": None}
    boxes_seen = 0
    exit_clicked = False
    deadline = time.monotonic() + args.run_seconds

    def look_for_main():
        if seen["main"] is not None:
            return
        found = visible_windows(MAIN_TITLE)
        if found:
            seen["main"] = found[0]
            seen["box"] = check_client_size(found[0])
            time.sleep(0.3)  # let the first paint land
            screenshot(os.path.join(out, f"{prefix}-window.png"), seen["box"])
            seen["since"] = time.monotonic()

    try:
        while proc.poll() is None:
            if time.monotonic() > deadline:
                strays = [run("xdotool", "getwindowname", str(w)).strip() for w in visible_windows(".")
                          if w != seen["main"]]
                raise Failure(f"the program did not end within {args.run_seconds} s"
                              + (f"; windows still open: {strays}" if strays else ""))
            # Every visible window first, the main window's title after: a window mapped between the two
            # searches is left for the next round instead of being taken for something else.
            shown = visible_windows(".")
            look_for_main()
            main = seen["main"]
            main_visible = main is not None and main in shown
            others = [w for w in shown if w != main]
            box_geometry = geometry(others[0]) if others and boxes_announced(ui_log_path) > boxes_seen else None
            if box_geometry:
                boxes_seen += 1
                time.sleep(0.3)
                shot_box = union(seen["box"] if main_visible else None, box_geometry)
                screenshot(os.path.join(out, f"{prefix}-message-box-{boxes_seen}.png"), shot_box)
                dismiss_with_return(others[0], meanwhile=look_for_main)
                seen["since"] = time.monotonic()
            elif (main_visible and not exit_clicked and not others
                  and time.monotonic() - seen["since"] > args.settle_seconds):
                click(main, 8 + 248 + 50, 64 + 8 + 15)  # Exit, on the Update panel
                exit_clicked = True
            time.sleep(0.1)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        ui_log = os.path.join(out, f"{prefix}-ui-log.jsonl")
        if os.path.exists(ui_log_path):
            shutil.copy(ui_log_path, ui_log)
        shutil.rmtree(work, ignore_errors=True)
    log(f"program ended with status {proc.returncode}; message boxes answered: {boxes_seen}")
    if need_main_window and seen["main"] is None:
        logged = main_window_logged(ui_log) if os.path.exists(ui_log) else None
        raise Failure("the main window never showed" +
                      (f" (the UI log has it made visible at {logged} ms)" if logged is not None else ""))
    if seen["main"] is None and boxes_seen == 0:
        raise Failure("the program showed neither its window nor a message box")
    return ui_log


def program(args):
    build = os.path.abspath(args.build_dir)  # the program loads a layer only by its absolute path
    layer = os.path.join(build, "libaspi-sim.so")
    if not os.path.exists(layer):
        layer = os.path.join(build, "no-aspi-layer-here.so")  # never the real drives from a test
    drive_program(args, os.path.join(build, "kalibrex"), layer, False, "program")


def program_demo(args):
    build = os.path.abspath(args.build_dir)  # the program loads a layer only by its absolute path
    demo = os.path.join(build, "kalibrex-demo")
    layer = os.path.join(build, "libaspi-sim.so")
    if not (os.path.exists(demo) and os.path.exists(layer)):
        log("FAIL: kalibrex-demo or libaspi-sim.so is not built")
        return 1
    ui_log = drive_program(args, demo, layer, True, "program-demo")
    with open(ui_log) as lines:
        if not any('"event":"add_item","control":"cbDrv"' in line for line in lines):
            raise Failure("no drive line was added to the list")
    return 0


SCENARIOS = {"form-layout": form_layout, "nested-timers": nested_timers, "program": program,
             "program-demo": program_demo}


def parse():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scenario", choices=sorted(SCENARIOS))
    parser.add_argument("--program", help="the timer form (nested-timers)")
    parser.add_argument("--build-dir", help="the build tree holding kalibrex and the layers")
    parser.add_argument("--out", required=True, help="where screenshots and logs go")
    parser.add_argument("--timeout", type=int, default=120, help="seconds for the whole run")
    parser.add_argument("--run-seconds", type=int, default=60, help="seconds the program may run")
    parser.add_argument("--settle-seconds", type=float, default=2.0,
                        help="seconds the main window sits still before Exit is clicked")
    args = parser.parse_args()
    if args.build_dir:
        args.build_dir = os.path.abspath(args.build_dir)  # the programs run in a directory of their own
    return args


def main():
    args = parse()
    if os.environ.get(INNER) != "1":
        missing = [t for t in ("xvfb-run", "xdotool", "xwininfo", "fc-list", "timeout") if not shutil.which(t)]
        if not shutil.which("import") and not (shutil.which("xwd") and os.path.exists(CONVERT)):
            missing.append("import (or xwd and convert)")
        if not os.path.exists(CONVERT):
            missing.append(CONVERT)
        if missing:
            log("FAIL: missing " + ", ".join(missing) + " (scripts/install-deps.sh installs them)")
            return 1
        os.makedirs(args.out, exist_ok=True)
        # -noreset: a server that resets whenever its last client leaves can refuse the program's
        # connection while the script's own short-lived xdotool connections come and go.
        server = "-screen 0 800x600x24 -noreset"
        command = ["timeout", "-k", "5", str(args.timeout), "xvfb-run", "-a", "-s", server,
                   sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        status = subprocess.call(command, env=dict(os.environ, **{INNER: "1"}))
        if status == 124:
            log(f"FAIL: no result within {args.timeout} s")
            return 1
        return status
    try:
        status = SCENARIOS[args.scenario](args) or 0
    except (Failure, subprocess.SubprocessError, OSError) as error:
        log(f"FAIL: {error}")
        return 1
    if status == 0:
        log("PASS")
    return status


if __name__ == "__main__":
    sys.exit(main())
