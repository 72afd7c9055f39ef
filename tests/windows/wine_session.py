"""The Wine session the Windows tests share: one prefix, one wineserver kept running, one virtual X display.

    wine_session.py start    makes and prepares the prefix, starts the wineserver and Xvfb
    wine_session.py stop     ends both

Environment: KALIBREX_WINE_SESSION (the session's folder), KALIBREX_BUILD_DIR (the Windows build). The
prefix is kept between sessions; a new one takes some seconds and about 600 MB.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile

SESSION = os.environ["KALIBREX_WINE_SESSION"]
BUILD_DIR = os.environ["KALIBREX_BUILD_DIR"]
PREFIX = os.path.join(SESSION, "prefix")
DISPLAY_FILE = os.path.join(SESSION, "display")
XVFB_PID_FILE = os.path.join(SESSION, "xvfb.pid")
WINE_FONTS = "/usr/share/wine/fonts"

# The virtual desktop of the window test's screenshot, and the Windows versions some program names report:
# Wine answers GetVersionExA per program name, so copies under these names run as on those systems.
REGISTRY = r"""REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"kalibrex-shot"="640x400"

[HKEY_CURRENT_USER\Software\Wine\AppDefaults\kalibrex-win95.exe]
"Version"="win95"

[HKEY_CURRENT_USER\Software\Wine\AppDefaults\kalibrex-win98.exe]
"Version"="win98"

[HKEY_CURRENT_USER\Software\Wine\AppDefaults\kalibrex-nt40.exe]
"Version"="nt40"

[HKEY_CURRENT_USER\Software\Wine\AppDefaults\kalibrex-win2k.exe]
"Version"="win2k"

[HKEY_CURRENT_USER\Software\Wine\AppDefaults\kalibrex-winxp.exe]
"Version"="winxp"
"""


def wine_env():
    env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("DISPLAY", None)
    return env


def run(command, timeout):
    # Output goes to a log of the session, never to the caller's pipes: the wineserver and the services it
    # starts stay behind, and whoever reads those pipes (CTest) would wait for them to close.
    with open(os.path.join(SESSION, "wine.log"), "ab") as log:
        subprocess.run(command, env=wine_env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True,
                       timeout=timeout)


def start_xvfb():
    """A display of our own for the windowed runs; its number is written to the session folder."""
    if not shutil.which("Xvfb"):
        print("Xvfb is not installed: the windowed Wine runs will fail (run scripts/install-deps.sh)")
        return
    read_end, write_end = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        number = pipe.readline().strip()
    if not number:
        proc.kill()
        print("Xvfb did not start: the windowed Wine runs will fail")
        return
    with open(DISPLAY_FILE, "w") as f:
        f.write(f":{number}\n")
    with open(XVFB_PID_FILE, "w") as f:
        f.write(f"{proc.pid}\n")
    print(f"Xvfb on :{number}")


def start():
    if not shutil.which("wine") or not shutil.which("wineserver"):
        sys.exit("wine is not installed: run scripts/install-deps.sh")
    stop()
    os.makedirs(PREFIX, exist_ok=True)
    # The server first, kept running: every later wine command of the session uses it.
    run(["wineserver", "-p"], timeout=60)
    if not os.path.exists(os.path.join(PREFIX, "system.reg")):
        print("making the Wine prefix", PREFIX)
        run(["wineboot", "-i"], timeout=600)
    with tempfile.NamedTemporaryFile("w", suffix=".reg", dir=SESSION, delete=False) as f:
        f.write(REGISTRY)
    try:
        run(["wine", "regedit", "/S", f.name], timeout=120)
    finally:
        os.unlink(f.name)
    # Wine's own fonts (fonts-wine), where this Wine build looks: the window frame's buttons are drawn with
    # its Marlett.
    fonts = os.path.join(PREFIX, "drive_c", "windows", "Fonts")
    if os.path.isdir(WINE_FONTS):
        os.makedirs(fonts, exist_ok=True)
        for name in os.listdir(WINE_FONTS):
            if not os.path.exists(os.path.join(fonts, name)):
                shutil.copyfile(os.path.join(WINE_FONTS, name), os.path.join(fonts, name))
    # The system's own ASPI layer, for the runs that report a major version 4 and load it from there.
    system32 = os.path.join(PREFIX, "drive_c", "windows", "system32")
    shutil.copyfile(os.path.join(BUILD_DIR, "sim", "wnaspi32.dll"), os.path.join(system32, "wnaspi32.dll"))
    start_xvfb()


def stop():
    if os.path.isdir(PREFIX):
        subprocess.run(["wineserver", "-k"], env=wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    try:
        with open(XVFB_PID_FILE) as f:
            pid = int(f.read())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            if f.read().startswith(b"Xvfb"):
                os.kill(pid, signal.SIGTERM)
    except (FileNotFoundError, ValueError, ProcessLookupError):
        pass
    for path in (XVFB_PID_FILE, DISPLAY_FILE):
        if os.path.exists(path):
            os.unlink(path)


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]]()
