#!/usr/bin/env python3
"""Writes the seed inputs of the two fuzz targets: container_fuzz's into corpus/, package_fuzz's into
corpus_package/.

A container_fuzz input is three drive identity values, a control byte (top bit: keep decoded sizes above 64 KB)
and the image. The seeds are small valid containers: crafted
single-symbol blocks, and the beginnings of reference streams (with Huffman trees and 16-bit codes) when the
reference corpus is beside the clone. Inputs that once made the target fail are added to corpus/ by hand and
are not written here.
"""
import pathlib
import struct
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "hostile"))
from lh4_streams import Bits  # noqa: E402  the one bit writer of the test streams
REFERENCE = HERE.parent / "data" / "lh4-corpus"
SIGNATURE = b"ZEB KVA107 QZ "


def head(identity, decoded, compressed, first):
    lead = SIGNATURE if first else b"\0" * 14
    pairs = b"".join(bytes([v, 255 - v]) for v in identity)
    return lead + pairs + struct.pack(">I", decoded) + b"\0\0" + struct.pack(">I", compressed) + b"\0" * 18


def container(seg1, seg2=((9, 9, 9), 0, b"")):
    out = b""
    for index, (identity, decoded, data) in enumerate((seg1, seg2)):
        out += head(identity, decoded, len(data), index == 0) + data
    return out


def write(name, drive, image, full_size=False):
    (HERE / "corpus" / name).write_bytes(bytes(drive) + bytes([0x80 if full_size else 0]) + image)


def config(start=0, length=0x1A0000, chunk=0x8000, identity=0x190000, timeout=60):
    return b"D205\0" + struct.pack(">HIHI", start, length, chunk, identity) + b"\0" + struct.pack(">H", timeout) + b"\1\0"


def write_package(name, model_index, options, record, image, full_size=False):
    """A package_fuzz input: control byte (low bits: model code, top bit: full decoded sizes), option bytes,
    configuration record, image."""
    control = model_index | (0x80 if full_size else 0)
    (HERE / "corpus_package" / name).write_bytes(bytes([control]) + bytes(options) + record + image)


def package_seeds():
    (HERE / "corpus_package").mkdir(exist_ok=True)
    a = (0x12, 0x34, 0x56)
    b = (0x44, 0x55, 0x66)
    literals = Bits().single_block(16, ord("A")).data()
    pattern = Bits().single_block(1, 1).single_block(1, 0).single_block(1, 0xFF).single_block(1, 0)
    pattern = pattern.single_block(64, 509, 2).put(64, (1 << 64) - 1).data()
    raw = bytes(range(256)) * 16
    write_package("raw_family1", 0, (0, 4, 0, 0), config(identity=0), raw)
    write_package("raw_family1_short_length", 0, (0, 4, 0, 0), config(length=0x7FFF), raw)
    write_package("raw_family2_upper", 1, (0, 4, 0, 0), config(), raw)
    write_package("raw_family4_prerange", 4, (0, 0x25, 0, 0), config(chunk=0x6000), raw)
    write_package("raw_family5_boot", 6, (0, 3, 0, 0), config(length=0x100), raw)
    write_package("raw_zeros", 0, (0, 4, 0, 0), config(), b"")
    write_package("container_family1", 0, (0, 4, 0, 0), config(length=0x4000, chunk=0x1000),
                  container((a, 16388, pattern), (b, 16, literals)), full_size=True)
    write_package("container_family2", 1, (0, 4, 0, 0), config(), container((a, 16, literals), (b, 16, literals)))
    write_package("container_second_head_past", 0, (0, 4, 0, 0), config(),
                  head(a, 16, 0x1FFFD0, True) + literals)
    write_package("container_decodes_nothing", 0, (0, 4, 0, 0), config(), container((a, 0, b""), (b, 0, b"")))


def main():
    package_seeds()
    (HERE / "corpus").mkdir(exist_ok=True)
    a = (0x11, 0x22, 0x33)
    b = (0x44, 0x55, 0x66)
    literals = Bits().single_block(16, ord("A")).data()
    matches = Bits().single_block(1, ord("x")).single_block(0, 509, 0).data()
    write("segment1_literals", a, container((a, 16, literals)))
    write("segment2_selected", b, container((a, 16, literals), (b, 5000, matches)))
    write("carried_block", a, container((a, 4, Bits().single_block(10, ord("Q")).data()),
                                        (a, 3, Bits().single_block(10, ord("Z")).data())))
    write("block_size_zero", a, container((a, 65537, Bits().single_block(0, 1).single_block(1, 2).data())),
          full_size=True)
    for stream, decoded, keep in (("exact_4097.txt.lh4", 4097, 1769),
                                  ("man_bash_200KiB.txt.lh4", 20000, 6000),
                                  ("mixed_1MiB_maxblock.bin.lh4", 20000, 6000),
                                  ("single_symbol_blocks.bin.lh4", 1356801, 672)):
        path = REFERENCE / stream
        if path.exists():
            write("ref_" + stream.split(".")[0], a, container((a, decoded, path.read_bytes()[:keep])))


if __name__ == "__main__":
    main()
