"""Fails when a unit of the system includes a header from a folder above it.

The folders form a ladder: app/ on top, then update/, then drive/ and package/, then frontend/ (the window seam
that the lower units call and app/ implements), with platform/ underneath everything. A header may come from
the unit's own folder or from a folder further down, never from one above: otherwise no unit can be built or
tested without the window.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
ALLOWED = {
    "app": {"app", "update", "drive", "package", "frontend", "platform"},
    "update": {"update", "drive", "package", "frontend", "platform"},
    "drive": {"drive", "frontend", "platform"},
    "package": {"package"},
    "frontend": {"frontend", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/', re.MULTILINE)


def violations():
    for unit, allowed in ALLOWED.items():
        for source in sorted((ROOT / unit).rglob("*")):
            if source.suffix not in (".h", ".cpp"):
                continue
            for folder in INCLUDE.findall(source.read_text(encoding="utf-8")):
                if folder not in allowed:
                    yield f"{source.relative_to(ROOT)} includes a header of {folder}/"


def main():
    found = list(violations())
    for line in found:
        print(line)
    missing = [unit for unit in ALLOWED if not (ROOT / unit).is_dir()]
    for unit in missing:
        print(f"{unit}/ is missing")
    return 1 if found or missing else 0


if __name__ == "__main__":
    sys.exit(main())
