#!/usr/bin/env python3
"""Writes examples/blobs.pgm: a smooth background with bright blobs of many
sizes, thin bright lines and fine noise. Deterministic; standard library only."""
import math
import os
import random

WIDTH, HEIGHT = 256, 160


def main():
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
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "examples", "blobs.pgm")
    with open(path, "wb") as f:
        f.write(b"P5\n# made by scripts/make_example_image.py\n%d %d\n255\n" % (WIDTH, HEIGHT))
        f.write(bytes(pixels))


if __name__ == "__main__":
    main()
