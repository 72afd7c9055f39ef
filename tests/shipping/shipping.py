"""Helpers of the shipping tests: the build tree, running an installed or bundled program without letting it
reach a real drive, and what a program file needs from the dynamic loader.

Environment: KALIBREX_BUILD_DIR and KALIBREX_SOURCE_DIR (set by CTest).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

BUILD_DIR = os.environ.get("KALIBREX_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
SOURCE_DIR = os.environ.get("KALIBREX_SOURCE_DIR", os.path.join(HERE, "..", ".."))
PACK_TOOL = os.path.join(BUILD_DIR, "kalibrex-pack")
DEMO_PROGRAM = os.path.join(BUILD_DIR, "kalibrex-demo")
SIM_LAYER = os.path.join(BUILD_DIR, "libaspi-sim.so")

# The shared libraries every Debian 12 system has, down to a minimal (minbase) root: the C library's parts, the
# C++ runtime and zlib (the package tools depend on them).
MINIMAL_DEBIAN_12 = {
    "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0", "librt.so.1", "ld-linux-x86-64.so.2",
    "libstdc++.so.6", "libgcc_s.so.1", "libz.so.1",
}
# The X client libraries the program's window uses. The program is one file that decides at start whether to
# open a window, so the loader needs them even for a run in the terminal; the user README names their packages.
X_CLIENT = re.compile(r"^lib(X[a-z0-9]*|fontconfig)\.so\.\d+$")


def needed_libraries(path):
    """The NEEDED entries of an ELF file's dynamic section."""
    out = subprocess.run(["readelf", "-d", "--wide", path], check=True, capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def package_of_library(soname):
    """The Debian package that holds the shared library the loader finds for `soname`."""
    listing = subprocess.run(["ldconfig", "-p"], check=True, capture_output=True, text=True).stdout
    match = re.search(r"^\s*" + re.escape(soname) + r" \(libc6,x86-64\) => (\S+)$", listing, re.M)
    assert match, f"{soname} is not installed"
    real = os.path.realpath(match[1])
    owner = subprocess.run(["dpkg-query", "-S", real], capture_output=True, text=True)
    assert owner.returncode == 0, f"no package holds {real}"
    return owner.stdout.split(":")[0]


def program_env(workdir, layer=None, extra=None):
    """The environment of one run: no display, a fresh c:\\ and lock directory, and the drive layer to use
    (None: the program's own choice)."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("KALIBREX_") and k != "DISPLAY"}
    os.makedirs(os.path.join(workdir, "run"), mode=0o700, exist_ok=True)
    env.update({
        "KALIBREX_UI": "headless",
        "KALIBREX_DRIVE_C": os.path.join(workdir, "c"),
        "XDG_RUNTIME_DIR": os.path.join(workdir, "run"),
        "KALIBREX_INHIBIT_BUS_ADDRESS": "unix:path=" + os.path.join(workdir, "no-bus"),
    })
    if layer:
        env["KALIBREX_ASPI_LAYER"] = layer
    env.update(extra or {})
    return env


def optical_sg_devices():
    base = "/sys/class/scsi_generic"
    found = []
    for name in sorted(os.listdir(base)) if os.path.isdir(base) else []:
        try:
            with open(os.path.join(base, name, "device", "type")) as f:
                if f.read().strip() == "5":
                    found.append(name)
        except OSError:
            pass
    return found


def run_without_real_drives(testcase, command, env, cwd):
    """Runs `command` with the layer for real drives where it cannot reach one: in a mount namespace whose
    /sys/class is empty, so the layer finds no SCSI generic device. Where no such namespace can be made, it runs
    as it is only if the computer has no optical drive at all; otherwise the test fails rather than send a
    real drive the program's commands."""
    isolate = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs none /sys/class && exec "$@"', "sh"]
    if shutil.which("unshare") and subprocess.run(isolate + ["true"], capture_output=True).returncode == 0:
        command = isolate + list(command)
    else:
        testcase.assertEqual([], optical_sg_devices(),
                             "this computer has optical drives and no mount namespace can hide them: the test "
                             "will not run the layer for real drives here")
    return subprocess.run(command, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120)


def loaded_layers(ld_debug_output):
    """The libaspi-* files the dynamic loader opened, from LD_DEBUG=files output."""
    return re.findall(r"file=(\S*libaspi-[a-z]+\.so) \[0\];\s+dynamically loaded", ld_debug_output)


def fresh_dir(testcase, prefix):
    path = tempfile.mkdtemp(prefix=prefix)
    testcase.addCleanup(shutil.rmtree, path, True)
    return path


# ---- a minimal Debian 12 root: no X, no desktop ----

MINIMAL_ROOT_CACHE = os.environ.get("KALIBREX_MINIMAL_ROOT_CACHE", os.path.join(BUILD_DIR, "minimal-root"))
DEBIAN_MIRROR = os.environ.get("KALIBREX_DEBIAN_MIRROR", "http://deb.debian.org/debian")


def minimal_root():
    """A minbase Debian 12 root made once by mmdebstrap from Debian's packages and kept in MINIMAL_ROOT_CACHE
    (about 300 MB). It is made in a scratch folder and renamed, so an interrupted run leaves no half root."""
    root = os.path.join(MINIMAL_ROOT_CACHE, "root")
    if os.path.isfile(os.path.join(root, "etc", "debian_version")):
        return root
    assert shutil.which("mmdebstrap"), "mmdebstrap is missing (scripts/install-deps.sh installs it)"
    os.makedirs(MINIMAL_ROOT_CACHE, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="making-", dir=MINIMAL_ROOT_CACHE)
    made = subprocess.run(["mmdebstrap", "--variant=minbase", "--quiet", "bookworm", os.path.join(scratch, "root"),
                           DEBIAN_MIRROR], capture_output=True, text=True)
    assert made.returncode == 0, "mmdebstrap failed:\n" + made.stderr[-3000:]
    os.rename(os.path.join(scratch, "root"), root)
    shutil.rmtree(scratch, ignore_errors=True)
    return root


def run_in_root(root, mounted, command, env):
    """Runs `command` (paths as seen inside) in `root` with the folder `mounted` at /mnt, in namespaces of its
    own (the cached root itself is never changed), with /proc of its own and the host's /dev."""
    script = ('root=$1 mounted=$2; shift 2; mount --bind "$mounted" "$root/mnt" && mount -t proc proc "$root/proc" '
              '&& mount --rbind /dev "$root/dev" && chroot "$root" "$@"')
    return subprocess.run(["unshare", "-rmpf", "sh", "-c", script, "sh", root, mounted, *command], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
