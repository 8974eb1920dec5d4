#!/usr/bin/env python3
"""Converts an 8-bit "P5" image (as the tool writes it) to a grey-scale PNG.
Usage: pgm_to_png.py IN.pgm OUT.png [scale]. Standard library only."""
import struct
import sys
import zlib


def read_p5(path):
    data = open(path, "rb").read()
    tokens, pos = [], 0
    while len(tokens) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        tokens.append(data[start:pos])
    if tokens[0] != b"P5" or tokens[3] != b"255":
        raise SystemExit("%s: not an 8-bit P5 image" % path)
    width, height = int(tokens[1]), int(tokens[2])
    raster = data[pos + 1:pos + 1 + width * height]
    return width, height, raster


def write_png(path, width, height, raster, scale):
    rows = bytearray()
    for y in range(height * scale):
        row = raster[(y // scale) * width:(y // scale + 1) * width]
        rows.append(0)
        rows.extend(bytes(v for v in row for _ in range(scale)))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width * scale, height * scale, 8, 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
                + chunk(b"IEND", b""))


def main():
    if len(sys.argv) not in (3, 4):
        raise SystemExit(__doc__)
    scale = int(sys.argv[3]) if len(sys.argv) == 4 else 1
    width, height, raster = read_p5(sys.argv[1])
    write_png(sys.argv[2], width, height, raster, scale)


if __name__ == "__main__":
    main()
