"""Bad packages never reach a drive: the cases of packages.json, each run by the real program on a simulated drive.

Every case must end with its exit code (process status and outfile) and its one message, and the transcript
must show no drive command at all, or, for a fault only the decode can show, no download or commit command.
The outcome of every case is printed to stderr as a table.
"""
import json
import os
import random
import sys
import unittest

from kx import (CHUNK, COMMIT, IMAGE_SIZE, SIGNATURE, Package, ProgramTest, drive, low8, run_many, scenario,
                test_image)
from lh4_streams import STREAMS

HERE = os.path.dirname(os.path.abspath(__file__))
HEAD_SIZE = 48


def number(value):
    return int(value, 0) if isinstance(value, str) else value


def numbers(values):
    return {key: number(value) if key not in ("model", "version") else value for key, value in values.items()}


def segment_head(segment, compressed_size, first):
    lead = SIGNATURE if first else bytes(14)
    return (lead + bytes.fromhex(segment["triplet"]) + number(segment["decoded_size"]).to_bytes(4, "big") + bytes(2)
            + compressed_size.to_bytes(4, "big") + bytes(18))


def container_image(segments):
    """Heads and streams where the program looks for them: segment 2's head right after segment 1's compressed
    size, whatever that size says; whatever lies past the image is left out."""
    image = bytearray(IMAGE_SIZE)
    at = 0
    for index, segment in enumerate(segments):
        stream = STREAMS[segment["stream"]](number(segment["decoded_size"]))
        compressed = number(segment.get("compressed_size", len(stream)))
        block = segment_head(segment, compressed, index == 0) + stream
        room = max(0, IMAGE_SIZE - at)
        image[at:at + min(room, len(block))] = block[:room]
        at += HEAD_SIZE + compressed
    return bytes(image)


def make_image(shape, seed):
    if shape == "zeros":
        return bytes(IMAGE_SIZE)
    if shape == "random":
        return test_image(seed=seed)
    if "container" in shape:
        return container_image(shape["container"])
    image = bytearray(test_image(seed=seed))
    for start, length in shape.get("zeros", []):
        start, length = number(start), number(length)
        image[start:start + length] = bytes(length)
    return bytes(image)


def is_download_or_commit(cdb):
    return cdb.startswith((CHUNK, COMMIT, "3b06", "3b07"))


def load_cases():
    with open(os.path.join(HERE, "packages.json")) as f:
        return json.load(f)["cases"]


class HostilePackages(ProgramTest):
    def test_no_bad_package_reaches_a_drive(self):
        cases = load_cases()
        jobs = []
        for seed, case in enumerate(cases, start=11):
            image = make_image(case["image"], seed)
            drives = []
            several = "drives" in case
            for target, values in enumerate(case["drives"] if several else [case.get("drive", {})]):
                drive_values = {"target": target, **values} if several else dict(values)
                if isinstance(case["image"], dict) and "container" in case["image"]:
                    drive_values.setdefault("identity", case["image"]["container"][0]["triplet"])
                drives.append(drive(**drive_values))
            jobs.append((Package(image=image, **numbers(case["package"])), scenario(*drives), ["/lfo"]))
        results = run_many(self, jobs)

        rows = [(case["name"], result.returncode, (result.exit_file("outfile") or b"-").decode().strip(),
                 " / ".join(t.replace("\n", " ") for t in result.box_texts()) or "-",
                 len(result.execs()), sum(is_download_or_commit(c) for c in result.cdbs()))
                for case, result in zip(cases, results)]
        header = ("case", "status", "outfile", "message", "drive commands", "downloads and commits")
        widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
        sys.stderr.write("\n".join(["", "Hostile packages"] + [" | ".join(str(c).ljust(w) for c, w in zip(r, widths))
                                                               for r in [header] + rows]) + "\n")

        for case, result in zip(cases, results):
            expect = case["expect"]
            with self.subTest(case["name"]):
                self.assertEqual(low8(expect["exit"]), result.returncode, result.stderr[-1500:])
                self.assertEqual(f"{expect['exit']} \n".encode(), result.exit_file("outfile"))
                boxes = result.box_texts()
                if expect["drive"] == "flashed":
                    self.assertEqual([], boxes)
                    self.assertNotEqual([], [c for c in result.cdbs() if is_download_or_commit(c)])
                    continue
                self.assertEqual(1, len(boxes), boxes)
                self.assertIn(expect["message"], boxes[0])
                if expect["drive"] == "no command":
                    self.assertEqual([], result.cdbs())
                else:
                    self.assertEqual("no download", expect["drive"])
                    self.assertEqual([], [c for c in result.cdbs() if is_download_or_commit(c)])
                    self.assertNotEqual([], result.cdbs(), "the fault shows only once the flow has decoded")


if __name__ == "__main__":
    unittest.main()
