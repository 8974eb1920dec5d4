#!/usr/bin/env python3
"""Writes examples/blobs.pgm: a smooth background with bright blobs of many
sizes, thin bright lines and fine noise; and examples/pores.pgm, its dark
counterpart for the area closing: bright material with dark pores of many
sizes and dotted dark cracks. Deterministic; standard library only."""
import math
import os
import random

WIDTH, HEIGHT = 256, 160
RADII = [1, 1, 2, 2, 3, 4, 6, 9, 14]


def write_pgm(name, pixels, maker):
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "examples", name)
    with open(path, "wb") as f:
        f.write(b"P5\n# made by scripts/%s\n%d %d\n255\n" % (maker.encode(), WIDTH, HEIGHT))
        f.write(bytes(pixels))


def make_image(name, seed, count, levels, background, spot, line):
    """Writes examples/<name>: count round spots of the RADII sizes at random
    places, each with a level drawn from levels, over background(x, y) and
    shaded by spot(v, level, d2) (d2: the squared distance to the centre over
    the squared radius); then line(x, y, v) and fine noise."""
    rng = random.Random(seed)
    spots = []
    for _ in range(count):
        radius = rng.choice(RADII)
        spots.append((rng.uniform(0, WIDTH), rng.uniform(0, HEIGHT), radius, rng.uniform(*levels)))
    pixels = bytearray()
    for y in range(HEIGHT):
        for x in range(WIDTH):
            v = background(x, y)
            for bx, by, r, level in spots:
                d2 = ((x - bx) ** 2 + (y - by) ** 2) / (r * r)
                if d2 < 1.0:
                    v = spot(v, level, d2)
            v = line(x, y, v)
            v += rng.uniform(-6, 6)
            pixels.append(max(0, min(255, int(v))))
    write_pgm(name, pixels, "make_example_image.py")


def pores():
    make_image("pores.pgm", 1871, 70, (10, 110),
               lambda x, y: 185 + 30 * math.sin(x / 29.0 + 1.0) * math.cos(y / 19.0),
               lambda v, floor, d2: min(v, floor + (v - floor) * 0.3 * d2),
               lambda x, y, v: min(v, 60) if (2 * x - y) % 89 == 0 else v)


def blobs():
    make_image("blobs.pgm", 2026, 60, (120, 250),
               lambda x, y: 70 + 35 * math.sin(x / 23.0) * math.cos(y / 17.0),
               lambda v, peak, d2: max(v, peak * (1.0 - 0.3 * d2)),
               lambda x, y, v: max(v, 200) if (x + 2 * y) % 97 == 0 else v)


def main():
    pores()
    blobs()


if __name__ == "__main__":
    main()
