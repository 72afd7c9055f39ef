"""The kernel rig: a Debian kernel booted in QEMU (TCG, no KVM), with an initramfs holding busybox, the SCSI
modules, the project's binaries and the shared libraries they load. The guest runs cases (guest_init.sh) against
real /dev/sgN devices and leaves its results as a tar archive on an output disk, read back here.

Environment: KALIBREX_BUILD_DIR names the build tree; the kernel package is fetched once through apt into
<build>/kernel-rig (or KALIBREX_KERNEL_CACHE) and kept there.
"""
import glob
import io
import os
import re
import shutil
import stat
import subprocess
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.path.abspath(os.environ.get("KALIBREX_BUILD_DIR", os.path.join(HERE, "..", "..", "build")))
CACHE_DIR = os.environ.get("KALIBREX_KERNEL_CACHE", os.path.join(BUILD_DIR, "kernel-rig"))
BUSYBOX = "/bin/busybox"

# Modules every machine loads, in this order after their own dependencies: sg first, so that the generic devices
# are numbered in the order the host adapters find their drives.
BASE_MODULES = ["sg", "sr_mod", "virtio_pci", "virtio_blk"]
TCMU_MODULES = ["target_core_user", "tcm_loop"]


class RigError(Exception):
    pass


def _run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


# ---- the kernel package ----

def kernel_package_name():
    def depends():
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        found = re.search(r"Depends: (linux-image-[0-9][^\s]*)", out)
        return found.group(1) if found else None
    name = depends()
    if name is None:  # a machine whose package lists were never fetched
        _run(["apt-get", "update", "-qq"])
        name = depends()
    if name is None:
        raise RigError("apt knows no linux-image-amd64 package")
    return name


def fetch_kernel():
    """The extracted kernel package (not installed): returns (vmlinuz path, modules directory)."""
    root = os.path.join(CACHE_DIR, "kernel-root")
    kernels = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))
    if not kernels:
        download = os.path.join(CACHE_DIR, "download")
        shutil.rmtree(download, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(download)
        try:  # apt's download sandbox user must be able to write there
            shutil.chown(download, user="_apt")
        except (LookupError, PermissionError):
            pass
        _run(["apt-get", "download", "-qq", kernel_package_name()], cwd=download)
        debs = glob.glob(os.path.join(download, "*.deb"))
        if len(debs) != 1:
            raise RigError("apt-get download left %d packages" % len(debs))
        _run(["dpkg-deb", "-x", debs[0], root])
        shutil.rmtree(download)
        kernels = sorted(glob.glob(os.path.join(root, "boot", "vmlinuz-*")))
    vmlinuz = kernels[-1]
    version = os.path.basename(vmlinuz)[len("vmlinuz-"):]
    return vmlinuz, os.path.join(root, "lib", "modules", version)


def fetch_packages(name, packages):
    """Debian packages extracted (not installed) into one directory of the cache, fetched once through apt:
    returns that directory."""
    root = os.path.join(CACHE_DIR, name + "-root")
    complete = os.path.join(root, ".complete")
    if not os.path.exists(complete):
        download = os.path.join(CACHE_DIR, name + "-download")
        shutil.rmtree(download, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(download)
        try:
            shutil.chown(download, user="_apt")
        except (LookupError, PermissionError):
            pass
        try:
            _run(["apt-get", "download", "-qq", *packages], cwd=download)
        except subprocess.CalledProcessError:
            _run(["apt-get", "update", "-qq"])
            _run(["apt-get", "download", "-qq", *packages], cwd=download)
        debs = glob.glob(os.path.join(download, "*.deb"))
        if len(debs) != len(packages):
            raise RigError("apt-get download left %d packages for %d names" % (len(debs), len(packages)))
        for deb in debs:
            _run(["dpkg-deb", "-x", deb, root])
        shutil.rmtree(download)
        with open(complete, "w"):
            pass
    return root


# ---- modules ----

def _module_files(module_dir):
    files = {}
    for path in glob.glob(os.path.join(module_dir, "kernel", "**", "*.ko*"), recursive=True):
        name = os.path.basename(path).split(".ko")[0].replace("-", "_")
        files[name] = path
    return files


def _module_bytes(path):
    if path.endswith(".xz"):
        return _run(["xz", "-dc", path]).stdout
    if path.endswith(".zst"):
        return _run(["zstd", "-qdc", path]).stdout
    with open(path, "rb") as f:
        return f.read()


def _depends(data, scratch):
    """The depends= list of a module's .modinfo section (the package ships no modules.dep)."""
    with open(scratch, "wb") as f:
        f.write(data)
    info = _run(["objcopy", "-O", "binary", "--only-section=.modinfo", scratch, "/dev/stdout"]).stdout
    for entry in info.split(b"\0"):
        if entry.startswith(b"depends="):
            return [d.decode().replace("-", "_") for d in entry[len(b"depends="):].split(b",") if d]
    return []


def resolve_modules(module_dir, wanted, scratch_dir):
    """[(file name, bytes)] of `wanted` and what they need, each after its dependencies."""
    files = _module_files(module_dir)
    order, seen = [], set()
    scratch = os.path.join(scratch_dir, "module.ko")

    def add(name):
        name = name.replace("-", "_")
        if name in seen:
            return
        seen.add(name)
        if name not in files:
            raise RigError("module %s is not in the kernel package" % name)
        data = _module_bytes(files[name])
        for dependency in _depends(data, scratch):
            add(dependency)
        order.append((name + ".ko", data))

    for name in wanted:
        add(name)
    return order


# ---- the initramfs ----

class Cpio:
    """A newc archive, built in memory (the host has no cpio)."""

    def __init__(self):
        self.out = io.BytesIO()
        self.inode = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b""):
        name_bytes = name.encode() + b"\0"
        header = "070701" + "".join("%08x" % v for v in (
            self.inode, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name_bytes), 0))
        self.inode += 1
        self.out.write(header.encode() + name_bytes)
        self.out.write(b"\0" * (-(110 + len(name_bytes)) % 4))
        self.out.write(data)
        self.out.write(b"\0" * (-len(data) % 4))

    def directory(self, name):
        parts = name.strip("/").split("/")
        for i in range(1, len(parts) + 1):
            path = "/".join(parts[:i])
            if path and path not in self.dirs:
                self.dirs.add(path)
                self._entry(path, stat.S_IFDIR | 0o755)

    def file(self, name, data, executable=False):
        name = name.strip("/")
        self.directory(os.path.dirname(name))
        self._entry(name, stat.S_IFREG | (0o755 if executable else 0o644), data)

    def copy(self, name, path):
        with open(path, "rb") as f:
            self.file(name, f.read(), os.access(path, os.X_OK))

    def symlink(self, name, target):
        name = name.strip("/")
        self.directory(os.path.dirname(name))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def gzip(self):
        self._entry("TRAILER!!!", 0)
        return _run(["gzip", "-1", "-c"], input=self.out.getvalue()).stdout


def shared_libraries(binaries):
    """Every shared library the binaries load, with the dynamic loader: paths as on this host."""
    found = set()
    for binary in binaries:
        out = subprocess.run(["ldd", binary], stdout=subprocess.PIPE, text=True).stdout
        for line in out.splitlines():
            match = re.search(r"(/\S+) \(0x", line)
            if match:
                found.add(match.group(1))
    return sorted(found)


def add_library(cpio, path):
    """The library under its own path, and, when that path is a link, the file it names."""
    real = os.path.realpath(path)
    if real != path:
        cpio.symlink(path, real)
    cpio.copy(real, real)


def stripped(path, out_path):
    """A copy without debug information: the guest loads every byte of its initramfs."""
    _run(["objcopy", "--strip-debug", path, out_path])
    return out_path


# ---- booting ----

def boot(vmlinuz, initrd, qemu_devices, workdir, time_limit):
    """Boots the guest; returns (console text, {result file: bytes}). The guest writes a tar archive to its
    first disk; a guest that never gets there leaves none, and the console says why."""
    disk = os.path.join(workdir, "out.img")
    with open(disk, "wb") as f:
        f.truncate(256 << 20)
    command = ["timeout", "-k", "5", str(time_limit), "qemu-system-x86_64", "-accel", "tcg", "-m", "768",
               "-smp", "1", "-nographic", "-monitor", "none", "-no-reboot", "-nic", "none",
               "-kernel", vmlinuz, "-initrd", initrd,
               # no_timer_check: on a loaded host the emulated timer can look broken to the kernel's boot check,
               # which then panics ("IO-APIC + timer doesn't work").
               "-append", "console=ttyS0 panic=-1 quiet loglevel=3 no_timer_check",
               "-drive", "if=none,id=out,format=raw,file=" + disk, "-device", "virtio-blk-pci,drive=out",
               *qemu_devices]
    done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    console = done.stdout.decode("utf-8", "replace")
    if done.returncode == 124:
        console += "\n[rig] QEMU did not finish within %d s and was stopped\n" % time_limit
    files = {}
    try:
        with tarfile.open(disk) as archive:
            for member in archive.getmembers():
                if member.isfile():
                    files[os.path.normpath(member.name)] = archive.extractfile(member).read()
    except tarfile.TarError:
        pass
    os.remove(disk)
    return console, files
