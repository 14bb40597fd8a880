#!/usr/bin/env python3
"""Writes the images of an IDX image file (optionally gzip-compressed) as a
vector trace: one image a line, each pixel as "%.4f " as tracegen writes
its numbers.

usage: idx_to_trace.py IMAGES.idx3-ubyte[.gz] TRACE [COUNT]
"""
import gzip
import struct
import sys


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    source, target = sys.argv[1], sys.argv[2]
    opener = gzip.open if source.endswith(".gz") else open
    with opener(source, "rb") as images:
        magic, count, rows, cols = struct.unpack(">IIII", images.read(16))
        if magic != 2051:
            sys.exit(f"{source}: not an IDX image file (magic {magic})")
        if len(sys.argv) == 4:
            count = min(count, int(sys.argv[3]))
        size = rows * cols
        text = ["%.4f " % value for value in range(256)]
        with open(target, "w") as trace:
            for _ in range(count):
                pixels = images.read(size)
                if len(pixels) != size:
                    sys.exit(f"{source}: file ends inside an image")
                trace.write("".join(text[p] for p in pixels) + "\n")
    print(f"{target}: {count} vectors of {size} numbers")


if __name__ == "__main__":
    main()
