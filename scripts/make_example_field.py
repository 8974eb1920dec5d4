#!/usr/bin/env python3
"""Writes examples/blobs3d.fld, a small 3-D AVS field of bytes for trying the tool.

The volume is 32 x 32 x 16 samples: a smooth background (grey 30 to 70) with
bright blobs of several sizes, from single voxels to a few hundred voxels, and
a little noise. Area openings with lambda between about 5 and 500 remove the
blobs one size class after another.

The output is the same on every run and every platform: the noise comes from
a fixed linear congruential generator, not from the random module.

Usage: python3 scripts/make_example_field.py [output path]
"""

import math
import os
import sys

W, H, D = 32, 32, 16

# Blobs: centre (x, y, z), radius in voxels, peak grey value.
BLOBS = [
    ((8.0, 9.0, 5.0), 4.5, 230),
    ((23.0, 22.0, 10.0), 3.5, 210),
    ((24.0, 7.0, 4.0), 2.5, 190),
    ((9.0, 24.0, 11.0), 2.0, 200),
    ((16.0, 16.0, 8.0), 1.5, 180),
    ((28.0, 14.0, 13.0), 1.2, 170),
    ((4.0, 17.0, 2.0), 1.0, 160),
    ((17.0, 29.0, 3.0), 0.8, 240),
    ((13.0, 4.0, 14.0), 0.6, 220),
    ((29.0, 29.0, 7.0), 0.5, 250),
]


class Lcg:
    """32-bit linear congruential generator (Numerical Recipes constants)."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next_unit(self):
        self.state = (1664525 * self.state + 1013904223) & 0xFFFFFFFF
        return self.state / 2.0**32


def sample(x, y, z, rng):
    value = 50 + 20 * math.sin(x * 0.21) * math.cos(y * 0.17 + z * 0.13)
    for (cx, cy, cz), radius, peak in BLOBS:
        d2 = ((x - cx) ** 2 + (y - cy) ** 2 + (z - cz) ** 2) / (radius * radius)
        if d2 <= 1.0:
            value = max(value, peak * (1.0 - 0.4 * d2))
    value += rng.next_unit() * 10 - 5
    return min(255, max(0, int(round(value))))


def header():
    return (
        "# AVS field file\n"
        "# blobs3d: bright blobs of several sizes on a smooth background\n"
        "# made by scripts/make_example_field.py\n"
        f"ndim = 3\ndim1 = {W}\ndim2 = {H}\ndim3 = {D}\n"
        "nspace = 3\nveclen = 1\ndata = byte\nfield = uniform\n"
        f"min_ext = 0 0 0\nmax_ext = {W - 1} {H - 1} {D - 1}\n"
    ).encode("ascii") + b"\f\f"


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "examples", "blobs3d.fld")
    rng = Lcg(20240611)
    data = bytearray()
    for z in range(D):  # x fastest, then y, then z
        for y in range(H):
            for x in range(W):
                data.append(sample(x, y, z, rng))
    with open(path, "wb") as f:
        f.write(header())
        f.write(bytes(data))
    print(f"wrote {path}: {W} x {H} x {D} bytes")


if __name__ == "__main__":
    main()
