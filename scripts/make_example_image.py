#!/usr/bin/env python3
"""Writes examples/blobs.pgm: a smooth background with bright blobs of many
sizes, thin bright lines and fine noise; and examples/pores.pgm, its dark
counterpart for the area closing: bright material with dark pores of many
sizes and dotted dark cracks. Deterministic; standard library only."""
import math
import os
import random

WIDTH, HEIGHT = 256, 160


def write_pgm(name, pixels, maker):
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "examples", name)
    with open(path, "wb") as f:
        f.write(b"P5\n# made by scripts/%s\n%d %d\n255\n" % (maker.encode(), WIDTH, HEIGHT))
        f.write(bytes(pixels))


def pores():
    rng = random.Random(1871)
    holes = []
    for _ in range(70):
        radius = rng.choice([1, 1, 2, 2, 3, 4, 6, 9, 14])
        holes.append((rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT), radius, rng.uniform(10, 110)))
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            v = 185 + 30 * math.sin(x / 29.0 + 1.0) * math.cos(y / 19.0)
            for bx, by, r, floor in holes:
                d2 = ((x - bx) ** 2 + (y - by) ** 2) / (r * r)
                if d2 < 1.0:
                    v = min(v, floor + (v - floor) * 0.3 * d2)
            if (2 * x - y) % 89 == 0:
                v = min(v, 60)
            v += rng.uniform(-6, 6)
            pixels.append(max(0, min(255, int(v))))
    write_pgm("pores.pgm", pixels, "make_example_image.py")


def main():
    pores()
    rng = random.Random(2026)
    blobs = []
    for _ in range(60):
        radius = rng.choice([1, 1, 2, 2, 3, 4, 6, 9, 14])
        blobs.append((rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT), radius, rng.uniform(120, 250)))
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            v = 70 + 35 * math.sin(x / 23.0) * math.cos(y / 17.0)
            for bx, by, r, peak in blobs:
                d2 = ((x - bx) ** 2 + (y - by) ** 2) / (r * r)
                if d2 < 1.0:
                    v = max(v, peak * (1.0 - 0.3 * d2))
            if (x + 2 * y) % 97 == 0:
                v = max(v, 200)
            v += rng.uniform(-6, 6)
            pixels.append(max(0, min(255, int(v))))
    write_pgm("blobs.pgm", pixels, "make_example_image.py")


if __name__ == "__main__":
    main()
