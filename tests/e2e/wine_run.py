"""Running the Windows program under Wine for the end-to-end tests (KALIBREX_TARGET=windows).

The tests share one Wine session (tests/windows/wine_session.py): one prefix, one wineserver, one Xvfb display.
Every run gets a desktop of its own (kx-desktop.exe): the program lets one copy run per desktop, and copies of
different tests must never find each other. A run without a window has no display at all; a windowed run gets
the session's display. The prefix's
c:\\kv is lent to one run at a time: the run's own folder is moved there and back.
"""
import contextlib
import fcntl
import os
import shutil

SESSION = os.environ.get("KALIBREX_WINE_SESSION", "")
PREFIX = os.path.join(SESSION, "prefix")
HELPERS = os.environ.get("KALIBREX_WINDOWS_HELPERS", "")
KX_DESKTOP = os.path.join(HELPERS, "kx-desktop.exe")
KX_LOOK = os.path.join(HELPERS, "kx-look.exe")
DRIVE_C_LOCK = os.path.join(SESSION, "drive-c.lock")

# The environment variables that carry paths into the program and its layer.
PATH_VARIABLES = ("KALIBREX_SIM_SCENARIO", "KALIBREX_SIM_TRANSCRIPT", "KALIBREX_UI_LOG")


def windows_path(path):
    """The name Wine gives a path of this machine: drive Z: is its root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def session_display():
    try:
        with open(os.path.join(SESSION, "display")) as f:
            return f.read().strip()
    except FileNotFoundError:
        raise AssertionError("no X display in the Wine session for a windowed run: is Xvfb installed, and did "
                             "windows.session.start run?") from None


def wine_environment(env, window):
    env = dict(env)
    for name in PATH_VARIABLES:
        if name in env:
            env[name] = windows_path(env[name])
    # The Windows program loads its layer from its own folder and writes to the real c:\; these do not apply.
    for name in ("KALIBREX_ASPI_LAYER", "KALIBREX_DRIVE_C", "DISPLAY"):
        env.pop(name, None)
    env.update({"WINEPREFIX": PREFIX, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "wnaspi32=n;mscoree,mshtml="})
    if window:
        env["DISPLAY"] = session_display()
        env["KALIBREX_UI"] = "win32"
    return env


def command(program, args, desktop=None):
    if desktop:
        return ["wine", KX_DESKTOP, desktop, program, *args]
    return ["wine", program, *args]


def place_beside(program, layer):
    """The simulated layer goes where the program loads it from: its own folder."""
    target = os.path.join(os.path.dirname(program), "wnaspi32.dll")
    if os.path.exists(target):
        return
    try:
        os.link(layer, target)
    except OSError:
        shutil.copyfile(layer, target)


def writes_log_file(program, marker, stamp_size):
    """True when the package stamped into `program` asks for c:\\kv\\bin\\logs\\zvtExitCode.txt."""
    with open(program, "rb") as f:
        binary = f.read()
    at = binary.find(marker)
    if at < 0:
        return False
    return binary[at + len(marker) + stamp_size - 1] != 0


@contextlib.contextmanager
def drive_c(workdir, drive_c_root=None):
    """Lends the prefix's c:\\kv to one run: <root>/kv, where <root> is the run's own c folder (or the given
    stand-in for c:\\; a file there makes c:\\kv impossible to make), is moved into the prefix for the run and
    back after it, and meanwhile <root>/kv leads there. Moved, not linked: the program refuses a link on the way
    to its log folder, so whatever the test planted there (a link included) is what the program finds."""
    root = drive_c_root or os.path.join(workdir, "c")
    lent = os.path.join(PREFIX, "drive_c", "kv")
    with open(DRIVE_C_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            _remove(lent)
            if os.path.isfile(root):
                shutil.copyfile(root, lent)
                yield
                return
            own = os.path.join(root, "kv")
            if not os.path.lexists(own):
                os.makedirs(own)
            shutil.move(own, lent)
            os.symlink(lent, own)
            try:
                yield
            finally:
                os.unlink(own)
                shutil.move(lent, own)
        finally:
            _remove(lent)
            fcntl.flock(lock, fcntl.LOCK_UN)


def _remove(path):
    if os.path.islink(path) or os.path.isfile(path):
        os.unlink(path)
    elif os.path.isdir(path):
        shutil.rmtree(path)
