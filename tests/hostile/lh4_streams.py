"""Small -lh4- streams for hostile container cases, written bit by bit from single-symbol blocks.

A single-symbol block has codes of one symbol each, which cost no bits: its header alone fixes what every symbol
of the block decodes to (a literal, or a match of a given length and distance class).
"""


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, width, value):
        self.bits += [(value >> i) & 1 for i in reversed(range(width))]
        return self

    def single_block(self, count, symbol, distance_class=0):
        """`count` symbols, all `symbol` (0-255 a literal, 256-509 a match of symbol - 253 bytes)."""
        return self.put(16, count).put(5, 0).put(5, 0).put(9, 0).put(9, symbol).put(4, 0).put(4, distance_class)

    def data(self):
        padded = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int("".join(map(str, padded[i:i + 8])), 2) for i in range(0, len(padded), 8))


PATTERN = bytes([0x01, 0x00, 0xFF, 0x00])


def pattern_stream(decoded_size):
    """Decodes to PATTERN repeated: every pair of big-endian words sums to 0x10000, so the checksum holds."""
    bits = Bits()
    for byte in PATTERN:
        bits.single_block(1, byte)
    matches = -(-(decoded_size - len(PATTERN)) // 256)
    # Matches of 256 bytes from 4 bytes back: distance 3 is class 2 with one extra bit, 1.
    bits.single_block(matches, 509, distance_class=2)
    for _ in range(matches):
        bits.put(1, 1)
    return bits.data()


def zero_literals_stream(decoded_size):
    return Bits().single_block(decoded_size, 0).data()


def ones_stream(decoded_size):
    """Decodes to bytes 0x01 only: the words 0x0101 of a 2 MB image do not sum to 0, so the checksum fails."""
    bits = Bits().single_block(1, 0x01)
    # Matches of 256 bytes from 1 byte back: distance 0 is class 0, no extra bits.
    return bits.single_block(-(-(decoded_size - 1) // 256), 509, distance_class=0).data()


def bad_table_stream(decoded_size):
    """The first block's code-length code is a single symbol, 31, past the code's 19 symbols: a decoder must stop
    there, before the decoded size."""
    return Bits().put(16, 1).put(5, 0).put(5, 31).data()


STREAMS = {"pattern": pattern_stream, "zero_literals": zero_literals_stream, "ones": ones_stream,
           "bad_table": bad_table_stream, "none": lambda size: b""}
